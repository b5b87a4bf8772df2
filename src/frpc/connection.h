#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frpc/events.h"
#include "frpc/launch_record.h"
#include "frpc/settings.h"
#include "frpc/watch.h"
#include "net/sockets.h"
#include "util/environment.h"

// Whether the running frpc is connected to frps now, from its own words since
// its last start joined with its own sockets: frpc writes no "disconnected"
// line, but after a login its next "try to connect to server..." is the loss,
// and a login again the return; a login with no connection to frps left is an
// frpc that stopped trying.
namespace relaydeck::frpc {

// More proxies than this and frpc 0.65.0 never reconnects after its first
// lost connection (closing them fills a queue of this size that nothing empties).
inline constexpr std::size_t kReconnectProxyLimit = 100;

// A wake younger than this explains a lost connection; frpc notices a dead one
// up to about 40 s after it (its keepalive), and has logged in again by this
// ceiling unless something else is wrong.
inline constexpr std::chrono::minutes kRecentWake{10};
inline constexpr std::chrono::seconds kWakeRetryCeiling{90};

struct Connection {
  enum class State {
    kConnected,      // logged in, and no attempt to connect since
    kStuck,          // logged in by its log, but frpc holds no connection to frps and is not reconnecting
    kLost,           // logged in once since the start, trying to connect again since
    kNeverLoggedIn,  // no login since the start
    kUnknown,        // the lines that would tell are not there: unknownWhy says why
  };
  State state = State::kUnknown;
  std::string server;  // "host:port" frpc logs in to; empty when the configuration could not be read
  // frpc's time stamp ("2006-01-02 15:04:05.000") of the login (connected),
  // of the first attempt after it (lost), or of the start (never logged in);
  // empty when the lines held none.
  std::string since;
  std::string lastError;  // frpc's words on the last failed attempt (raw: escape to print)
  std::string unknownWhy;  // kUnknown: the reason, in the program's words, already escaped
  bool levelHides = false;  // kUnknown: frpc's log level leaves its logins out
  // Told from frpc's sockets as well as its log; when not, logAloneWhy says
  // why (already escaped; empty while nothing was looked at).
  bool socketsRead = false;
  std::string logAloneWhy;
  std::size_t proxies = 0;  // how many proxies frpc was started with
  // When the Mac last woke, and when these facts were gathered: a connection
  // lost soon after a wake comes back by itself.
  std::optional<std::chrono::system_clock::time_point> wokeAt;
  std::chrono::system_clock::time_point seenAt;

  bool Connected() const { return state == State::kConnected; }
};

// The connection frpc's lines show, fed in order: started, they begin at the
// start line of our frpc, and a later start line is another frpc's; a line
// tagged with another run id than ours (runId, or the first login's) is
// another frpc's too, and so is an untagged line after another's start once
// ours has logged in.
class ConnectionJudge {
 public:
  ConnectionJudge(const StartExpectation& expectation, bool started, std::string runId);
  void Feed(std::string_view line);
  Connection Verdict() const;
  // Whether our start line was among the lines.
  bool SawStart() const { return sawStart_; }

 private:
  StartExpectation expectation_;
  bool started_;
  std::string runId_;
  Connection c_;
  std::string startedAt_;
  bool sawStart_ = false, foreign_ = false, loggedIn_ = false, lost_ = false;
};

// The connection that lines (frpc's log since its start; started: they begin
// at its start line) show, for an frpc started as expectation says.
Connection JudgeConnection(const std::vector<std::string>& lines, bool started, const StartExpectation& expectation);

// What frpc's own sockets say of its connection to frps.
struct ServerLink {
  enum class Kind {
    kHeld,    // an established TCP connection to serverAddr:serverPort
    kNone,    // none
    kUnread,  // not told (another transport, a proxy, a table that cannot be read): the log alone
    kGone,    // frpc ended while it was looked at
  };
  Kind kind = Kind::kUnread;
  std::string why;  // kUnread, kGone: the reason, escaped
};

// The link that sockets (frpc's TCP sockets) show to the server settings name.
// A numeric serverAddr is matched by address (any spelling of it); a name by
// serverPort alone, leaving out the proxies' local services: frpc resolved the
// name when it connected, and the answer now may differ.
ServerLink JudgeLink(const std::vector<net::TcpSocket>& sockets, const Settings& settings);

// The log's connection joined with the sockets': a login with no connection
// left is stuck; sockets that cannot be read leave the log's word.
Connection JoinLink(Connection fromLog, const ServerLink& link);

// The connection of the frpc with process id pid that runs under env: the
// configuration it was started with names its log and server, the log is
// read back from its end to that start, within a bound, and frpc's sockets
// are read once.
Connection ConnectionOf(const util::Environment& env, std::int64_t pid);
// The same, with what RunningConfigOf found already.
Connection ConnectionOf(const util::Environment& env, std::int64_t pid, const RunningConfig& running);

// frpc's last words in lines (what it wrote since its last start): the last
// line that starts "fatal error: ", "panic: " or "login to the server
// failed", raw (escape to print); nothing when there is none.
std::optional<std::string> LastWords(const std::vector<std::string>& lines);

// The last words of the frpc that ran under env and is gone: from its
// console (where frpc prints them outside its logger), since its last start.
std::optional<std::string> LastWordsOf(const util::Environment& env);

// The line that names them beside "frpc 未运行", escaped.
std::string DescribeLastWords(const std::string& words);

// The one line that says it under the status line: "连接：…"; a stamp of today
// shows as its time of day, another day's with its date.
std::string DescribeConnection(const Connection& connection, std::string_view today);

// The sentence a recent wake adds to a lost or stuck connection (within
// kRecentWake of it); empty when none applies.
std::string DescribeWake(const Connection& connection, std::string_view today);

// Today's date as frpc stamps it ("2006-01-02"), in local time.
std::string Today();

// How long before now frpc's time stamp is (local time); nothing for a stamp
// that cannot be read.
std::optional<std::chrono::seconds> AgeOf(std::string_view stamp, std::chrono::system_clock::time_point now);

}  // namespace relaydeck::frpc
