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

constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kKillTimeout = std::chrono::seconds(2);
constexpr auto kCloseLook = std::chrono::milliseconds(100);
constexpr auto kCloseLookStep = std::chrono::milliseconds(10);

// Only existence matters here; whether it can be executed shows at the launch.
util::Status requireFile(const std::string& path, std::string_view missingMessage) {
  auto exists = util::Exists(path);
  if (!exists) return util::Fail(exists.error());
  if (!*exists) return util::Fail(std::string(missingMessage));
  return {};
}

// How long a stop waits for frpc after signal 15. A testbed build takes the
// wait from its variable when set, so that a test can make it long enough
// that a stop which sat it out can never pass for one that did not.
std::chrono::milliseconds stopTimeout() {
#if defined(RELAYDECK_TESTBED_STOP_WAIT_VARIABLE)
  if (const char* text = std::getenv(RELAYDECK_TESTBED_STOP_WAIT_VARIABLE)) {
    long long ms = 0;
    const std::string_view value(text);
    if (std::from_chars(value.data(), value.data() + value.size(), ms).ec == std::errc() && ms > 0) {
      return std::chrono::milliseconds(ms);
    }
  }
#endif
  return kStopTimeout;
}

// frpc normally ends within milliseconds of a signal: look closely at first,
// so such a stop returns at once, then probe every 200 ms up to the deadline.
bool waitForExit(std::int64_t pid, std::chrono::milliseconds timeout) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  auto pause = milliseconds(1);
  while (steady_clock::now() - start < std::min<milliseconds>(kCloseLook, timeout)) {
    if (!util::ProcessExists(pid)) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kCloseLookStep);
  }
  return util::WaitProcessExit(pid, duration_cast<milliseconds>(start + timeout - steady_clock::now()));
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

// Why the recorded process could not be told apart is part of the text only:
// a missing frpc behind it must not read as a missing PID file to Restart.
util::Error internal::Unverified(const Record& record) {
  return util::Error("无法确认 PID 文件中的进程 " + std::to_string(record.pid) +
                     " 是本目录的 frpc（未发送信号，PID 文件保留）: " + (record.problem ? record.problem->message() : ""));
}

std::vector<std::int64_t> internal::StrayFrpcs(const util::Environment& env, const Facts& facts) {
  std::vector<std::int64_t> strays;
  auto found = util::ProcessesRunning(env.BinaryPath);
  // Processes that cannot be listed hide no frpc that could be shown.
  if (!found) return strays;
  // Another relaydeck's `frpc verify` or `frpc status` is no frpc of its own.
  // Told apart after the tasks those forked are (a sanitizer's helper as one
  // exits runs frpc's file too): their parent must still be in the list.
  const auto self = util::OwnExecutable();
  for (const std::int64_t pid : IndependentFrpcs(*found, ::getpid())) {
    if (pid == facts.record.pid || (facts.job && pid == facts.job->pid)) continue;
    const auto process = std::find_if(found->begin(), found->end(), [&](const util::ProcessOfFile& p) { return p.pid == pid; });
    if (self && util::ProcessRunsExecutable(process->parent, *self).value_or(false)) continue;
    strays.push_back(pid);
  }
  return strays;
}

namespace {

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


std::string pidList(const std::vector<std::int64_t>& pids, std::string_view prefix, std::string_view separator) {
  std::string text;
  for (const std::int64_t pid : pids) text += (text.empty() ? "" : std::string(separator)) + std::string(prefix) + std::to_string(pid);
  return text;
}

}  // namespace

const util::Error& ErrNotRunning() {
  static const util::Error kError("frpc process not running");
  return kError;
}

const util::Error& ErrNotSpawned() {
  static const util::Error kError("launchd 尚未启动 frpc");
  return kError;
}

std::vector<std::int64_t> IndependentFrpcs(const std::vector<util::ProcessOfFile>& found, std::int64_t self) {
  std::vector<std::int64_t> independent;
  for (const util::ProcessOfFile& process : found) {
    if (process.parent == self) continue;
    const bool forkedByAnother = std::any_of(found.begin(), found.end(), [&](const util::ProcessOfFile& other) {
      return other.pid == process.parent;
    });
    if (!forkedByAnother) independent.push_back(process.pid);
  }
  return independent;
}

std::string DescribeForeignAgent(const autostart::Agent& agent) {
  if (agent.program.empty()) return "自启服务不属于本目录（无法读出它运行的程序）";
  return "自启服务属于另一个目录：" + util::unicode::Escape(agent.program);
}

std::string DescribeStrays(const std::vector<std::int64_t>& strays, bool alone) {
  const std::string pids = pidList(strays, "pid=", "、");
  std::string text = alone ? "frpc 正在运行 (" + pids + ")，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）"
                           : "另有本目录的 frpc 在运行 (" + pids + ")，不是由 relaydeck 启动的";
  return text + "\nrelaydeck 不会停止或重启它：请自行结束它（kill " + pidList(strays, "", " ") + "），再执行 relaydeck -start";
}

Running RunningOf(const Facts& facts) {
  // Our background frpc runs whatever launchd says of the agent beside it.
  if (facts.record.kind == Kind::kOurs) return Running::kYes;
  if (facts.mode == ModeService) {
    if (!facts.job) return Running::kUnknown;
    return facts.job->loaded && facts.job->pid != 0 ? Running::kYes : Running::kNo;
  }
  if (facts.record.kind == Kind::kUnverified || facts.record.kind == Kind::kInvalid) return Running::kUnknown;
  return Running::kNo;
}

std::optional<std::int64_t> OurRunningPid(const Facts& facts) {
  if (RunningOf(facts) != Running::kYes || facts.agentElsewhere) return std::nullopt;
  return RunningPid(facts);
}

std::optional<std::int64_t> RunningPid(const Facts& facts) {
  if (facts.record.kind == Kind::kOurs) return facts.record.pid;
  if (facts.job && facts.job->pid != 0) return facts.job->pid;
  return std::nullopt;
}

Runner::Runner(util::Environment env, std::unique_ptr<autostart::Manager> autostart)
    : env_(std::move(env)), auto_(std::move(autostart)) {}

Runner New(util::Environment env) {
  auto manager = autostart::NewManager(env);
  return Runner(std::move(env), std::move(manager));
}

util::Result<Facts> Runner::gather(bool withJob) {
  Facts facts;
  if (auto_) {
    // An agent that cannot be looked at may run frpc: no mode can be decided.
    auto agent = auto_->InstalledAgent();
    if (!agent) return util::Fail(agent.error());
    if (agent->installed) {
      if (agent->ours) {
        facts.mode = Mode(ModeService);
        facts.agentDirectory = agent->workingDirectory;
        facts.agentElsewhere = agent->workingDirectory && !util::SameFile(*agent->workingDirectory, env_.BaseDir);
      } else {
        facts.foreignAgent = *agent;
      }
    }
    facts.job = std::move(agent->job);
  }
  facts.record = ReadRecord(env_);
  facts.deployed = frpc::ReadDeployedSettings(env_);
  // Another directory's job is none of ours; a service-mode look asks
  // launchd for it, and any keeps what InstalledAgent already said of it.
  if (facts.mode != ModeService) facts.job.reset();
  if (!withJob || facts.mode != ModeService) return facts;
  if (!facts.job) {
    auto job = auto_->Status();
    if (!job) return util::Fail(job.error());
    facts.job = std::move(*job);
  }
  // launchd keeps a disabled job loaded on recent macOS: one that does not
  // run may be switched off too.
  if (!facts.job->noLogin && (!facts.job->loaded || facts.job->pid == 0)) {
    auto off = auto_->SwitchedOff();
    if (!off) return util::Fail(off.error());
    facts.switchedOff = *off;
  }
  return facts;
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

util::Result<Mode> Runner::Stop(std::optional<util::Error>* recordKept) { return stop(recordKept, nullptr, false); }

util::Result<Mode> Runner::stop(std::optional<util::Error>* recordKept, bool* stoppedOne, bool restarting) {
  util::SignalHold hold;
  // Held to the end: a start in between must not have its record removed here.
  RecordLock lock = RecordLock::TakeIfPossible(env_.PIDFilePath);
  auto facts = gather(false);
  if (!facts) return util::Fail(facts.error());
  if (restarting) {
    // Nothing is stopped for a start that cannot be made.
    if (facts->mode == ModeService && facts->job && facts->job->noLogin) {
      return util::Fail(autostart::NoLoginRefusal(true));
    }
    // Beside a loaded agent whose job launchd did not describe, its frpc cannot be told from one started by hand.
    if (facts->mode == ModeProcess || facts->job) facts->strays = internal::StrayFrpcs(env_, *facts);
    if (!facts->strays.empty()) return util::Fail(DescribeStrays(facts->strays, !RunningPid(*facts)));
    // The way back, should the new frpc not come up: what the one stopped here ran.
    (void)frpc::KeepLastGood(env_, OurRunningPid(*facts));
  }
  if (facts->record.kind == Kind::kStale) {
    if (auto kept = RemovePIDFile(env_.PIDFilePath); kept && recordKept) *recordKept = std::move(kept);
  }
  // Only a job with a process stops an frpc (one launchd cannot be asked
  // about may run one); an agent switched off or unloaded runs none.
  if (stoppedOne) {
    *stoppedOne = facts->record.kind == Kind::kOurs;
    if (facts->mode == ModeService && !*stoppedOne) {
      auto job = auto_->Status();
      *stoppedOne = !job || (job->loaded && job->pid != 0);
    }
  }
  if (facts->mode == ModeService) {
    if (auto stopped = auto_->Stop(); !stopped) return util::Fail(stopped.error());
  }
  // Stopping an frpc that is not running is success.
  if (auto stopped = stopProcess(*facts, recordKept); !stopped && !stopped.error().Is(ErrNotRunning())) {
    return util::Fail(stopped.error());
  }
  return facts->mode;
}

Restarted Runner::Restart() {
  // Never stopped without the start that follows.
  util::SignalHold hold;
  // A configuration that frpc refuses must not cost the frpc that runs now.
  if (ensureBinaryAndConfig()) {
    if (auto accepted = checkConfiguration(); !accepted) return {false, util::Fail(accepted.error())};
  }
  bool stoppedOne = false;
  auto stopped = stop(nullptr, &stoppedOne, true);
  if (!stopped && !util::IsNotExist(stopped.error()) && !stopped.error().Is(ErrNotRunning())) {
    return {false, util::Fail(stopped.error())};
  }
  Restarted restarted{stoppedOne, Start()};
  if (restarted.launched && restarted.launched->verdict && restarted.launched->verdict->Up()) {
    (void)frpc::KeepLastGood(env_, std::nullopt);
  }
  return restarted;
}

util::Result<Facts> Runner::InspectAndTidy(bool withStrays) {
  RecordLock lock = RecordLock::TakeIfPossible(env_.PIDFilePath);
  auto facts = gather(true);
  if (!facts) return util::Fail(facts.error());
  // Under the lock: a start's frpc is recorded before anyone looks.
  if (withStrays) facts->strays = internal::StrayFrpcs(env_, *facts);
  facts->startWaiting = StartWaiting::Held(env_.PIDFilePath);
  Record& record = facts->record;
  // Only a removal that happened may be reported as a clean-up.
  if (record.kind == Kind::kStale) record.problem = RemovePIDFile(env_.PIDFilePath);
  if (record.kind == Kind::kUnverified) return util::Fail(internal::Unverified(record));
  // Beside a loaded agent a PID file that names nothing is no frpc to report.
  if (record.kind == Kind::kInvalid && facts->mode == ModeProcess) return util::Fail(*record.problem);
  return facts;
}

util::Result<Facts> Runner::Inspect() {
  RecordLock lock = RecordLock::TakeIfPossible(env_.PIDFilePath);
  auto facts = gather(true);
  if (facts) facts->strays = internal::StrayFrpcs(env_, *facts);
  return facts;
}

util::Result<Launched> Runner::EnableService() {
  // The background frpc is never stopped without the agent's taking over or
  // it running again: the caller holds the ending signals (see runner.h).
  if (!auto_) return util::Fail("不支持的自启平台");
  if (auto found = ensureBinaryAndConfig(); !found) return util::Fail(found.error());
  // Everything that can refuse the agent does so before anything changes:
  // a configuration frpc refuses would have launchd restart it for ever.
  if (auto accepted = checkConfiguration(); !accepted) return util::Fail(accepted.error());
  if (auto carried = auto_->CheckEnable(); !carried) return util::Fail(carried.error());
  auto agent = auto_->InstalledAgent();
  if (!agent) return util::Fail(agent.error());
  if (agent->installed && !agent->ours) {
    return util::Fail(DescribeForeignAgent(*agent) + "；如要改由本目录自启，请先执行 -disable-service");
  }
  // A lock that cannot be had here cannot be held by a start either.
  RecordLock lock = RecordLock::TakeIfPossible(env_.PIDFilePath);
  auto job = auto_->Status();
  if (!job) return util::Fail(job.error());
  const Record record = ReadRecord(env_);
  if (record.kind == Kind::kUnverified) return util::Fail(internal::Unverified(record));
  Facts found;
  found.record = record;
  found.job = std::move(*job);
  found.strays = internal::StrayFrpcs(env_, found);
  if (!found.strays.empty()) return util::Fail(DescribeStrays(found.strays, !RunningPid(found)));

  // One frpc per directory: the agent's replaces the background one.
  const bool handedOver = record.kind == Kind::kOurs;
  // What it runs on, kept before this enable records its own start: a
  // failed enable brings it back as it ran.
  std::optional<std::string> ranOn;
  if (handedOver) {
    if (const frpc::RunningConfig ran = frpc::RunningConfigOf(env_, record.pid); ran.deployedIsNewer && ran.known) {
      if (auto text = util::ReadFile(ran.path)) ranOn = std::move(*text);
    }
    if (auto stopped = stopRecorded(record.pid); !stopped) return util::Fail(stopped.error());
  }
  const bool agentWasThere = agent->installed;
  internal::KeepFilesPrivate(env_);
  std::vector<frpc::LogFollower> logs = followLogs();
  (void)frpc::RecordLaunch(env_);
  auto enabled = auto_->Enable();
  // Watched as a start is: an agent whose frpc ends is no autostart.
  if (enabled) {
    enabled = watchService(std::move(logs), 0);
    // One launchd has yet to start stays: it runs frpc, alone, once launchd does.
    if (!enabled && enabled.error().Is(ErrNotSpawned())) return util::Fail(enabled.error());
    // The agent goes again, unless it was there before this enable: then it
    // stays, unloaded. What cannot be undone shows in the next status.
    if (!enabled) (void)(agentWasThere ? auto_->Stop() : auto_->Disable());
  }
  if (enabled) {
    launch_.mode = Mode(ModeService);
    return launch_;
  }
  if (!handedOver) return util::Fail(enabled.error());
  // A failed enable leaves frpc running as it found it, on what it ran.
  if (auto restarted = restartAsItRan(ranOn); !restarted) {
    return util::Fail(enabled.error().message() + "；后台 frpc 已停止，重新启动失败: " + restarted.error().message());
  }
  const std::string pid = std::to_string(ReadRecord(env_).pid);
  return util::Fail(util::Error::Wrap(
      "%w；之前运行的后台 frpc 已" + std::string(ranOn ? "按它原来的配置" : "") + "重新启动 (pid=" + pid + ")", enabled.error()));
}

// The background frpc again, on the text it ran when that is not the
// deployed file's: from the copy of its start, rewritten, so that the copy
// speaks for this start.
util::Status Runner::restartAsItRan(const std::optional<std::string>& ranOn) {
  if (!ranOn) return startProcess();
  util::Environment previous = env_;
  previous.ConfigPath = frpc::LaunchRecordPath(env_);
  if (auto kept = util::AtomicWriteFile(previous.ConfigPath, *ranOn, 0600); !kept) return kept;
  return startProcess(previous);
}

util::Result<Runner::Disabled> Runner::DisableService() {
  if (!auto_) return util::Fail("不支持的自启平台");
  auto agent = auto_->InstalledAgent();
  if (!agent) return util::Fail(agent.error());
  Disabled done;
  if (!agent->installed) return done;
  if (!agent->ours) {
    // Only an agent whose frpc is gone with its directory is anybody's to remove.
    auto present = agent->program.empty() ? util::Result<bool>(true) : util::Exists(agent->program);
    if (!present || *present) {
      return util::Fail(DescribeForeignAgent(*agent) + "；如要卸载，请在该目录中执行 -disable-service");
    }
    done.formerOwner = agent->program;
  }
  const bool running = agent->job && agent->job->loaded && agent->job->pid != 0;
  if (auto disabled = auto_->Disable(); !disabled) return util::Fail(disabled.error());
  done.removed = true;
  done.stoppedFrpc = running;
  done.noLogin = agent->job && agent->job->noLogin;
  return done;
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
  return frpc::WatchStart(std::move(logs), launch_.expectation, options);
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

util::Status Runner::stopProcess(const Facts& facts, std::optional<util::Error>* recordKept) {
  switch (facts.record.kind) {
    case Kind::kOurs: return stopRecorded(facts.record.pid, recordKept);
    case Kind::kUnverified: return util::Fail(internal::Unverified(facts.record));
    case Kind::kInvalid:
      // Beside a loaded agent a PID file that names nothing is no frpc to stop.
      if (facts.mode == ModeProcess) return util::Fail(*facts.record.problem);
      return util::Fail(ErrNotRunning());
    default: return util::Fail(ErrNotRunning());
  }
}

// Ends our frpc: signal 15, then signal 9 after 5 s if it is still provably ours.
util::Status Runner::stopRecorded(std::int64_t pid, std::optional<util::Error>* recordKept) {
  // ESRCH: it ended on its own since it was identified.
  if (auto sent = util::KillProcess(pid); !sent && sent.error().errnum() != ESRCH) {
    return util::Fail(util::Error::Wrap("发送终止信号失败: %w", sent.error()));
  }
  if (!waitForExit(pid, stopTimeout())) {
    // Its id may name another process by now: identified again right before signal 9.
    auto ours = IsRecordedFrpc(pid, env_);
    if (!ours) {
      return util::Fail("进程 " + std::to_string(pid) +
                        " 在终止信号后仍未退出，且已无法确认它是本目录的 frpc，未发送强制终止信号（PID 文件保留）: " +
                        ours.error().message());
    }
    if (*ours) {
      if (auto killed = util::ForceKillProcess(pid); !killed && killed.error().errnum() != ESRCH) {
        return util::Fail(util::Error::Wrap("强制终止进程失败: %w", killed.error()));
      }
      if (!waitForExit(pid, kKillTimeout)) {
        return util::Fail("强制终止后 frpc 仍未退出 (pid=" + std::to_string(pid) + ")");
      }
    }
  }
  auto kept = RemovePIDFile(env_.PIDFilePath);
  if (!kept) return {};
  // frpc is stopped: a caller that can say so with the kept record succeeds.
  if (recordKept) {
    *recordKept = std::move(kept);
    return {};
  }
  return util::Fail(util::Error::Wrap("删除 PID 文件失败: %w", *kept));
}

}  // namespace relaydeck::runner
