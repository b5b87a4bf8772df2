#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>

#include "util/process.h"

namespace relaydeck::util {

ExecutableMatch ProcessRunsExecutable(std::int64_t pid, const std::string& path) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return ExecutableMatch::kDiffers;
  char wanted[PATH_MAX];
  if (realpath(path.c_str(), wanted) == nullptr) return ExecutableMatch::kUnknown;

  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  char running[PATH_MAX + 32];
  const ssize_t n = readlink(link.c_str(), running, sizeof running);
  if (n < 0) {
    // ENOENT: no such process, a zombie or a kernel thread, none of them ours to run.
    // EACCES and the like: another user's process we may not inspect.
    return errno == ENOENT ? ExecutableMatch::kDiffers : ExecutableMatch::kUnknown;
  }
  if (static_cast<std::size_t>(n) >= sizeof running) return ExecutableMatch::kUnknown;
  const std::string exe(running, static_cast<std::size_t>(n));
  // The file it was started from has since been replaced at the same path.
  const std::string replaced = std::string(wanted) + " (deleted)";
  return exe == wanted || exe == replaced ? ExecutableMatch::kMatches : ExecutableMatch::kDiffers;
}

}  // namespace relaydeck::util
