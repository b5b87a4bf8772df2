// The launchd autostart manager: the agent installed, loaded, started,
// stopped and removed through launchctl.
#include "autostart/launchd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "autostart/launchctl_output.h"
#include "autostart/plist.h"
#include "autostart/privacy.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::autostart {

namespace {

constexpr const char* kLaunchctl = "launchctl";

// launchctl's exit status for a service that is not loaded (print: "Could
// not find service … in domain for user gui: UID").
constexpr int kNotLoadedExitStatus = 113;

// bootstrap's exit status where launchd will not load into the domain from
// this session (an SSH shell's Background session: "125: Domain does not
// support specified action").
constexpr int kDomainRefusedExitStatus = 125;

// launchctl answers at once; one that hangs must not hold the action, nor
// the PID-file lock it runs under. The limit frpc verify has too.
constexpr auto kLaunchctlTimeout = std::chrono::seconds(10);

// `bootout` returns while launchd still tears the job down: it
// lists the label, and refuses a load of it, until the job has exited
// (SIGKILL 20 s after SIGTERM, launchd's default ExitTimeOut) and launchd has
// cleaned up after it ("scheduling cleanup in 5 sec"). One bound for the
// whole wait, the loads refused meanwhile included.
constexpr auto kTeardownWait = std::chrono::seconds(30);
constexpr auto kTeardownPoll = std::chrono::milliseconds(100);

constexpr const char* kDomainRefusedAdvice =
    "launchd 不允许从这个会话（如 SSH 登录）加载登录会话的自启服务，请在这台 Mac 的“终端”中执行，或通过屏幕共享操作";

constexpr const char* kNoHome = "环境变量 HOME 未设置或不是绝对路径，无法确定自启服务的状态";

constexpr const char* kSwitchedOffAdvice =
    "自启服务已在 系统设置 › 通用 › 登录项 中被关闭，请在那里打开 frpc 的开关后重试";

// Before macOS 13 there is no Login Items switch for agents: the override is
// launchd's own, and `launchctl enable` clears it.
bool beforeLoginItems() {
  const std::optional<int> major = MacOSMajorVersion();
  return major && *major < 13;
}

// launchd refuses to load a label it still tears down: "Bootstrap failed: 5:
// Input/output error", or "37: Operation already in progress", for a few
// seconds also after the label has left the listing; a bootstrap may print
// that and exit 0.
bool refusedWhileTearingDown(const util::CommandOutput& ran) {
  if (ran.exit.signal == 0 && (ran.exit.code == 5 || ran.exit.code == 37)) return true;
  return ran.exit.Success() && (ran.output.find("failed: 5:") != std::string::npos ||
                                ran.output.find("failed: 37:") != std::string::npos);
}

// Reports a wait for launchd to the manager's observer: the time so far at
// each poll, and the end once, when the wait is left however it ends.
class WaitReport {
 public:
  explicit WaitReport(const Manager::Waiting& waiting) : waiting_(waiting), start_(std::chrono::steady_clock::now()) {}
  WaitReport(const WaitReport&) = delete;
  WaitReport& operator=(const WaitReport&) = delete;
  ~WaitReport() {
    if (waiting_) waiting_(std::nullopt);
  }

  void Tick() {
    if (!waiting_) return;
    waiting_(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_));
  }

 private:
  const Manager::Waiting& waiting_;
  std::chrono::steady_clock::time_point start_;
};

util::Result<util::CommandOutput> launchctl(const std::vector<std::string>& args) {
  auto ran = util::RunCommandOutput(kLaunchctl, args, kLaunchctlTimeout);
  if (!ran && ran.error().Is(util::ErrTimedOut())) return util::Fail("launchctl 10 秒内没有结束，已被终止");
  return ran;
}

// The per-user domain of the user running this program: the console
// session's, named in every call, so that a shell over SSH (whose own
// session is another domain) acts on the same agent as Terminal.
std::string guiDomain() { return "gui/" + std::to_string(::getuid()); }

// launchctl's output is outside text: never printed with its controls.
std::string outputNote(const util::CommandOutput& ran) {
  return ran.output.empty() ? "" : ": " + util::unicode::Escape(ran.output);
}

// A run that did not end with status 0: how it ended, then what it said.
util::Error launchctlFailure(const util::CommandOutput& ran) {
  return util::Error::Wrap("%w" + outputNote(ran), util::Error(ran.exit.Text()));
}

util::Error wrapped(const char* format, util::Error cause) { return util::Error::Wrap(format, std::move(cause)); }

// The same file under either name; the text decides when either is missing.
bool sameFile(const std::string& a, const std::string& b) { return a == b || util::SameFile(a, b); }

}  // namespace

std::optional<std::string> EnableOverrideCommand() {
  if (!beforeLoginItems()) return std::nullopt;
  return "launchctl enable " + guiDomain() + "/" + std::string(kLaunchdLabel);
}

std::string SwitchedOffDescription() {
  if (auto enable = EnableOverrideCommand()) return "launchd 已禁用自启服务，可执行 " + *enable + " 解除";
  return "自启服务已在 系统设置 › 通用 › 登录项 中被关闭";
}

namespace {

// What a load refused for the switch adds, in the running macOS's words.
std::string switchedOffAdvice() {
  if (beforeLoginItems()) return SwitchedOffDescription() + "后重试";
  return kSwitchedOffAdvice;
}

}  // namespace

launchdManager::launchdManager(util::Environment env, std::string_view home)
    : env_(std::move(env)),
      plistPath_(util::JoinPath({home, "Library", "LaunchAgents", "com.frpc.client.plist"})),
      label_(kLaunchdLabel),
      homeKnown_(home.starts_with('/')) {}

std::unique_ptr<Manager> newLaunchdManager(const util::Environment& env) {
  const char* home = std::getenv("HOME");
  // Without a home the agent cannot be found: every operation says so.
  return std::make_unique<launchdManager>(env, home != nullptr ? home : "");
}

util::Status launchdManager::requireHome() const {
  if (!homeKnown_) return util::Fail(kNoHome);
  return {};
}

util::Status launchdManager::requireSession() {
  auto ran = launchctl({"print", guiDomain()});
  if (!ran) return util::Fail(wrapped("launchctl print 失败: %w", ran.error()));
  if (ran->exit.Success()) return {};
  return util::Fail("找不到当前用户的图形登录会话（" + guiDomain() +
                    "）：开机自启是用户登录时启动 frpc 的代理，需要该用户已在这台 Mac 上登录"
                    "（没有显示器的 Mac 可开启自动登录）");
}

util::Result<bool> launchdManager::SwitchedOff() {
  if (auto known = requireHome(); !known) return util::Fail(known.error());
  auto ran = launchctl({"print-disabled", guiDomain()});
  if (!ran) return util::Fail(wrapped("launchctl print-disabled 失败: %w", ran.error()));
  if (!ran->exit.Success()) return util::Fail(wrapped("launchctl print-disabled 失败: %w", launchctlFailure(*ran)));
  return ListedDisabled(ran->output, label_);
}

std::string launchdManager::serviceTarget() const { return guiDomain() + "/" + label_; }

std::string launchdManager::renderPlist() const { return RenderPlist(label_, env_); }

util::AutostartKind launchdManager::Kind() const { return util::AutostartKind(util::AutostartKindLaunchd); }

util::Result<bool> launchdManager::IsInstalled() {
  if (auto known = requireHome(); !known) return util::Fail(known.error());
  return util::Exists(plistPath_);
}

// launchd's word counts beside the file's: a loaded job with our label that
// runs this directory's frpc is this directory's agent, whatever became of
// its property list.
util::Result<Agent> launchdManager::InstalledAgent() {
  auto installed = IsInstalled();
  if (!installed) return util::Fail(installed.error());
  auto job = Status();
  if (!job) return util::Fail(job.error());
  Agent agent;
  if (*installed) {
    auto text = util::ReadFile(plistPath_);
    if (!text) return util::Fail(text.error());
    agent.installed = true;
    agent.program = ProgramOf(*text).value_or("");
    agent.workingDirectory = WorkingDirectoryOf(*text).value_or("");
    agent.ours = !agent.program.empty() && sameFile(agent.program, env_.BinaryPath);
  }
  if (job->loaded && !agent.ours) {
    const std::string listed = PrintedProgram(job->listing).value_or("");
    if (!listed.empty() && sameFile(listed, env_.BinaryPath)) {
      agent = Agent{true, listed, true, std::nullopt, std::nullopt};
    } else if (!agent.installed) {
      agent = Agent{true, listed, false, std::nullopt, std::nullopt};
    }
  }
  agent.job = std::move(*job);
  return agent;
}

util::Status launchdManager::CheckEnable() {
  if (auto known = requireHome(); !known) return known;
  for (const std::string* path : {&env_.BinaryPath, &env_.ConfigPath, &env_.LogFilePath}) {
    if (!XMLCanCarry(*path)) return util::Fail("路径中有 XML 属性列表无法表示的字符: " + util::unicode::Quote(*path));
  }
  return requireSession();
}

util::Result<Job> launchdManager::Status() {
  if (auto known = requireHome(); !known) return util::Fail(known.error());
  auto printed = launchctl({"print", serviceTarget()});
  if (!printed) return util::Fail(wrapped("launchctl print 失败: %w", printed.error()));
  if (printed->exit.Success()) return ParsePrinted(printed->output);
  // The one answer that means "not loaded"; every other failure is launchctl's.
  if (printed->exit.signal == 0 && printed->exit.code == kNotLoadedExitStatus) return Job{};
  return util::Fail(wrapped("launchctl print 失败: %w", launchctlFailure(*printed)));
}

// Boots the job out and waits until launchd has let go of its label: a
// failing bootout of a job that is gone anyway has done its work.
util::Status launchdManager::unloadJob(const std::vector<std::string>& args, const char* failure) {
  teardownSince_ = std::chrono::steady_clock::now();
  auto ran = launchctl(args);
  if (!ran) return util::Fail(wrapped(failure, ran.error()));
  WaitReport display(waiting());
  const auto deadline = *teardownSince_ + kTeardownWait;
  for (;;) {
    auto job = Status();
    if (!job) return util::Fail(wrapped(failure, job.error()));
    if (!job->loaded) return {};
    if (!ran->exit.Success()) return util::Fail(wrapped(failure, launchctlFailure(*ran)));
    if (std::chrono::steady_clock::now() >= deadline) {
      return util::Fail(wrapped(failure, util::Error("launchctl " + args.front() + " 报告成功，但任务 30 秒后仍在 launchd 中" +
                                                     outputNote(*ran))));
    }
    std::this_thread::sleep_for(kTeardownPoll);
    display.Tick();
  }
}

// Boots the loaded job out by its label, whatever became of its property
// list. Never disabled on the way: launchd's disabled override is left to the
// user and the system, so that one means they switched the job off.
util::Status launchdManager::unloadLoaded(const char* failure) {
  return unloadJob({"bootout", serviceTarget()}, failure);
}

// Bootstraps and confirms with print: a bootstrap has been reported to exit
// 0 and load nothing. A load refused as launchd refuses one while it still
// tears the label down (also after the label has left the listing, and
// after another process's bootout) is tried again within the teardown's
// bound; never one refused because the user switched the agent off, which
// says so whatever launchctl's words were, nor one launchd refuses in this
// session's domain.
util::Status launchdManager::loadJob(const std::vector<std::string>& args, const char* failure) {
  loadRefusedInTeardown_ = false;
  loadRefusedInDomain_ = false;
  const auto deadline = teardownSince_.value_or(std::chrono::steady_clock::now()) + kTeardownWait;
  WaitReport display(waiting());
  for (;;) {
    auto ran = launchctl(args);
    if (!ran) return util::Fail(wrapped(failure, ran.error()));
    auto job = Status();
    if (!job) return util::Fail(wrapped(failure, job.error()));
    if (ran->exit.Success() && job->loaded) return {};
    util::Error error = ran->exit.Success()
                            ? util::Error("launchctl bootstrap 报告成功，但 launchctl print 找不到 " + label_ + outputNote(*ran))
                            : launchctlFailure(*ran);
    if (ran->exit.signal == 0 && ran->exit.code == kDomainRefusedExitStatus) {
      loadRefusedInDomain_ = true;
      return util::Fail(wrapped(failure, util::Error::Wrap("%w；" + std::string(kDomainRefusedAdvice), error)));
    }
    const bool retry = refusedWhileTearingDown(*ran);
    if (auto off = SwitchedOff(); off && *off) {
      return util::Fail(wrapped(failure, util::Error::Wrap("%w；" + switchedOffAdvice(), error)));
    }
    if (retry && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kTeardownPoll);
      display.Tick();
      continue;
    }
    loadRefusedInTeardown_ = retry;
    return util::Fail(wrapped(failure, error));
  }
}

// Clears launchd's disabled override of the label, as `load -w` did.
util::Status launchdManager::enableJob() {
  auto ran = launchctl({"enable", serviceTarget()});
  if (!ran) return util::Fail(wrapped("launchctl enable 失败: %w", ran.error()));
  if (!ran->exit.Success()) return util::Fail(wrapped("launchctl enable 失败: %w", launchctlFailure(*ran)));
  return {};
}

// After a failed load nothing may stay: no job, no property list. The load's
// failure is the one reported; what cannot be undone shows in the next
// status. keepPlist keeps the new property list where it is the agent still:
// it loads at the next login or -start.
void launchdManager::undoEnable(bool keepPlist) {
  if (auto job = Status(); !job || job->loaded) (void)launchctl({"bootout", serviceTarget()});
  if (!keepPlist) (void)::remove(plistPath_.c_str());
}

util::Status launchdManager::Enable() {
  if (auto carried = CheckEnable(); !carried) return carried;
  auto job = Status();
  if (!job) return util::Fail(job.error());
  // A plain bootout, then enable and bootstrap: no disabled override is set
  // on the way, and the one launchd keeps is cleared, as the user asks for
  // the agent.
  if (job->loaded) {
    if (auto gone = unloadLoaded("卸载原有 launchd 任务失败: %w"); !gone) return gone;
  }
  // An agent's file that was there before this enable is the user's agent
  // still: a failure leaves it (rewritten), as it never removes one.
  auto existed = util::Exists(plistPath_);
  const bool wasThere = !existed || *existed;
  if (auto made = util::EnsureDir(util::ParentDir(plistPath_), 0755); !made) return made;
  if (auto written = util::AtomicWriteFile(plistPath_, renderPlist(), 0644); !written) return written;
  if (auto enabled = enableJob(); !enabled) {
    undoEnable(wasThere);
    return enabled;
  }
  auto loaded = loadJob({"bootstrap", guiDomain(), plistPath_}, "加载 launchd 配置失败: %w");
  if (loaded) return {};
  // A load refused while launchd still tears down the job this enable
  // replaced, or refused in this session (SSH) after the console's agent was
  // booted out: the new property list is the agent still, never lost.
  const bool replaced = job->loaded;
  undoEnable(wasThere || loadRefusedInTeardown_ || (loadRefusedInDomain_ && replaced));
  if (loadRefusedInTeardown_) {
    return util::Fail(util::Error::Wrap(
        "%w；launchd 仍在结束原有任务，自启配置已保留，稍后执行 -start 即可加载", loaded.error()));
  }
  if (loadRefusedInDomain_ && replaced) {
    const std::string stopped = job->pid != 0 ? "，frpc 已停止" : "";
    return util::Fail(util::Error::Wrap("%w；原有的自启服务已卸载" + stopped +
                                            "；自启配置已保留，下次在这台 Mac 上登录时由 launchd 加载",
                                        loaded.error()));
  }
  return loaded;
}

util::Status launchdManager::Disable() {
  auto job = Status();
  if (!job) return util::Fail(job.error());
  // The property list goes only once launchd has let go of the job. A plain
  // unload: a disabled override is the user's or the system's word, never ours.
  if (job->loaded) {
    if (auto gone = unloadLoaded("卸载 launchd 任务失败: %w"); !gone) return gone;
  }
  if (::remove(plistPath_.c_str()) != 0 && errno != ENOENT) return util::FailErrno(errno, "remove", plistPath_);
  return {};
}

util::Status launchdManager::Start() {
  auto job = Status();
  if (!job) return util::Fail(job.error());
  // Stop booted the job out; loading it has launchd start frpc (RunAtLoad).
  if (!job->loaded) {
    if (auto session = requireSession(); !session) return session;
    return loadJob({"bootstrap", guiDomain(), plistPath_}, "加载 launchd 配置失败: %w");
  }
  // Without -k: a running frpc is left as it is.
  auto ran = launchctl({"kickstart", serviceTarget()});
  if (!ran) return util::Fail(wrapped("launchctl kickstart 失败: %w", ran.error()));
  if (!ran->exit.Success()) return util::Fail(wrapped("launchctl kickstart 失败: %w", launchctlFailure(*ran)));
  return {};
}

util::Status launchdManager::Stop() {
  auto job = Status();
  if (!job) return util::Fail(job.error());
  if (!job->loaded) return {};
  // `launchctl kill` would only have launchd start the KeepAlive job again;
  // a bootout ends it for now, and without disable it loads again at next login.
  return unloadLoaded("卸载 launchd 任务失败: %w");
}

util::Result<Job> JobOfLabel(std::string_view label) {
  auto printed = launchctl({"print", guiDomain() + "/" + std::string(label)});
  if (!printed) return util::Fail(wrapped("launchctl print 失败: %w", printed.error()));
  if (printed->exit.Success()) return ParsePrinted(printed->output);
  if (printed->exit.signal == 0 && printed->exit.code == kNotLoadedExitStatus) return Job{};
  return util::Fail(wrapped("launchctl print 失败: %w", launchctlFailure(*printed)));
}

}  // namespace relaydeck::autostart
