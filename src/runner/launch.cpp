// Launching frpc, in the background or through launchd, and waiting for its verdict.
#include "runner/runner.h"
#include "runner/runner_internal.h"

#include "autostart/launchd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "frpc/launch_record.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "frpc/settings.h"
#include "util/cancel.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::runner {

namespace {

using Kind = Record::Kind;

// Only existence matters here; whether it can be executed shows at the launch.
util::Status requireFile(const std::string& path, std::string_view missingMessage) {
  auto exists = util::Exists(path);
  if (!exists) return util::Fail(exists.error());
  if (!*exists) return util::Fail(std::string(missingMessage));
  return {};
}

util::Error alreadyRunning(std::int64_t pid) {
  return util::Error("检测到 frpc 正在运行 (pid=" + std::to_string(pid) + ")");
}

// An end within this of the launch, before any login, is "at once".
constexpr auto kAtOnce = std::chrono::seconds(1);

// "0.3 秒": a time the way the wait shows it.
std::string secondsText(std::chrono::milliseconds time) {
  const auto tenths = time.count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " 秒";
}

// A start after which frpc was not running: when and how it ended, and what
// it said last. An end after the login, even within the settle time
// (frpc::kSettleTime, in frpc/watch.h), says how long frpc ran.
// other: launchd listed a second way it ended, without saying which came last.
util::Error exitedAfterStart(const std::optional<util::ExitStatus>& how, const frpc::StartVerdict& verdict,
                             const std::optional<util::ExitStatus>& other = std::nullopt) {
  const std::string lastLine = frpc::PrintableLine(util::unicode::TrimSpace(verdict.lastLine));
  const bool atOnce = !verdict.loggedIn && verdict.waited < kAtOnce;
  const std::string ended = !how ? "" : how->Text() + (other ? " 或 " + other->Text() + "（launchd 同时列出了这两项）" : "");
  std::string text = !how     ? "frpc 启动后没有在运行"
                     : atOnce ? "frpc 启动后立即退出（" + ended + "）"
                              : "frpc 启动后 " + secondsText(verdict.waited) + "退出（" + ended + "）";
  if (!lastLine.empty()) text += "，日志最后一行：" + lastLine;
  // On a Mac the kernel kills an executable whose code signature no longer
  // matches its bytes, most often a file overwritten in place; only a
  // SIGKILL known to be the end says so.
  if (how && how->signal == SIGKILL && !other) {
    text += "；frpc 一启动就被强制终止，可能是可执行文件已损坏或被原地覆盖，请执行 -update-binary 重新写入";
  }
  return util::Error(text);
}

// How often the job is looked up while launchd has not spawned its process.
constexpr auto kSpawnPoll = std::chrono::milliseconds(100);

// What launchd says of a job it was asked to start, looked at while frpc's
// verdict is awaited. launchd answers a load or a start before it spawns the
// program: a job listed without a process has not been spawned yet unless it
// has run since (its run count grew), which makes it a job that ended.
class SpawnWatch {
 public:
  SpawnWatch(autostart::Manager& manager, std::int64_t runsBefore) : manager_(manager), runsBefore_(runsBefore) {}

  // Whether frpc runs or may still be spawned; false once it has ended (or
  // launchd could not be asked: error()).
  bool Running() {
    if (pid_ != 0) return util::ProcessExists(pid_);
    const auto now = std::chrono::steady_clock::now();
    if (asked_ && now - *asked_ < kSpawnPoll) return true;
    asked_ = now;
    auto job = manager_.Status();
    if (!job) {
      error_ = job.error();
      return false;
    }
    if (job->pid != 0) {
      // launchd collects its job: the process id alone tells whether it still runs.
      pid_ = job->pid;
      return util::ProcessExists(pid_);
    }
    if (!job->loaded || (job->runs && *job->runs > runsBefore_)) {
      ended_ = std::move(*job);
      return false;
    }
    return true;
  }

  std::int64_t pid() const { return pid_; }
  // What launchd said of the job once it had ended without being seen to run.
  const std::optional<autostart::Job>& ended() const { return ended_; }
  const std::optional<util::Error>& error() const { return error_; }

 private:
  autostart::Manager& manager_;
  std::int64_t runsBefore_;
  std::int64_t pid_ = 0;
  std::optional<std::chrono::steady_clock::time_point> asked_;
  std::optional<autostart::Job> ended_;
  std::optional<util::Error> error_;
};

// A verdict that frpc's words did not decide: made at the bound, on a quiet
// log level or on the user's giving up.
bool undecided(const frpc::StartVerdict& verdict) {
  using Outcome = frpc::StartVerdict::Outcome;
  return !verdict.loggedIn && (verdict.outcome == Outcome::kTimedOut || verdict.outcome == Outcome::kUnconfirmed ||
                               verdict.outcome == Outcome::kInterrupted);
}

util::Error notSpawned(const frpc::StartVerdict& verdict) {
  const std::string how = verdict.outcome == frpc::StartVerdict::Outcome::kInterrupted
                              ? "等待被中断"
                              : "已等待 " + std::to_string(verdict.bound.count() / 1000) + " 秒";
  return util::Error::Wrap("%w（" + how + "）；自启服务已保留，launchd 启动 frpc 后可用 -status 查看", ErrNotSpawned());
}


}  // namespace

// The configuration holds the token, and frpc writes secrets into its log in
// some errors (a proxy address with its password): owner-only, both. frpc.log
// is made before launchd or frpc opens it, which would make it readable by
// all; a configuration or a log others can read already (frpc.log, or log.to's
// file) is made owner-only. Failing that is no reason to keep the tunnel down.
void internal::KeepFilesPrivate(const util::Environment& env) {
  (void)util::RestrictToOwner(env.ConfigPath);
  for (const frpc::LogLocation& log : frpc::FrpcLogs(env)) (void)util::RestrictToOwner(log.path);
  util::UniqueFd created(::open(env.LogFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
}

const util::Error& ErrNotSpawned() {
  static const util::Error kError("launchd 尚未启动 frpc");
  return kError;
}

util::Result<Launched> Runner::Start() {
  // Launched, recorded and watched whole: an unrecorded frpc could never be stopped.
  util::SignalHold hold;
  if (auto found = ensureBinaryAndConfig(); !found) return util::Fail(found.error());
  if (auto accepted = checkConfiguration(); !accepted) return util::Fail(accepted.error());
  // The lock lives beside the PID file, so the directory comes first.
  if (auto made = util::EnsureDir(env_.FrpcDir, 0755); !made) return util::Fail(made.error());
  auto lock = RecordLock::Take(env_.PIDFilePath);
  if (!lock) return util::Fail(lock.error());
  auto facts = gather(true);
  if (!facts) return util::Fail(facts.error());

  // An unreadable or invalid PID file, or one naming no frpc, is replaced by a
  // launch. A running frpc is refused alike in both modes: this run started nothing.
  if (facts->record.kind == Kind::kOurs) return util::Fail(alreadyRunning(facts->record.pid));
  if (facts->mode == ModeService && facts->job->pid != 0) return util::Fail(alreadyRunning(facts->job->pid));
  // Never a background frpc in the agent's stead: launchd starts the agent's at the login.
  if (facts->mode == ModeService && facts->job->noLogin) return util::Fail(autostart::NoLoginRefusal(true));
  if (facts->record.kind == Kind::kUnverified) return util::Fail(internal::Unverified(facts->record));
  // Refused before frpc is launched: an frpc whose record cannot be written is stopped again.
  if (facts->record.kind == Kind::kInvalid && facts->record.unreplaceable) {
    return util::Fail("PID 文件无效：" + facts->record.problem->message() + "；它是一个目录，启动无法替换它：请删除 " +
                      env_.PIDFilePath + "，再执行 relaydeck -start");
  }
  facts->strays = internal::StrayFrpcs(env_, *facts);
  if (!facts->strays.empty()) return util::Fail(DescribeStrays(facts->strays, true));
  // Before frpc is launched, never under a running one (refused just above, in
  // both modes); a log that cannot be rotated is no reason to keep the tunnel
  // down. Made private first, so the older generation keeps that mode.
  internal::KeepFilesPrivate(env_);
  (void)frpc::RotateLog(env_.LogFilePath, kLogRotateSize);
  // Held until frpc is launched and recorded; watch lets go of it for the verdict.
  startLock_ = std::move(*lock);
  util::Status started = facts->mode == ModeService ? startService(*facts->job) : startProcess();
  startLock_.reset();
  if (!started) return util::Fail(started.error());
  launch_.mode = facts->mode;
  return launch_;
}

void Runner::forgetLaunch(std::int64_t pid) {
  // The lock is still the launch's when the wait did not let go of it.
  std::optional<RecordLock> lock;
  if (waitedUnlocked_) lock = RecordLock::TakeIfPossible(env_.PIDFilePath);
  auto named = util::ReadPID(env_.PIDFilePath);
  // Left behind, it names no process: the next query removes it.
  if (named && *named == pid) (void)RemovePIDFile(env_.PIDFilePath);
}

util::Status Runner::ensureBinaryAndConfig() {
  if (auto runnable = frpc::RequireRunnable(env_.BinaryPath); !runnable) return runnable;
  return requireFile(env_.ConfigPath, frpc::kConfigMissing);
}

util::Status Runner::checkConfiguration() {
  if (!frpc::Installed(env_)) return {};
  auto accepted = frpc::Verify(env_.BinaryPath, env_.ConfigPath);
  // Only frpc's refusal stops a start; an frpc that cannot be asked shows its fault at the launch.
  if (!accepted && accepted.error().Is(frpc::ErrRefused())) return util::Fail(accepted.error());
  return {};
}

util::Status Runner::startProcess() { return startProcess(env_); }

// The caller holds the lock. frpc reads launchEnv's configuration, which is
// recorded as its start's unless it is that record itself.
util::Status Runner::startProcess(const util::Environment& launchEnv) {
  util::UniqueFd log(::open(env_.LogFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log) {
    return util::Fail(util::Error::Wrap("创建日志文件失败: %w", util::Error::FromErrno(errno, "open", env_.LogFilePath)));
  }
  std::vector<frpc::LogFollower> logs = followLogs(launchEnv);

  // What frpc is started with; a record that cannot be kept is removed, which is no reason to stay down.
  if (launchEnv.ConfigPath == env_.ConfigPath) (void)frpc::RecordLaunch(env_);
  // A session of its own: closing the terminal or a Ctrl-C must not end the tunnel.
  auto pid = util::StartDetached(env_.BinaryPath, {env_.BinaryPath, "-c", launchEnv.ConfigPath}, log.get());
  if (!pid) return util::Fail(util::Error::Wrap("启动 frpc 进程失败: %w", pid.error()));

  if (auto written = util::WritePID(env_.PIDFilePath, *pid); !written) {
    // Unrecorded, it could never be stopped; the outcome of the kill changes nothing here.
    (void)util::ForceKillProcess(*pid);
    return util::Fail(util::Error::Wrap("写入 PID 文件失败: %w", written.error()));
  }
  std::optional<util::ExitStatus> ended;
  const frpc::StartVerdict verdict = watch(std::move(logs), [&] {
    ended = util::WaitChildExit(*pid, std::chrono::milliseconds(0));
    return !ended;
  });
  if (!verdict.running) {
    forgetLaunch(*pid);
    return util::Fail(exitedAfterStart(ended, verdict));
  }
  launch_.verdict = verdict;
  return {};
}

std::vector<frpc::LogFollower> Runner::followLogs() { return followLogs(env_); }

std::vector<frpc::LogFollower> Runner::followLogs(const util::Environment& launchEnv) {
  std::vector<frpc::LogFollower> logs = frpc::FollowFrpcLogs(launchEnv);
  std::optional<frpc::Settings> settings;
  if (auto read = frpc::ReadDeployedSettings(launchEnv)) settings = std::move(*read);
  launch_ = Launched{launch_.mode, frpc::ExpectationOf(settings), std::nullopt};
  // Where this start's lines begin in the log that tells of the connection:
  // its lines are found from here, whatever else writes there.
  const frpc::LogLocation log = frpc::FrpcLogs(launchEnv).back();
  struct stat st{};
  const bool exists = ::stat(log.path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // Nothing frpc logs there can be read back: no login to wait for.
    launch_.expectation.loginLogged = false;
    launch_.expectation.logNotFile = util::unicode::Escape(log.path);
  }
  mark_ = frpc::StartMark{std::chrono::system_clock::now(), log.path,
                          exists && S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0, {}};
  (void)frpc::RecordStartMark(env_, mark_);
  return logs;
}

frpc::StartVerdict Runner::watch(std::vector<frpc::LogFollower> logs, std::function<bool()> running) {
  // frpc is launched and recorded: a start waits for the verdict unlocked,
  // marked as waiting first, so that whoever takes the lock next can tell.
  std::optional<StartWaiting> waitingMark;
  if (startLock_) {
    waitingMark = StartWaiting::Hold(env_.PIDFilePath);
    startLock_.reset();
    waitedUnlocked_ = true;
  }
  frpc::WatchOptions options;
  options.running = std::move(running);
  // A Ctrl-C is held until the outcome is said: it ends the wait, not frpc.
  options.giveUp = util::EndingSignalPending;
  if (waiting_) {
    options.waiting = [this](std::chrono::milliseconds waited) { waiting_(launch_.expectation.server, waited); };
  }
  frpc::StartVerdict verdict = frpc::WatchStart(std::move(logs), launch_.expectation, options);
  // The run id tells this frpc's lines from another's in a log both write to.
  if (!verdict.runId.empty()) {
    mark_.runId = verdict.runId;
    (void)frpc::RecordStartMark(env_, mark_);
  }
  return verdict;
}

// The caller holds the lock; before is what launchd said of the job.
util::Status Runner::startService(const autostart::Job& before) {
  std::vector<frpc::LogFollower> logs = followLogs();
  (void)frpc::RecordLaunch(env_);
  if (auto started = auto_->Start(); !started) return started;
  if (before.pid != 0) return {};
  // A loaded job is kickstarted and counts on from its runs; one bootstrapped now is new.
  return watchService(std::move(logs), before.loaded ? before.runs.value_or(0) : 0);
}

// frpc's verdict on launchd's start, read from logs, once launchd has
// spawned it within the verdict's bound; when it ended, how, and its last words.
util::Status Runner::watchService(std::vector<frpc::LogFollower> logs, std::int64_t runsBefore) {
  SpawnWatch spawn(*auto_, runsBefore);
  frpc::StartVerdict verdict = watch(std::move(logs), [&spawn] { return spawn.Running(); });
  if (spawn.error()) return util::Fail(*spawn.error());
  if (verdict.running && spawn.pid() == 0 && undecided(verdict)) return util::Fail(notSpawned(verdict));
  if (verdict.running) {
    launch_.verdict = std::move(verdict);
    return {};
  }
  util::Result<autostart::Job> job = spawn.ended() ? util::Result<autostart::Job>(*spawn.ended()) : auto_->Status();
  if (!job) return util::Fail(job.error());
  std::optional<util::ExitStatus> how, other;
  if (job->lastExitStatus) how = util::ExitStatus::FromWaitStatus(*job->lastExitStatus);
  if (job->otherExitStatus) other = util::ExitStatus::FromWaitStatus(*job->otherExitStatus);
  return util::Fail(exitedAfterStart(how, verdict, other));
}

}  // namespace relaydeck::runner
