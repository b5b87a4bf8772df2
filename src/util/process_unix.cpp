#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::util {

namespace {

constexpr std::chrono::milliseconds kPollInterval{200};
constexpr std::chrono::milliseconds kChildPollInterval{5};
// Linux derives start times from a boot time in whole seconds that drifts by
// about one; the record is written after the start, never before it.
constexpr std::chrono::seconds kRecordMargin{2};
// The longest name either system keeps whole (Linux 15 bytes, a Mac 16).
constexpr std::size_t kShortestNameLimit = 15;

// Zero and negative ids address process groups; larger ones name nothing.
bool isSingleProcess(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

Status sendSignal(std::int64_t pid, int sig) {
  if (!isSingleProcess(pid)) return Fail("无效的 PID 值: " + unicode::Quote(std::to_string(pid)));
  if (kill(static_cast<pid_t>(pid), sig) != 0) return FailErrno(errno);
  return {};
}

}  // namespace

bool ProcessExists(std::int64_t pid) {
  if (!isSingleProcess(pid)) return false;
  // An exited child of ours answers the probe until it is collected; a
  // running one is left alone (WNOHANG).
  int status = 0;
  if (waitpid(static_cast<pid_t>(pid), &status, WNOHANG) == pid) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // Someone else's exited child answers too, until its parent collects it.
  return !ProcessIsZombie(pid);
}

bool WaitProcessExit(std::int64_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!ProcessExists(pid)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return !ProcessExists(pid);
}

std::optional<ExitStatus> WaitChildExit(std::int64_t pid, std::chrono::milliseconds timeout) {
  if (!isSingleProcess(pid)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(static_cast<pid_t>(pid), &status, WNOHANG);
    if (ended == pid) return ExitStatus::FromWaitStatus(status);
    // Not our child (any more): nothing to watch.
    if (ended < 0 && errno != EINTR) return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kChildPollInterval, deadline - now));
  }
}

Result<bool> PathLookupFailure(std::int64_t pid, int errnum, const char* call) {
  if (errnum == ESRCH && !ProcessExists(pid)) return false;
  return FailErrno(errnum, call, std::to_string(pid));
}

Result<bool> ProcessIsRecorded(std::int64_t pid, const std::string& path,
                               std::chrono::system_clock::time_point recordedAt) {
  auto runs = ProcessRunsExecutable(pid, path);
  // Only a file with no name left (either one), or a live process whose file
  // cannot be looked up, leaves the comparison open.
  if (runs || !(IsNotExist(runs.error()) || runs.error().errnum() == ESRCH)) return runs;
  auto start = ProcessStartOf(pid);
  // Ended meanwhile: nothing left that could be ours.
  if (!start) return start.error().errnum() == ESRCH ? Result<bool>(false) : Fail(runs.error());
  const std::string_view file = std::string_view(path).substr(path.rfind('/') + 1);
  const bool named = start->name == file ||
                     (start->name.size() >= kShortestNameLimit && file.starts_with(start->name));
  return named && start->at <= recordedAt + kRecordMargin;
}

Status KillProcess(std::int64_t pid) { return sendSignal(pid, SIGTERM); }

Status ForceKillProcess(std::int64_t pid) { return sendSignal(pid, SIGKILL); }

}  // namespace relaydeck::util
