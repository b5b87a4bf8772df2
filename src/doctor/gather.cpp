#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "autostart/launchd.h"
#include "autostart/local_network.h"
#include "autostart/manager.h"
#include "autostart/privacy.h"
#include "config/template.h"
#include "doctor/doctor.h"
#include "frpc/admin_api.h"
#include "frpc/launch_record.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "net/reach.h"
#include "net/sockets.h"
#include "util/fs.h"
#include "util/identity.h"
#include "util/process.h"

namespace relaydeck::doctor {

namespace {

using Clock = std::chrono::steady_clock;

// `frpc status` asks frpc's admin API on loopback: an answer takes milliseconds.
constexpr auto kStatusTimeout = std::chrono::seconds(3);
// A connect bounded by kConnectTimeout has reported by then.
constexpr auto kConnectMargin = std::chrono::milliseconds(500);
// Enough of the log's end to reach back to frpc's last start.
constexpr std::size_t kLogLines = 200;

template <class T>
std::optional<T> within(std::future<T>& future, Clock::time_point deadline) {
  if (!future.valid() || future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

// The checks that wait, each on a thread of its own; all joined at the end.
struct Checkup::Probes {
  std::vector<std::thread> threads;
  std::future<std::pair<std::optional<install::Comparison>, std::optional<std::string>>> version;
  struct Reach {
    std::future<util::Result<std::vector<std::string>>> resolved;
    std::future<std::optional<util::Status>> connected;
  };
  Reach reach, nextReach;
  std::vector<std::future<net::Carried>> carried;
  std::future<util::Result<std::vector<ProxyState>>> states;

  ~Probes() {
    for (std::thread& thread : threads) thread.join();
  }

  // How binary compares with the embedded frpc, and what `frpc -v` says.
  void startVersion(const std::string& binary) {
    std::promise<std::pair<std::optional<install::Comparison>, std::optional<std::string>>> promise;
    version = promise.get_future();
    threads.emplace_back([binary, promise = std::move(promise)]() mutable {
      auto comparison = install::CompareWithPayload(binary);
      promise.set_value({comparison ? std::optional(*comparison) : std::nullopt, frpc::Version(binary)});
    });
  }

  // host's addresses, then a TCP connection to port on one of them when dial.
  void startReach(Reach& into, const std::string& host, int port, bool dial) {
    std::promise<util::Result<std::vector<std::string>>> addresses;
    std::promise<std::optional<util::Status>> connection;
    into.resolved = addresses.get_future();
    into.connected = connection.get_future();
    threads.emplace_back([host, port, dial, addresses = std::move(addresses), connection = std::move(connection)]() mutable {
      auto found = net::ResolveHost(host);
      addresses.set_value(found);
      if (!found || !dial) return connection.set_value(std::nullopt);
      connection.set_value(net::ConnectTCP(*found, port, kConnectTimeout));
    });
  }

  // One connection to port through frps, on one of addresses.
  // carriedOn: whether frpc took it on to the local service, asked before it closes.
  void startCarry(const std::vector<std::string>& addresses, int port, std::function<bool()> carriedOn) {
    std::promise<net::Carried> promise;
    carried.push_back(promise.get_future());
    threads.emplace_back([addresses, port, carriedOn = std::move(carriedOn), promise = std::move(promise)]() mutable {
      promise.set_value(net::ProbeThrough(addresses, port, kConnectTimeout, kCarryHold, carriedOn));
    });
  }

  // `frpc status`, through the admin API of the frpc that config names.
  void startStatus(const std::string& binary, const std::string& config) {
    std::promise<util::Result<std::vector<ProxyState>>> promise;
    states = promise.get_future();
    threads.emplace_back([binary, config, promise = std::move(promise)]() mutable {
      promise.set_value(frpc::AskProxyStates(binary, config, kStatusTimeout));
    });
  }
};

namespace {

// The configuration's text, when it can be read; what stands in the way otherwise.
std::optional<std::string> readConfig(const util::Environment& env, ConfigFacts& config) {
  const std::string& path = env.ConfigPath;
  auto exists = util::Exists(path);
  config.present = !exists || *exists;
  if (!exists) config.unreadable = exists.error();
  if (!exists || !*exists) return std::nullopt;
  auto text = util::ReadFile(path);
  if (!text) {
    config.unreadable = text.error();
    return std::nullopt;
  }
  config.placeholderToken = config::HoldsPlaceholderToken(*text);
  struct stat st{};
  config.exposed = ::stat(path.c_str(), &st) == 0 && (st.st_mode & 044) != 0;
  // As the frpc that -start launches in BaseDir reads it, with this environment.
  config.settings = frpc::ReadSettings(*text, frpc::ProcessContext(env.BaseDir));
  return std::move(*text);
}

std::optional<std::chrono::system_clock::time_point> modifiedAt(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::from_time_t(st.st_mtime);
}

// One of frpc's files; sinceStart: its lines are what frpc wrote since its last start.
LogFacts readLog(const frpc::LogLocation& location, bool sinceStart, const std::vector<std::string>& names) {
  LogFacts log;
  log.path = location.path;
  log.configured = location.configured;
  struct stat st{};
  if (::stat(log.path.c_str(), &st) != 0) {
    if (errno != ENOENT) log.unreadable = util::Error::FromErrno(errno, "stat", log.path);
    return log;
  }
  log.size = static_cast<std::uint64_t>(st.st_size);
  auto lines = frpc::TailLines(log.path, kLogLines);
  if (!lines) {
    log.unreadable = lines.error();
  } else if (sinceStart) {
    log.events = EventsSinceStart(*lines, names);
  }
  return log;
}

// Every file frpc writes to, as the configuration at configPath names them;
// names: its proxies' names.
std::vector<LogFacts> readLogs(const util::Environment& env, const std::string& configPath,
                               const std::vector<std::string>& names) {
  util::Environment judged = env;
  judged.ConfigPath = configPath;
  const std::vector<frpc::LogLocation> locations = frpc::FrpcLogs(judged);
  // Beside a log.to file frpc's console holds only what it printed before its
  // logger started and why it ended, with no start line: it speaks of the last
  // start only when written since.
  const auto lastStart = modifiedAt(frpc::LaunchRecordPath(env));
  std::vector<LogFacts> logs;
  for (const frpc::LogLocation& location : locations) {
    bool sinceStart = true;
    if (!location.configured && locations.size() > 1) {
      const auto written = modifiedAt(location.path);
      sinceStart = lastStart && written && *written >= *lastStart;
    }
    logs.push_back(readLog(location, sinceStart, names));
  }
  return logs;
}

// The running frpc's process id, when ours runs.
std::optional<std::int64_t> frpcPid(const util::Result<runner::Facts>& running) {
  return running ? runner::RunningPid(*running) : std::nullopt;
}

ReachFacts reachOf(const frpc::Settings& settings) {
  ReachFacts reach;
  reach.host = settings.serverAddr;
  reach.port = settings.serverPort;
  reach.numeric = net::IsNumericHost(settings.serverAddr);
  reach.viaProxy = settings.viaProxy;
  reach.protocol = settings.protocol;
  return reach;
}

// The remote port frps gave the proxy name, as frpc's admin API reports it
// (":PORT"); 0 when it reports none.
int assignedPort(const ProxyFacts& proxies, const std::string& name) {
  if (!proxies.states || !*proxies.states) return 0;
  for (const ProxyState& state : **proxies.states) {
    if (state.name != name) continue;
    const std::size_t colon = state.remoteAddr.rfind(':');
    if (colon == std::string::npos) return 0;
    int port = 0;
    const std::string_view digits = std::string_view(state.remoteAddr).substr(colon + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return ec == std::errc() && end == digits.data() + digits.size() && port > 0 && port < 65536 ? port : 0;
  }
  return 0;
}

bool overUDP(const std::string& protocol) { return protocol == "kcp" || protocol == "quic"; }

// The template's placeholder names nobody's server: nothing to resolve or
// dial (the configuration's check names it).
bool placeholderServer(const frpc::Settings& settings) { return settings.serverAddr == config::kPlaceholderServer; }

bool frpcRuns(const util::Result<runner::Facts>& running) {
  return running && runner::RunningPid(*running).has_value();
}

// Names resolved as the server's reach check found them (within its bound,
// not asked twice), others by the system's resolver.
autostart::Resolver resolverFor(const std::optional<ReachFacts>& reach) {
  return [reach, system = autostart::SystemResolver()](const std::string& name) {
    if (!reach || reach->host != name) return system(name);
    if (!reach->resolved || !*reach->resolved) return std::vector<std::string>{};
    return **reach->resolved;
  };
}

std::vector<frpc::Event> allEvents(const std::vector<LogFacts>& logs) {
  std::vector<frpc::Event> events;
  for (const LogFacts& log : logs) events.insert(events.end(), log.events.begin(), log.events.end());
  return events;
}

// frpc's words on the start it refused for the proxy name, when it did.
std::string notStarted(const TunnelState& state, const std::string& name) {
  for (const frpc::Event& failed : state.proxyFailures) {
    if (failed.proxy == name) return failed.reason.empty() ? "start error" : failed.reason;
  }
  return {};
}

// Whether the frpc with process id pid holds a connection to proxy's local
// service now that it did not hold when before was read; nothing is proven
// when its sockets cannot be read.
std::function<bool()> carriedOn(std::int64_t pid, const frpc::ProxySettings& proxy,
                                const util::Result<std::vector<net::TcpSocket>>& before) {
  if (!before || !proxy.localPort) return {};
  const auto toService = [proxy](const net::TcpSocket& s) {
    return s.established && s.remotePort == *proxy.localPort &&
           (net::SameAddress(s.remoteAddress, proxy.localIP) ||
            (proxy.localIP == "localhost" && (net::SameAddress(s.remoteAddress, "127.0.0.1") || net::SameAddress(s.remoteAddress, "::1"))));
  };
  std::vector<int> held;
  for (const net::TcpSocket& s : *before) {
    if (toService(s)) held.push_back(s.localPort);
  }
  return [pid, toService, held] {
    auto now = net::TcpSocketsOf(pid);
    if (!now) return false;
    for (const net::TcpSocket& s : *now) {
      if (toService(s) && std::find(held.begin(), held.end(), s.localPort) == held.end()) return true;
    }
    return false;
  };
}

}  // namespace

Checkup::Checkup(util::Environment env) : env_(std::move(env)), probes_(std::make_unique<Probes>()) {}

Checkup::~Checkup() = default;

Facts Checkup::Gather() {
  const auto start = Clock::now();
  Facts facts;
  facts.os = env_.OS;
  facts.arch = env_.Arch;
  facts.binaryPath = env_.BinaryPath;
  facts.configPath = env_.ConfigPath;
  facts.pidFilePath = env_.PIDFilePath;
  const char* home = std::getenv("HOME");
  facts.autostartAvailable = home != nullptr && *home == '/';
  facts.rootRefusal = util::RootRefusal();

  // What waits on frpc or the network starts first, as soon as it is known to be asked.
  facts.binary.presence = frpc::Inspect(env_.BinaryPath);
  const bool runnable = facts.binary.presence && *facts.binary.presence == frpc::Presence::kRunnable;
  if (runnable) probes_->startVersion(env_.BinaryPath);
  const std::optional<std::string> configText = readConfig(env_, facts.config);
  // As root, launchctl answers for the system domain: launchd is not asked.
  if (!facts.rootRefusal) facts.running = runner::New(env_).Inspect();
  if (facts.running) runner::SettleReload(env_, *facts.running);

  // The tunnel's checks judge what the running frpc was started with.
  std::string tunnelConfig = env_.ConfigPath;
  const std::optional<util::Result<frpc::Settings>>* tunnel = &facts.config.settings;
  if (const auto running = frpcPid(facts.running)) {
    // Read afresh: settling a reload above may have changed what it says.
    const frpc::RunningConfig started = frpc::RunningConfigOf(env_, *running);
    if (started.deployedIsNewer) {
      facts.stale = StaleFacts{};
      facts.stale->reloadUnknown = started.reloadUnknown;
      if (started.known) {
        facts.stale->path = tunnelConfig = started.path;
        auto text = util::ReadFile(started.path);
        facts.stale->settings = text ? frpc::ReadSettings(*text, frpc::ProcessContext(env_.BaseDir)) : util::Result<frpc::Settings>(util::Fail(text.error()));
        tunnel = &facts.stale->settings;
      }
    }
  }
  if (*tunnel && **tunnel) {
    const frpc::Settings& settings = ***tunnel;
    if (!placeholderServer(settings)) {
      facts.reach = reachOf(settings);
      probes_->startReach(probes_->reach, settings.serverAddr, settings.serverPort, !overUDP(settings.protocol));
    }
    facts.proxies.adminApi = settings.webServerPort.has_value();
    if (facts.proxies.adminApi && runnable && !facts.rootRefusal) probes_->startStatus(env_.BinaryPath, tunnelConfig);
  }
  // A newer deployed file's server, when it is another one: what the next start meets.
  if (facts.stale && facts.stale->settings && facts.config.settings && *facts.config.settings && facts.reach) {
    const frpc::Settings& next = **facts.config.settings;
    if (!placeholderServer(next) && (next.serverAddr != facts.reach->host || next.serverPort != facts.reach->port || next.protocol != facts.reach->protocol)) {
      facts.stale->nextReach = reachOf(next);
      probes_->startReach(probes_->nextReach, next.serverAddr, next.serverPort, !overUDP(next.protocol));
    }
  }

  // Meanwhile what is local.
  if (configText && runnable) facts.config.verdict = frpc::Verify(env_.BinaryPath, env_.ConfigPath);
  if (facts.config.verdict && *facts.config.verdict) facts.config.hazards = frpc::HazardsOf(env_.ConfigPath);
  if (!facts.rootRefusal && facts.autostartAvailable) {
    if (auto manager = autostart::NewManager(env_)) facts.autostartReady = manager->CheckEnable();
  }
  if (facts.running && facts.running->agentElsewhere) {
    facts.agentDirectory = facts.running->agentDirectory;
  }
  std::vector<std::string> proxyNames;
  if (*tunnel && **tunnel) {
    for (const frpc::ProxySettings& proxy : (***tunnel).proxies) proxyNames.push_back(proxy.name);
  }
  facts.logs = readLogs(env_, tunnelConfig, proxyNames);
  if (!facts.rootRefusal) {
    std::optional<frpc::Settings> ours;
    if (*tunnel && **tunnel) ours = ***tunnel;
    facts.otherFrpcs = runner::FindOtherFrpcs(env_, ours);
    // A launchctl that fails here has been named by the agent's own check.
    if (facts.autostartAvailable) {
      facts.homebrewAgents = autostart::HomebrewFrpcJobs();
    }
  }
  if (const auto running = frpcPid(facts.running); running && !facts.agentDirectory) {
    // The runner's look read it before a reload was settled: read afresh, with the wake it saw.
    facts.connection = frpc::ConnectionOf(env_, *running);
    if (facts.running->connection) {
      facts.connection->wokeAt = facts.running->connection->wokeAt;
      facts.connection->seenAt = facts.running->connection->seenAt;
    }
    facts.connectionAge = frpc::AgeOf(facts.connection->since, std::chrono::system_clock::now());
    facts.today = frpc::Today();
  }
  if (home != nullptr) facts.privacyFolder = autostart::PrivacyProtectedFolder(env_.BaseDir, home);
  facts.proxyVariables = autostart::ProxyVariablesSet();
  facts.localNetworkPrivacy = autostart::LocalNetworkPrivacyApplies();
  facts.launchdEnable = autostart::EnableOverrideCommand();

  // Then what the probes found, each within its bound.
  if (probes_->version.valid()) std::tie(facts.binary.builtin, facts.binary.version) = probes_->version.get();
  const auto collect = [&](Probes::Reach& probe, ReachFacts& reach) {
    reach.resolved = within(probe.resolved, start + kResolveTimeout);
    if (reach.resolved) reach.connected = within(probe.connected, Clock::now() + kConnectTimeout + kConnectMargin).value_or(std::nullopt);
  };
  if (facts.reach) collect(probes_->reach, *facts.reach);
  if (facts.stale && facts.stale->nextReach) collect(probes_->nextReach, *facts.stale->nextReach);
  if (facts.config.settings && *facts.config.settings && facts.localNetworkPrivacy) {
    facts.localNetwork = autostart::LocalNetworkTargets(**facts.config.settings, resolverFor(facts.reach));
  }
  if (probes_->states.valid()) {
    auto states = probes_->states.get();
    // frpc's proxies have a state only while it runs.
    if (frpcRuns(facts.running)) facts.proxies.states = std::move(states);
  }
  // Each TCP proxy from outside, once the server's addresses are known and frpc
  // runs; a server that refused or did not answer has been named already.
  const bool serverAnswered = facts.reach && !(facts.reach->connected && !*facts.reach->connected);
  if (*tunnel && **tunnel && serverAnswered && frpcRuns(facts.running) && !facts.agentDirectory) {
    // frpc's connections before the probes: one it opens to a local service
    // while a probe is held open is that probe carried on.
    const auto before = net::TcpSocketsOf(*frpcPid(facts.running));
    const TunnelState state = StillTrue(allEvents(facts.logs));
    const std::vector<std::string> addresses =
        facts.reach && facts.reach->resolved && *facts.reach->resolved ? **facts.reach->resolved
                                                                       : std::vector<std::string>{};
    for (const frpc::ProxySettings& proxy : (***tunnel).proxies) {
      ProxyReachFacts reach;
      reach.name = proxy.name;
      reach.type = proxy.type;
      reach.host = (***tunnel).serverAddr;
      reach.port = proxy.remotePort.value_or(assignedPort(facts.proxies, proxy.name));
      reach.checkable = proxy.type == "tcp" && reach.port > 0 && !addresses.empty();
      reach.localIP = proxy.localIP;
      reach.localPort = proxy.localPort.value_or(0);
      reach.notStarted = notStarted(state, proxy.name);
      if (reach.checkable) probes_->startCarry(addresses, reach.port, carriedOn(*frpcPid(facts.running), proxy, before));
      facts.proxyReach.push_back(std::move(reach));
    }
    const auto deadline = Clock::now() + kConnectTimeout + kCarryHold + kConnectMargin;
    std::size_t next = 0;
    for (ProxyReachFacts& reach : facts.proxyReach) {
      if (reach.checkable) reach.carried = within(probes_->carried[next++], deadline);
    }
  }
  return facts;
}

}  // namespace relaydeck::doctor
