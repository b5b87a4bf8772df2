#include <libproc.h>
#include <sys/proc.h>
#include <sys/proc_info.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string>

#include "util/process.h"

namespace relaydeck::util {

namespace {

bool isSingleProcess(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

}  // namespace

Result<bool> ProcessRunsExecutable(std::int64_t pid, const std::string& path) {
  if (!isSingleProcess(pid)) return false;
  struct stat wanted{};
  if (stat(path.c_str(), &wanted) != 0) return FailErrno(errno, "stat", path);

  // A case-insensitive volume and firmlinks give one file many spellings:
  // the file itself is compared, not the text.
  char running[PROC_PIDPATHINFO_MAXSIZE];
  if (proc_pidpath(static_cast<int>(pid), running, sizeof running) <= 0) {
    if (errno == ESRCH) return false;
    return FailErrno(errno, "proc_pidpath", std::to_string(pid));
  }
  struct stat st{};
  // Its file is gone from where the system names it: nothing left to compare.
  if (stat(running, &st) != 0) return FailErrno(errno, "stat", running);
  return st.st_dev == wanted.st_dev && st.st_ino == wanted.st_ino;
}

bool ProcessIsZombie(std::int64_t pid) {
  if (!isSingleProcess(pid)) return false;
  proc_bsdinfo info{};
  if (proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, PROC_PIDTBSDINFO_SIZE) != PROC_PIDTBSDINFO_SIZE) {
    return false;
  }
  return info.pbi_status == SZOMB;
}

}  // namespace relaydeck::util
