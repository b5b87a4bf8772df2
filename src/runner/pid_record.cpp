// The PID file and its lock: reading what the file names, telling whether
// that process is our frpc, removing the file, holding the lock.

#include "runner/pid_record.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "frpc/launch_record.h"
#include "runner/other_frpcs.h"
#include "util/process.h"
#include "util/process_list.h"

namespace relaydeck::runner {

namespace {

// When the PID file was last written, rounded up to the second; the epoch
// when that cannot be told, which no running process predates.
std::chrono::system_clock::time_point recordedAt(const std::string& pidFilePath) {
  struct stat st{};
  if (::stat(pidFilePath.c_str(), &st) != 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime + 1));
}

std::string lockPath(const std::string& pidFilePath) { return pidFilePath + ".lock"; }
std::string waitingPath(const std::string& pidFilePath) { return pidFilePath + ".waiting"; }

// Waits for the exclusive lock on an open lock file.
util::Status lockExclusively(const util::UniqueFd& fd, const std::string& path) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return util::FailErrno(errno, "flock", path);
  }
  return {};
}

// Our frpc whose files were deleted under it (the directory removed, perhaps
// made again): it runs this directory's executable, now deleted, and was
// started on this directory's configuration or the copy of its start. Both
// are the proof; the name alone is none.
std::optional<std::int64_t> frpcOfDeletedFiles(const util::Environment& env) {
  const std::string_view binary = env.BinaryPath;
  auto listed = util::ProcessesNamed(binary.substr(binary.rfind('/') + 1));
  if (!listed) return std::nullopt;
  const std::string started = frpc::LaunchRecordPath(env);
  for (const util::ProcessInfo& process : *listed) {
    if (!util::RunsDeletedExecutable(process, env.BinaryPath)) continue;
    const std::string config = ConfigArgument(process.arguments);
    if (config == env.ConfigPath || config == started) return process.pid;
  }
  return std::nullopt;
}

}  // namespace

Record ReadRecord(const util::Environment& env) {
  using Kind = Record::Kind;
  auto pid = util::ReadPID(env.PIDFilePath);
  if (!pid) {
    if (util::IsNotExist(pid.error())) {
      if (const auto deleted = frpcOfDeletedFiles(env)) return {Kind::kOurs, *deleted, std::nullopt, true};
      return {};
    }
    // A file of any kind is renamed over; a directory is not.
    struct stat st{};
    const bool directory = ::lstat(env.PIDFilePath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return {Kind::kInvalid, 0, pid.error(), false, directory};
  }
  Record record{Kind::kStale, *pid, std::nullopt};
  if (util::ProcessExists(*pid)) {
    // A process we cannot look into: no positive identity.
    auto ours = IsRecordedFrpc(*pid, env);
    if (!ours) return {Kind::kUnverified, *pid, ours.error()};
    if (*ours) record.kind = Kind::kOurs;
  }
  return record;
}

util::Result<bool> IsRecordedFrpc(std::int64_t pid, const util::Environment& env) {
  return util::ProcessIsRecorded(pid, env.BinaryPath, recordedAt(env.PIDFilePath));
}

std::optional<util::Error> RemovePIDFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return std::nullopt;
  return util::Error::FromErrno(errno, "remove", path);
}

util::Result<RecordLock> RecordLock::Take(const std::string& pidFilePath) {
  const std::string path = lockPath(pidFilePath);
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return util::FailErrno(errno, "open", path);
  if (auto locked = lockExclusively(fd, path); !locked) return util::Fail(locked.error());
  return RecordLock(std::move(fd));
}

RecordLock RecordLock::TakeIfPossible(const std::string& pidFilePath) {
  if (auto lock = Take(pidFilePath)) return std::move(*lock);
  // A lock file that exists but cannot be written to is still locked for reading.
  const std::string path = lockPath(pidFilePath);
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd || !lockExclusively(fd, path)) return RecordLock(util::UniqueFd());
  return RecordLock(std::move(fd));
}

StartWaiting StartWaiting::Hold(const std::string& pidFilePath) {
  util::UniqueFd fd(::open(waitingPath(pidFilePath).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  // Held by another waiting start already, it says the same.
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.Reset();
  return StartWaiting(std::move(fd));
}

bool StartWaiting::Held(const std::string& pidFilePath) {
  util::UniqueFd fd(::open(waitingPath(pidFilePath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace relaydeck::runner
