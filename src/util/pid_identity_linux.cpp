#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

#include "util/fd.h"
#include "util/process.h"

namespace relaydeck::util {

namespace {

std::string procFile(std::int64_t pid, const char* name) { return "/proc/" + std::to_string(pid) + "/" + name; }

bool isSingleProcess(std::int64_t pid) { return pid > 0 && pid <= std::numeric_limits<pid_t>::max(); }

// The kernel names an executable that was deleted or renamed over while it
// ran "<path> (deleted)": a reinstall at path, with the old build still running.
bool replacedAt(const std::string& exeLink, const std::string& path) {
  constexpr std::string_view kDeleted = " (deleted)";
  char target[PATH_MAX + 32];
  const ssize_t n = readlink(exeLink.c_str(), target, sizeof target);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  const std::string_view running(target, static_cast<std::size_t>(n));
  if (!running.ends_with(kDeleted)) return false;
  char wanted[PATH_MAX];
  if (realpath(path.c_str(), wanted) == nullptr) return false;
  return running.substr(0, running.size() - kDeleted.size()) == wanted;
}

}  // namespace

Result<bool> ProcessRunsExecutable(std::int64_t pid, const std::string& path) {
  if (!isSingleProcess(pid)) return false;
  struct stat wanted{};
  if (stat(path.c_str(), &wanted) != 0) return FailErrno(errno, "stat", path);

  const std::string exe = procFile(pid, "exe");
  struct stat running{};
  if (stat(exe.c_str(), &running) != 0) {
    // No such process, a zombie or a kernel thread: none of them runs a file.
    if (errno == ENOENT) return false;
    // EACCES and the like: another user's process that we may not look into.
    return FailErrno(errno, "stat", exe);
  }
  if (running.st_dev == wanted.st_dev && running.st_ino == wanted.st_ino) return true;
  return replacedAt(exe, path);
}

bool ProcessIsZombie(std::int64_t pid) {
  if (!isSingleProcess(pid)) return false;
  UniqueFd fd(open(procFile(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  // "pid (comm) S ...": comm may hold anything, so the state follows the last ')'.
  auto text = ReadAll(fd.get(), 4096);
  if (!text) return false;
  const auto close = text->rfind(')');
  return close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] == 'Z';
}

}  // namespace relaydeck::util
