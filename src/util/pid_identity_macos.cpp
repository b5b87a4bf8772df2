#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"
#include "util/process_ids_macos.h"

namespace relaydeck::util {

namespace {

bool isSingleProcess(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

// The kernel's record of a process, zombies and other users' processes
// included; ESRCH when there is none.
Result<kinfo_proc> processRecord(std::int64_t pid) {
  if (!isSingleProcess(pid)) return FailErrno(ESRCH, "sysctl", std::to_string(pid));
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  kinfo_proc info{};
  size_t size = sizeof info;
  if (sysctl(name, 4, &info, &size, nullptr, 0) != 0) return FailErrno(errno, "sysctl", std::to_string(pid));
  // No such process: success with nothing written.
  if (size == 0) return FailErrno(ESRCH, "sysctl", std::to_string(pid));
  return info;
}

// The effective user of pid (pbi_uid); nothing once it is gone. Listing
// and proc_pidpath see every user's processes: the owner is asked apart.
std::optional<uid_t> ownerOf(pid_t pid) {
  proc_bsdinfo info{};
  if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &info, sizeof info) != static_cast<int>(sizeof info)) return std::nullopt;
  return info.pbi_uid;
}

}  // namespace

Result<bool> ProcessRunsExecutable(std::int64_t pid, const std::string& path) {
  if (!isSingleProcess(pid)) return false;
  struct stat wanted{};
  if (stat(path.c_str(), &wanted) != 0) return FailErrno(errno, "stat", path);

  // A case-insensitive volume and firmlinks give one file many spellings:
  // the file itself is compared, not the text.
  char running[PROC_PIDPATHINFO_MAXSIZE];
  if (proc_pidpath(static_cast<int>(pid), running, sizeof running) <= 0) {
    // ESRCH also from a live process that is exiting: only a gone one is not
    // ours. ENOENT: the file it runs has been deleted or replaced by a rename.
    return PathLookupFailure(pid, errno, "proc_pidpath");
  }
  struct stat st{};
  // Its file is gone from where the system names it: nothing left to compare.
  if (stat(running, &st) != 0) return FailErrno(errno, "stat", running);
  return st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino;
}

Result<std::string> OwnExecutable() {
  char path[PROC_PIDPATHINFO_MAXSIZE];
  if (proc_pidpath(getpid(), path, sizeof path) <= 0) return FailErrno(errno, "proc_pidpath", "self");
  return std::string(path);
}

Result<std::vector<pid_t>> AllProcessIds() {
  // With no buffer it answers how many there are; a few more may start meanwhile.
  const int count = proc_listallpids(nullptr, 0);
  if (count <= 0) return FailErrno(errno, "proc_listallpids");
  std::vector<pid_t> pids(static_cast<std::size_t>(count) + 64);
  const int listed = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  if (listed <= 0) return FailErrno(errno, "proc_listallpids");
  pids.resize(std::min(pids.size(), static_cast<std::size_t>(listed)));
  return pids;
}

Result<std::vector<ProcessOfFile>> ProcessesRunning(const std::string& path) {
  auto pids = AllProcessIds();
  if (!pids) return Fail(pids.error());
  std::vector<ProcessOfFile> found;
  for (const pid_t pid : *pids) {
    // Another user's process is never ours to name, nor to signal.
    if (ownerOf(pid) != geteuid()) continue;
    auto runs = ProcessRunsExecutable(pid, path);
    if (!runs || !*runs) continue;
    auto record = processRecord(pid);
    if (!record || record->kp_proc.p_stat == SZOMB) continue;
    found.push_back({pid, record->kp_eproc.e_ppid});
  }
  return found;
}

// proc_pidinfo's PROC_PIDTBSDINFO with argument 0 answers ESRCH for a
// zombie; the sysctl record shows it.
bool ProcessIsZombie(std::int64_t pid) {
  auto record = processRecord(pid);
  return record && record->kp_proc.p_stat == SZOMB;
}

Result<ProcessStart> ProcessStartOf(std::int64_t pid) {
  auto record = processRecord(pid);
  if (!record) return Fail(record.error());
  const extern_proc& proc = record->kp_proc;
  using namespace std::chrono;
  const auto at = system_clock::time_point(seconds(proc.p_starttime.tv_sec)) +
                  duration_cast<system_clock::duration>(microseconds(proc.p_starttime.tv_usec));
  return ProcessStart{std::string(proc.p_comm, strnlen(proc.p_comm, sizeof proc.p_comm)), at};
}

}  // namespace relaydeck::util
