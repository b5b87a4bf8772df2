#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "autostart/manager.h"
#include "autostart/privacy.h"
#include "config/template.h"
#include "doctor/doctor.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "frpc/proxies.h"
#include "util/fs.h"
#include "util/identity.h"
#include "util/process.h"
#include "util/reach.h"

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
  std::future<util::Result<std::vector<std::string>>> resolved;
  std::future<std::optional<util::Status>> connected;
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

  // host's addresses, then a connection to port on one of them.
  void startReach(const std::string& host, int port) {
    std::promise<util::Result<std::vector<std::string>>> addresses;
    std::promise<std::optional<util::Status>> connection;
    resolved = addresses.get_future();
    connected = connection.get_future();
    threads.emplace_back([host, port, addresses = std::move(addresses), connection = std::move(connection)]() mutable {
      auto found = util::ResolveHost(host);
      addresses.set_value(found);
      if (!found) return connection.set_value(std::nullopt);
      connection.set_value(util::ConnectTCP(*found, port, kConnectTimeout));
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
std::optional<std::string> readConfig(const std::string& path, ConfigFacts& config) {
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
  config.settings = frpc::ReadSettings(*text);
  return std::move(*text);
}

LogFacts readLog(const util::Environment& env) {
  const frpc::LogLocation location = frpc::FindLog(env);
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
  if (lines) {
    log.lastError = LastLogError(*lines);
  } else {
    log.unreadable = lines.error();
  }
  return log;
}

bool frpcRuns(const util::Result<runner::Facts>& running) {
  return running && (running->record.kind == runner::Record::Kind::kOurs || (running->job && running->job->pid != 0));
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
  const std::optional<std::string> configText = readConfig(env_.ConfigPath, facts.config);
  if (facts.config.settings && *facts.config.settings) {
    const frpc::Settings& settings = **facts.config.settings;
    facts.reach = ReachFacts{settings.serverAddr, settings.serverPort, util::IsNumericHost(settings.serverAddr),
                             std::nullopt, std::nullopt, settings.viaProxy};
    probes_->startReach(settings.serverAddr, settings.serverPort);
    facts.proxies.adminApi = settings.webServerPort.has_value();
    if (facts.proxies.adminApi && runnable && !facts.rootRefusal) probes_->startStatus(env_.BinaryPath, env_.ConfigPath);
  }

  // Meanwhile what is local.
  if (configText && runnable) facts.config.verdict = frpc::Verify(env_.BinaryPath, env_.ConfigPath);
  // As root, launchctl answers for the system domain: launchd is not asked.
  if (!facts.rootRefusal) facts.running = runner::New(env_).Look();
  if (!facts.rootRefusal && facts.autostartAvailable) {
    if (auto manager = autostart::NewManager(env_)) facts.autostartReady = manager->CheckEnable();
  }
  if (facts.running && facts.running->agentDirectory && !util::SameFile(*facts.running->agentDirectory, env_.BaseDir)) {
    facts.agentDirectory = facts.running->agentDirectory;
  }
  facts.log = readLog(env_);
  if (home != nullptr) facts.privacyFolder = autostart::PrivacyProtectedFolder(env_.BaseDir, home);
  facts.proxyVariables = autostart::ProxyVariablesSet();

  // Then what the probes found, each within its bound.
  if (probes_->version.valid()) std::tie(facts.binary.builtin, facts.binary.version) = probes_->version.get();
  if (facts.reach) {
    facts.reach->resolved = within(probes_->resolved, start + kResolveTimeout);
    if (facts.reach->resolved) {
      facts.reach->connected = within(probes_->connected, Clock::now() + kConnectTimeout + kConnectMargin).value_or(std::nullopt);
    }
  }
  if (probes_->states.valid()) {
    auto states = probes_->states.get();
    // frpc's proxies have a state only while it runs.
    if (frpcRuns(facts.running)) facts.proxies.states = std::move(states);
  }
  return facts;
}

}  // namespace relaydeck::doctor
