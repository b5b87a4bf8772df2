// Stopping frpc, and the restart that stops it only for a start that follows.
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

const util::Error& ErrNotRunning() {
  static const util::Error kError("frpc process not running");
  return kError;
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
