#include <libproc.h>
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "util/process.h"

namespace relaydeck::util {

ExecutableMatch ProcessRunsExecutable(std::int64_t pid, const std::string& path) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return ExecutableMatch::kDiffers;
  char wanted[PATH_MAX];
  if (realpath(path.c_str(), wanted) == nullptr) return ExecutableMatch::kUnknown;

  char running[PROC_PIDPATHINFO_MAXSIZE];
  if (proc_pidpath(static_cast<int>(pid), running, sizeof running) <= 0) {
    // ESRCH: no such process; anything else (EPERM) means we cannot tell.
    return errno == ESRCH ? ExecutableMatch::kDiffers : ExecutableMatch::kUnknown;
  }
  return std::strcmp(running, wanted) == 0 ? ExecutableMatch::kMatches : ExecutableMatch::kDiffers;
}

}  // namespace relaydeck::util
