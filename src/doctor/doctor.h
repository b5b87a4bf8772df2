#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/launchd.h"
#include "frpc/connection.h"
#include "frpc/events.h"
#include "frpc/program.h"
#include "frpc/admin_api.h"
#include "frpc/settings.h"
#include "install/update.h"
#include "net/reach.h"
#include "runner/other_frpcs.h"
#include "runner/runner.h"
#include "util/environment.h"
#include "util/error.h"

// -doctor: every fact that decides whether the tunnel works, gathered once,
// then turned into one line per check and what to do about it.
namespace relaydeck::doctor {

// What the executable at BinaryPath is.
struct BinaryFacts {
  util::Result<frpc::Presence> presence = frpc::Presence::kMissing;
  std::optional<install::Comparison> builtin;   // against the embedded frpc, when known
  std::optional<std::string> version;           // `frpc -v`, when it answered
};

// The deployed configuration and frpc's word on it.
struct ConfigFacts {
  bool present = false;
  std::optional<util::Error> unreadable;        // present but not readable
  std::optional<util::Result<std::string>> verdict;  // `frpc verify`, when frpc could be asked
  std::vector<std::string> hazards;  // what frpc accepted that the tunnel does not survive (frpc::Hazards)
  bool placeholderToken = false;
  bool exposed = false;  // readable by the group or others, though it holds the token
  std::optional<util::Result<frpc::Settings>> settings;
};

// Whether serverAddr:serverPort answers, tried directly.
struct ReachFacts {
  std::string host;
  int port = 0;
  bool numeric = false;  // an address, nothing to resolve
  std::optional<util::Result<std::vector<std::string>>> resolved;  // nothing: no answer within the bound
  std::optional<util::Status> connected;                           // nothing: not tried
  bool viaProxy = false;
  std::string protocol = "tcp";  // transport.protocol: kcp and quic run over UDP, which a TCP dial cannot check
};

// The running frpc's configuration, when the deployed one changed after frpc
// started: the tunnel's checks judge what frpc runs with.
struct StaleFacts {
  std::string path;  // the copy kept at frpc's start; empty when none was kept
  std::optional<util::Result<frpc::Settings>> settings;  // read from path
  std::optional<ReachFacts> nextReach;  // the deployed file's server, when it is another one
  // A reload frpc did not answer in time: whether it runs the deployed file is unknown.
  bool reloadUnknown = false;
};

using frpc::ProxyState;

// frpc's own word on each proxy, through its admin API.
struct ProxyFacts {
  bool adminApi = false;  // webServer.port is set
  std::optional<util::Result<std::vector<ProxyState>>> states;  // asked only while frpc runs
};

// One proxy tried from outside: a connection to the server's address at its
// remote port, as anyone on the network makes it.
struct ProxyReachFacts {
  std::string name, type;
  std::string host;  // serverAddr
  int port = 0;      // remotePort; 0: none set
  bool checkable = false;               // a TCP proxy with a remote port
  std::optional<net::Carried> carried;  // nothing: not tried, or no outcome within the bound
  std::string localIP;                  // the local service the tunnel leads to
  int localPort = 0;
  std::string notStarted;  // frpc's words on refusing the proxy's start (raw); empty: not refused
};

// One of the files frpc writes to.
struct LogFacts {
  std::string path;
  bool configured = false;                   // log.to names it: frpc rotates it itself
  std::optional<std::uint64_t> size;         // nothing: not there
  std::optional<util::Error> unreadable;
  std::vector<frpc::Event> events;           // what frpc reported since its last start, in order
};

struct Facts {
  std::string os, arch;
  std::optional<util::Error> rootRefusal;  // acting as root: why nothing may be run
  std::string binaryPath, configPath, pidFilePath;
  BinaryFacts binary;
  ConfigFacts config;
  std::optional<ReachFacts> reach;  // when the configuration could be read
  bool autostartAvailable = true;   // a home directory to hold the agent
  util::Result<runner::Facts> running = runner::Facts{};
  std::vector<LogFacts> logs;  // frpc's console first, then the log.to file
  ProxyFacts proxies;
  std::optional<StaleFacts> stale;
  std::optional<std::string> privacyFolder;
  std::optional<util::Status> autostartReady;  // what enabling autostart would refuse now, when asked
  std::optional<std::string> agentDirectory;   // this directory's agent starts frpc elsewhere: where ("" none)
  std::string proxyVariables;                  // proxy variables set here, which an agent does not get
  // On macOS 15 and later: what the configuration has frpc reach on the local
  // network, which an agent may do only once the user allows it.
  std::vector<std::string> localNetwork;
  bool localNetworkPrivacy = false;  // macOS 15 or later, where it may hold frpc back
  // On macOS 11 and 12 (no Login Items switch for agents): the command that
  // clears launchd's disabled override of the agent.
  std::optional<std::string> launchdEnable;
  // The running frpc's connection to frps, when it is this directory's frpc;
  // with how long ago its stamp (since) was, and today's date as frpc stamps it.
  std::optional<frpc::Connection> connection;
  std::optional<std::chrono::seconds> connectionAge;
  std::string today;
  // Other frpcs of this user, and Homebrew's frpc agent as launchd has it; asked unless acting as root.
  std::optional<util::Result<std::vector<runner::OtherFrpc>>> otherFrpcs;
  std::vector<autostart::DomainJob> homebrewAgents;
  // Each proxy of the running frpc tried from outside, through frps.
  std::vector<ProxyReachFacts> proxyReach;
};

// One line of the verdict: ✓, ! (a warning) or ✗ (a fault), and for the last
// two what to do.
struct Line {
  enum class Mark { kOk, kWarning, kFault };
  Mark mark = Mark::kOk;
  std::string text;
  std::string advice;

  bool operator==(const Line&) const = default;
};

// A loss younger than this is a laptop's everyday case (a sleep, another
// network): frpc is expected to come back by itself.
inline constexpr std::chrono::minutes kRecentLoss{10};

// The running frpc's connection line; for a lost connection also what frpc
// does about it and what the user can do now. Nothing when frpc does not run here.
std::optional<Line> ConnectionLine(const Facts& facts);

// The lines on other frpcs of this user: ✗ for one that logs in to the same
// frps with a proxy name of ours, and Homebrew's agent named.
std::vector<Line> OtherFrpcLines(const Facts& facts);

// The lines on each proxy tried through frps: a proxy's own line, or one
// line for more than a few proxies with one outcome, naming the first few.
std::vector<Line> ProxyReachLines(const Facts& facts);

// Whether the probe of reach proved the way to its local service: the
// service's bytes came back, or frpc connected to it for the probe.
bool ProvenThrough(const ProxyReachFacts& reach);

// How long a connection through frps is watched for the local service's first bytes.
inline constexpr std::chrono::milliseconds kCarryHold{1000};

// Every check's line, in the order the checks are listed for the user.
std::vector<Line> Diagnose(const Facts& facts);

// The lines as printed, each fault or warning followed by its advice and the
// whole by a count; marks in colour when colour is true.
std::string Render(const std::vector<Line>& lines, bool colour);

// Whether any line is a fault.
bool AnyFault(const std::vector<Line>& lines);

using frpc::ParseProxyStatus;

// The events of a log's lines since frpc last started there (all of them
// when no start is in the lines); names: the configured proxy names, read
// whole in frpc's brackets.
std::vector<frpc::Event> EventsSinceStart(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& names = {});

// What frpc's events say is still true: an error followed by its success (a
// proxy started after its start error, a login after a failed reconnect) is
// history.
struct TunnelState {
  std::optional<frpc::Event> login;  // the last login, failed login or failed connection
  std::vector<frpc::Event> proxyFailures;  // each proxy's start error not followed by its start
  std::vector<frpc::Event> localFailures;  // each proxy's last failed connection to its local service
  std::optional<frpc::Event> fatal;        // why frpc ended, when it did
  bool recovered = false;                  // some error was followed by its success
};
TunnelState StillTrue(const std::vector<frpc::Event>& events);

// Gathers the facts for env. The checks that wait on the network run on
// threads of their own, each waited for within its bound; a thread still
// inside the system's resolver past its bound is joined when the Checkup ends,
// after the verdict is out.
class Checkup {
 public:
  explicit Checkup(util::Environment env);
  ~Checkup();
  Checkup(const Checkup&) = delete;
  Checkup& operator=(const Checkup&) = delete;

  Facts Gather();

 private:
  struct Probes;
  util::Environment env_;
  std::unique_ptr<Probes> probes_;
};

// How long the network checks may take: name resolution, then a connection.
inline constexpr std::chrono::seconds kResolveTimeout{3};
inline constexpr std::chrono::seconds kConnectTimeout{3};

}  // namespace relaydeck::doctor
