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

// launchd has no gui/UID domain for a user who is not logged in at the Mac:
// "Could not find domain for user gui: UID" (112 in some reports), "Domain
// does not support specified action" (125 in others). Either means nobody is
// logged in as this user at the screen, never a failed command.
constexpr int kNoDomainExitStatus = 112;
constexpr int kDomainUnsupportedExitStatus = 125;

// bootout's "Operation now in progress": the teardown has begun.
constexpr int kInProgressExitStatus = 36;

// bootstrap's catch-all refusal (5, "Input/output error") and its "already
// in progress" (37).
constexpr int kIoErrorExitStatus = 5;
constexpr int kAlreadyExitStatus = 37;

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
// A catch-all refusal of a fresh load has been reported to pass by itself.
constexpr auto kTransientRefusalWait = std::chrono::seconds(2);

constexpr const char* kNoHome = "环境变量 HOME 未设置或不是绝对路径，无法确定自启服务的状态";

constexpr const char* kSwitchedOffAdvice =
    "自启服务已在 系统设置 › 通用 › 登录项 中被关闭，请在那里打开 frpc 的开关后重试";

// Before macOS 13 there is no Login Items switch for agents: the override is
// launchd's own, and `launchctl enable` clears it.
bool beforeLoginItems() {
  const std::optional<int> major = MacOSMajorVersion();
  return major && *major < 13;
}

bool exitedWith(const util::CommandOutput& ran, int code) { return ran.exit.signal == 0 && ran.exit.code == code; }

// The user has no graphical login: launchd has no gui/UID domain to act in.
bool noGraphicalLogin(const util::CommandOutput& ran) {
  return exitedWith(ran, kNoDomainExitStatus) || exitedWith(ran, kDomainUnsupportedExitStatus);
}

// launchd's catch-all refusal of a load, "Bootstrap failed: 5: Input/output
// error" or "37: Operation already in progress": already loaded, disabled, a
// property list it will not read, Background Task policy, or a label it still
// tears down. A bootstrap may print it and exit 0.
bool refusedCatchAll(const util::CommandOutput& ran) {
  if (exitedWith(ran, kIoErrorExitStatus) || exitedWith(ran, kAlreadyExitStatus)) return true;
  return ran.exit.Success() && (ran.output.find("failed: 5:") != std::string::npos ||
                                ran.output.find("failed: 37:") != std::string::npos);
}

bool refusedAsAlreadyLoaded(const util::CommandOutput& ran) {
  return exitedWith(ran, kAlreadyExitStatus) || (ran.exit.Success() && ran.output.find("failed: 37:") != std::string::npos);
}

// Reports a wait for launchd to the manager's observer: the time so far at
// each poll, and the end once, when the wait is left however it ends.
class WaitReport {
 public:
  explicit WaitReport(const Manager::Waiting& waiting) : waiting_(waiting), start_(std::chrono::steady_clock::now()) {}
  WaitReport(const WaitReport&) = delete;
  WaitReport& operator=(const WaitReport&) = delete;
  ~WaitReport() {
    if (waiting_) waiting_(std::nullopt, what_);
  }

  void Tick(Manager::WaitingFor what = Manager::WaitingFor::kTeardown) {
    what_ = what;
    if (!waiting_) return;
    waiting_(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_), what);
  }

 private:
  Manager::WaitingFor what_ = Manager::WaitingFor::kTeardown;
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

// format's %w replaced by text, carrying cause's identity.
util::Error becauseOf(const char* format, const std::string& text, const util::Error& cause) {
  return util::Error::Because(util::Error::Wrap(format, util::Error(text)).message(), cause);
}

// The same file under either name; the text decides when either is missing.
bool sameFile(const std::string& a, const std::string& b) { return a == b || util::SameFile(a, b); }

}  // namespace

std::optional<std::string> EnableOverrideCommand() {
  if (!beforeLoginItems()) return std::nullopt;
  return "launchctl enable " + guiDomain() + "/" + std::string(kLaunchdLabel);
}

const util::Error& ErrNoLogin() {
  static const util::Error kError("launchd 没有当前用户的图形登录会话");
  return kError;
}

std::string NoLoginDescription() {
  return "当前用户没有在这台 Mac 上登录（launchd 中没有它的图形登录会话 " + guiDomain() + "）";
}

std::string NoLoginAdvice() {
  return "在这台 Mac 上以该用户登录（屏幕共享登录也可以）；要让这台 Mac 重启后自己连上隧道，请在 系统设置 › 用户与群组 "
         "中开启自动登录";
}

util::Error NoLoginRefusal(bool agentInstalled) {
  if (!agentInstalled) {
    return util::Error::Because(NoLoginDescription() + "，自启服务现在无法加载：" + NoLoginAdvice(), ErrNoLogin());
  }
  return util::Error::Because("自启服务已安装，会在该用户登录这台 Mac 时由 launchd 加载；" + NoLoginDescription() +
                                  "，现在无法启动它，也不会改用后台 frpc（登录后会与自启服务的 frpc 重复）：" +
                                  NoLoginAdvice(),
                              ErrNoLogin());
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
      home_(home),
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
  if (noGraphicalLogin(*ran)) return util::Fail(NoLoginRefusal(false));
  return util::Fail(wrapped("launchctl print 失败: %w", launchctlFailure(*ran)));
}

// Without a graphical login nothing is loaded, and launchd lists nothing:
// no switch is known to be off.
util::Result<bool> launchdManager::SwitchedOff() {
  if (auto known = requireHome(); !known) return util::Fail(known.error());
  auto ran = launchctl({"print-disabled", guiDomain()});
  if (!ran) return util::Fail(wrapped("launchctl print-disabled 失败: %w", ran.error()));
  if (noGraphicalLogin(*ran)) return false;
  if (!ran->exit.Success()) return util::Fail(wrapped("launchctl print-disabled 失败: %w", launchctlFailure(*ran)));
  return ListedDisabled(ran->output, label_);
}

// Where this user's last bootout of the label by relaydeck is recorded, for
// a later command to tell launchd's teardown from its other refusals.
std::string launchdManager::bootoutRecordPath() const {
  return util::JoinPath({home_, "Library", "Caches", "relaydeck", label_ + ".bootout"});
}

void launchdManager::recordBootout() {
  const auto now = std::chrono::system_clock::now();
  bootedOutAt_ = now;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Only a hint for a later load's wait: a record that cannot be kept costs that wait its reading.
  if (util::EnsureDir(util::ParentDir(bootoutRecordPath()), 0700)) {
    (void)util::AtomicWriteFile(bootoutRecordPath(), std::to_string(ms) + "\n", 0600);
  }
}

// How long ago relaydeck last booted the label out, when within the
// teardown's bound: this manager's own, or an earlier command's.
std::optional<std::chrono::milliseconds> launchdManager::sinceBootout() const {
  std::optional<std::chrono::system_clock::time_point> at = bootedOutAt_;
  if (!at) {
    if (auto text = util::ReadFile(bootoutRecordPath(), 64)) {
      long long ms = 0;
      const std::string_view digits = util::unicode::TrimSpace(*text);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), ms).ec == std::errc()) {
        at = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
      }
    }
  }
  if (!at) return std::nullopt;
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - *at);
  // A record from the future is a clock that moved: no reading of it holds.
  if (since < std::chrono::milliseconds(0) || since >= kTeardownWait) return std::nullopt;
  return since;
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
  if (noGraphicalLogin(*printed)) {
    Job none;
    none.noLogin = true;
    return none;
  }
  return util::Fail(wrapped("launchctl print 失败: %w", launchctlFailure(*printed)));
}

// Boots the job out and waits until launchd has let go of its label: a
// failing bootout of a job that is gone anyway has done its work, and one
// answering "Operation now in progress" has begun the teardown.
util::Status launchdManager::unloadJob(const std::vector<std::string>& args, const char* failure) {
  const auto start = std::chrono::steady_clock::now();
  recordBootout();
  auto ran = launchctl(args);
  if (!ran) return util::Fail(wrapped(failure, ran.error()));
  const bool begun = ran->exit.Success() || exitedWith(*ran, kInProgressExitStatus);
  WaitReport display(waiting());
  const auto deadline = start + kTeardownWait;
  for (;;) {
    auto job = Status();
    if (!job) return util::Fail(wrapped(failure, job.error()));
    if (!job->loaded) return {};
    if (!begun) return util::Fail(wrapped(failure, launchctlFailure(*ran)));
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

// What launchd's catch-all refusal of this agent can mean, named as far as
// this program can tell: a property list launchd will not read, else every
// cause that is known.
std::string launchdManager::refusalCauses() const {
  struct stat st{};
  if (::stat(plistPath_.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    return "自启配置文件 " + util::unicode::Escape(plistPath_) +
           " 不属于当前用户或可被其他用户写入，launchd 不会加载它：执行 relaydeck -disable-service 后再执行 relaydeck "
           "-enable-service 重写它";
  }
  return "launchd 拒绝加载自启服务，已知的原因有：自启配置文件不属于当前用户或可被其他用户写入、frpc 在 系统设置 › 通用 › "
         "登录项 中被关闭、后台任务管理（Background Task Management）不允许它";
}

// Bootstraps and confirms with print: a bootstrap has been reported to exit
// 0 and load nothing. launchd's catch-all refusal (5, 37) is its teardown
// only when relaydeck booted the label out moments before or print still
// shows it: tried again within the teardown's bound. Otherwise it is tried
// again briefly (it has been seen to pass on a fresh install), then reported
// with its known causes. Never tried again: a load refused because the user
// switched the agent off, which says so whatever launchctl's words were, nor
// one refused for want of a graphical login.
util::Status launchdManager::loadJob(const std::vector<std::string>& args, const char* failure) {
  loadRefusal_ = LoadRefusal::kOther;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::chrono::milliseconds> sinceBootout = this->sinceBootout();
  WaitReport display(waiting());
  for (;;) {
    auto ran = launchctl(args);
    if (!ran) return util::Fail(wrapped(failure, ran.error()));
    auto job = Status();
    if (!job) return util::Fail(wrapped(failure, job.error()));
    if (ran->exit.Success() && job->loaded) return {};
    if (noGraphicalLogin(*ran) || job->noLogin) {
      loadRefusal_ = LoadRefusal::kNoLogin;
      return util::Fail(becauseOf(failure, launchctlFailure(*ran).message() + "；" + NoLoginRefusal(false).message(),
                                  ErrNoLogin()));
    }
    util::Error error = ran->exit.Success()
                            ? util::Error("launchctl bootstrap 报告成功，但 launchctl print 找不到 " + label_ + outputNote(*ran))
                            : launchctlFailure(*ran);
    const bool catchAll = refusedCatchAll(*ran);
    // Already loaded, as launchd says, and as print shows.
    if (catchAll && !sinceBootout && refusedAsAlreadyLoaded(*ran) && job->loaded) return {};
    if (auto off = SwitchedOff(); off && *off) {
      return util::Fail(wrapped(failure, util::Error::Wrap("%w；" + switchedOffAdvice(), error)));
    }
    const bool teardown = catchAll && (sinceBootout || job->loaded);
    const auto deadline = teardown ? start + (kTeardownWait - sinceBootout.value_or(std::chrono::milliseconds(0)))
                                   : start + kTransientRefusalWait;
    if (catchAll && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kTeardownPoll);
      display.Tick(teardown ? WaitingFor::kTeardown : WaitingFor::kRefusedLoad);
      continue;
    }
    if (teardown) {
      loadRefusal_ = LoadRefusal::kTeardown;
      return util::Fail(wrapped(failure, error));
    }
    if (catchAll) return util::Fail(wrapped(failure, util::Error::Wrap("%w；" + refusalCauses(), error)));
    return util::Fail(wrapped(failure, error));
  }
}

// Clears launchd's disabled override of the label, as `load -w` did.
util::Status launchdManager::enableJob() {
  auto ran = launchctl({"enable", serviceTarget()});
  if (!ran) return util::Fail(wrapped("launchctl enable 失败: %w", ran.error()));
  if (noGraphicalLogin(*ran)) {
    return util::Fail(becauseOf("launchctl enable 失败: %w", launchctlFailure(*ran).message() + "；" + NoLoginRefusal(false).message(),
                                ErrNoLogin()));
  }
  if (!ran->exit.Success()) return util::Fail(wrapped("launchctl enable 失败: %w", launchctlFailure(*ran)));
  return {};
}

// The agent's file as it was before an enable: its bytes and mode, or none.
struct launchdManager::SavedPlist {
  std::optional<std::string> text;
  mode_t mode = 0644;
};

util::Result<launchdManager::SavedPlist> launchdManager::savePlist() const {
  SavedPlist saved;
  struct stat st{};
  if (::stat(plistPath_.c_str(), &st) != 0) {
    if (errno == ENOENT) return saved;
    return util::FailErrno(errno, "stat", plistPath_);
  }
  auto text = util::ReadFile(plistPath_);
  if (!text) return util::Fail(text.error());
  saved.text = std::move(*text);
  saved.mode = st.st_mode & 07777;
  return saved;
}

// After a failed load nothing this enable added may stay: no job, and the
// agent's file as it was before (none when there was none, so that launchd
// loads nothing at the next login), unless keepNew: the agent it replaced
// had no file left, and the new one is that agent now. The load's failure is
// the one reported; what cannot be undone shows in the next status.
void launchdManager::undoEnable(const SavedPlist& before, bool keepNew) {
  if (auto job = Status(); job && job->loaded) (void)launchctl({"bootout", serviceTarget()});
  if (!before.text) {
    if (!keepNew) (void)::remove(plistPath_.c_str());
    return;
  }
  (void)util::AtomicWriteFile(plistPath_, *before.text, before.mode);
  (void)::chmod(plistPath_.c_str(), before.mode);
}

// An enable runs every step that can be refused without harm first (the
// session, launchd's enable), so that a refusal there leaves a running agent
// as it was; only then is the old job booted out and the new one loaded.
util::Status launchdManager::Enable() {
  if (auto carried = CheckEnable(); !carried) return carried;
  auto job = Status();
  if (!job) return util::Fail(job.error());
  if (job->noLogin) return util::Fail(NoLoginRefusal(false));
  // enable clears launchd's disabled override, as the user asks for the
  // agent; nothing sets one on the way.
  if (auto enabled = enableJob(); !enabled) return enabled;
  auto before = savePlist();
  if (!before) return util::Fail(before.error());
  if (job->loaded) {
    if (auto gone = unloadLoaded("卸载原有 launchd 任务失败: %w"); !gone) return gone;
  }
  if (auto made = util::EnsureDir(util::ParentDir(plistPath_), 0755); !made) return made;
  if (auto written = util::AtomicWriteFile(plistPath_, renderPlist(), 0644); !written) return written;
  auto loaded = loadJob({"bootstrap", guiDomain(), plistPath_}, "加载 launchd 配置失败: %w");
  if (loaded) return {};
  // A loaded agent whose file was gone is kept by the new file: the user had
  // one and asked for one, and the words say so.
  undoEnable(*before, job->loaded);
  if (!job->loaded) {
    if (loadRefusal_ == LoadRefusal::kTeardown) {
      return util::Fail(util::Error::Because(loaded.error().message() + "；launchd 仍在结束原有任务，稍后再执行 relaydeck -enable-service",
                                             loaded.error()));
    }
    return loaded;
  }
  // The old job is gone with its frpc: say what is left and the way back.
  const std::string stopped = job->pid != 0 ? "，frpc 已停止" : "";
  const std::string file = before->text ? "原有的自启配置已保留" : "新的自启配置已保留";
  std::string kept;
  if (loadRefusal_ == LoadRefusal::kNoLogin) {
    kept = file + "，该用户下次登录这台 Mac 时由 launchd 加载";
  } else if (loadRefusal_ == LoadRefusal::kTeardown) {
    kept = "launchd 仍在结束原有任务；" + file + "，稍后执行 relaydeck -start 即可加载";
  } else {
    kept = file + "，问题解决后执行 relaydeck -start 重新加载";
  }
  return util::Fail(util::Error::Because(loaded.error().message() + "；原有的自启服务已卸载" + stopped + "；" + kept,
                                         loaded.error()));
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
  // Nothing can be loaded until the user logs in, and nothing else may run
  // frpc meanwhile: launchd would start a second one at the login.
  if (job->noLogin) return util::Fail(NoLoginRefusal(true));
  // Stop booted the job out; loading it has launchd start frpc (RunAtLoad).
  if (!job->loaded) {
    if (auto session = requireSession(); !session) {
      if (session.error().Is(ErrNoLogin())) return util::Fail(NoLoginRefusal(true));
      return session;
    }
    return loadJob({"bootstrap", guiDomain(), plistPath_}, "加载 launchd 配置失败: %w");
  }
  // Without -k: a running frpc is left as it is.
  auto ran = launchctl({"kickstart", serviceTarget()});
  if (!ran) return util::Fail(wrapped("launchctl kickstart 失败: %w", ran.error()));
  if (ran->exit.Success()) return {};
  if (noGraphicalLogin(*ran)) return util::Fail(NoLoginRefusal(true));
  util::Error error = wrapped("launchctl kickstart 失败: %w", launchctlFailure(*ran));
  // launchd keeps a disabled job loaded and refuses to start it.
  if (auto off = SwitchedOff(); off && *off) return util::Fail(util::Error::Wrap("%w；" + switchedOffAdvice(), error));
  return util::Fail(error);
}

util::Status launchdManager::Stop() {
  auto job = Status();
  if (!job) return util::Fail(job.error());
  if (!job->loaded) return {};
  // `launchctl kill` would only have launchd start the KeepAlive job again;
  // a bootout ends it for now, and without disable it loads again at next login.
  return unloadLoaded("卸载 launchd 任务失败: %w");
}

std::vector<DomainJob> HomebrewFrpcJobs() {
  const std::string uid = std::to_string(::getuid());
  std::vector<DomainJob> found;
  // brew at the Mac loads into gui/UID, brew over SSH into user/UID, sudo
  // brew into system; any print that fails finds nothing there, as brew's
  // own status reads it.
  for (const std::string& domain : {"gui/" + uid, "user/" + uid, std::string("system")}) {
    auto printed = launchctl({"print", domain + "/" + std::string(kHomebrewFrpcLabel)});
    if (!printed || !printed->exit.Success()) continue;
    found.push_back({domain, ParsePrinted(printed->output)});
  }
  return found;
}

}  // namespace relaydeck::autostart
