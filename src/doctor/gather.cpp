#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "autostart/manager.h"
#include "autostart/privacy.h"
#include "config/template.h"
#include "doctor/doctor.h"
#include "frpc/log.h"
#include "frpc/program.h"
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

bool sameDirectory(const std::string& a, const std::string& b) {
  struct stat x{}, y{};
  return !a.empty() && ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
         x.st_ino == y.st_ino;
}

template <class T>
std::optional<T> within(std::future<T>& future, Clock::time_point deadline) {
  if (!future.valid() || future.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  return future.get();
}

}  // namespace

// The network checks, each on a thread of its own; all joined at the end.
struct Checkup::Probes {
  std::vector<std::thread> threads;
  std::future<util::Result<std::vector<std::string>>> resolved;
  std::future<std::optional<util::Status>> connected;
  std::future<util::Result<std::vector<ProxyState>>> states;
  std::future<std::pair<std::optional<install::Comparison>, std::optional<std::string>>> version;

  ~Probes() {
    for (std::thread& thread : threads) thread.join();
  }
};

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
  facts.binary.presence = frpc::Inspect(env_.BinaryPath);
  const bool runnable = facts.binary.presence && *facts.binary.presence == frpc::Presence::kRunnable;
  if (runnable) {
    std::promise<std::pair<std::optional<install::Comparison>, std::optional<std::string>>> promise;
    probes_->version = promise.get_future();
    probes_->threads.emplace_back([path = env_.BinaryPath, promise = std::move(promise)]() mutable {
      auto comparison = install::CompareWithPayload(path);
      promise.set_value({comparison ? std::optional(*comparison) : std::nullopt, frpc::Version(path)});
    });
  }

  // The configuration first: what it names is where the network checks go.
  std::optional<std::string> configText;
  if (auto exists = util::Exists(env_.ConfigPath); !exists) {
    facts.config.present = true;
    facts.config.unreadable = exists.error();
  } else if (*exists) {
    facts.config.present = true;
    auto text = util::ReadFile(env_.ConfigPath);
    if (text) {
      configText = std::move(*text);
    } else {
      facts.config.unreadable = text.error();
    }
  }
  if (configText) {
    facts.config.placeholderToken = config::HoldsPlaceholderToken(*configText);
    facts.config.settings = frpc::ReadSettings(*configText);
  }
  if (facts.config.settings && *facts.config.settings) {
    const frpc::Settings& settings = **facts.config.settings;
    ReachFacts& reach = facts.reach.emplace();
    reach.host = settings.serverAddr;
    reach.port = settings.serverPort;
    reach.numeric = util::IsNumericHost(settings.serverAddr);
    reach.viaProxy = settings.viaProxy;
    std::promise<util::Result<std::vector<std::string>>> resolved;
    std::promise<std::optional<util::Status>> connected;
    probes_->resolved = resolved.get_future();
    probes_->connected = connected.get_future();
    probes_->threads.emplace_back([host = reach.host, port = reach.port, resolved = std::move(resolved),
                                   connected = std::move(connected)]() mutable {
      auto addresses = util::ResolveHost(host);
      resolved.set_value(addresses);
      if (!addresses) return connected.set_value(std::nullopt);
      connected.set_value(util::ConnectTCP(*addresses, port, kConnectTimeout));
    });
    facts.proxies.adminApi = settings.webServerPort.has_value();
    if (facts.proxies.adminApi && runnable && !facts.rootRefusal) {
      std::promise<util::Result<std::vector<ProxyState>>> states;
      probes_->states = states.get_future();
      probes_->threads.emplace_back([binary = env_.BinaryPath, config = env_.ConfigPath,
                                     states = std::move(states)]() mutable {
        auto ran = util::RunCommandOutput(binary, {"status", "-c", config}, kStatusTimeout);
        if (!ran) return states.set_value(util::Fail(ran.error()));
        if (!ran->exit.Success()) {
          return states.set_value(util::Fail(ran->output.empty() ? ran->exit.Text() : ran->output));
        }
        states.set_value(ParseProxyStatus(ran->output));
      });
    }
  }

  // What needs no network, while the probes wait on it.
  if (configText && runnable) facts.config.verdict = frpc::Verify(env_.BinaryPath, env_.ConfigPath);
  // As root, launchctl answers for the system domain: launchd is not asked.
  if (!facts.rootRefusal) facts.running = runner::New(env_).Look();

  const frpc::LogLocation log = frpc::FindLog(env_);
  facts.log.path = log.path;
  facts.log.configured = log.configured;
  struct stat st{};
  if (::stat(log.path.c_str(), &st) == 0) {
    facts.log.size = static_cast<std::uint64_t>(st.st_size);
    auto lines = frpc::TailLines(log.path, kLogLines);
    if (lines) {
      facts.log.lastError = LastLogError(*lines);
    } else {
      facts.log.unreadable = lines.error();
    }
  } else if (errno != ENOENT) {
    facts.log.unreadable = util::Error::FromErrno(errno, "stat", log.path);
  }
  if (home != nullptr) facts.privacyFolder = autostart::PrivacyProtectedFolder(env_.BaseDir, home);
  facts.proxyVariables = autostart::ProxyVariablesSet();
  if (!facts.rootRefusal && facts.autostartAvailable) {
    if (auto manager = autostart::NewManager(env_)) facts.autostartReady = manager->CheckEnable();
  }
  if (facts.running && facts.running->agentDirectory && !sameDirectory(*facts.running->agentDirectory, env_.BaseDir)) {
    facts.agentDirectory = facts.running->agentDirectory;
  }

  if (probes_->version.valid()) {
    auto [builtin, version] = probes_->version.get();
    facts.binary.builtin = builtin;
    facts.binary.version = std::move(version);
  }
  if (facts.reach) {
    facts.reach->resolved = within(probes_->resolved, start + kResolveTimeout);
    if (facts.reach->resolved) {
      facts.reach->connected = within(probes_->connected, Clock::now() + kConnectTimeout + kConnectMargin).value_or(std::nullopt);
    }
  }
  // frpc's proxies have a state only while it runs.
  const bool running = facts.running && (facts.running->record.kind == runner::Record::Kind::kOurs ||
                                          (facts.running->job && facts.running->job->pid != 0));
  if (probes_->states.valid()) {
    auto states = probes_->states.get();
    if (running) facts.proxies.states = std::move(states);
  }
  return facts;
}

}  // namespace relaydeck::doctor
