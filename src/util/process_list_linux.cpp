#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fd.h"
#include "util/process_list.h"

namespace relaydeck::util {

namespace {

// Arguments and environments beyond this are cut: a name and a path are near the front.
constexpr std::size_t kProcReadLimit = 256 * 1024;

std::optional<std::int64_t> pidOf(std::string_view name) {
  std::int64_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (name.empty() || ec != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string readLink(const std::string& path) {
  char target[PATH_MAX + 32];
  const ssize_t n = readlink(path.c_str(), target, sizeof target);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

std::string readProc(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  auto text = ReadAll(fd.get(), kProcReadLimit);
  return text ? std::move(*text) : std::string();
}

std::vector<std::string> split(std::string_view nulEnded) {
  std::vector<std::string> parts;
  while (!nulEnded.empty()) {
    const std::size_t end = nulEnded.find('\0');
    parts.emplace_back(nulEnded.substr(0, end));
    if (end == std::string_view::npos) break;
    nulEnded.remove_prefix(end + 1);
  }
  return parts;
}

std::string fileName(std::string_view path) {
  // An executable deleted or replaced while it runs reads "<path> (deleted)".
  if (path.ends_with(" (deleted)")) path.remove_suffix(10);
  return std::string(path.substr(path.rfind('/') + 1));
}

// Whether /proc/PID/stat ("PID (comm) S PPID … FLAGS …") shows a process
// that runs a program: neither a zombie nor a kernel thread (PF_KTHREAD).
bool runsSomething(std::string_view stat) {
  const std::size_t close = stat.rfind(") ");
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  // Fields after the state: ppid, pgrp, session, tty_nr, tpgid, flags.
  std::string_view rest = stat.substr(close + 3);
  for (int field = 0; field < 5; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    rest.remove_prefix(space + 1);
  }
  unsigned long flags = 0;
  std::from_chars(rest.data(), rest.data() + rest.size(), flags);
  constexpr unsigned long kKernelThread = 0x00200000;
  return (flags & kKernelThread) == 0;
}

}  // namespace

Result<std::vector<ProcessInfo>> ProcessesNamed(std::string_view name, std::string_view scopeVariable) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return FailErrno(errno, "open", "/proc");
  std::vector<ProcessInfo> found;
  while (const dirent* entry = readdir(proc.get())) {
    const auto pid = pidOf(entry->d_name);
    if (!pid || *pid == getpid()) continue;
    const std::string dir = "/proc/" + std::to_string(*pid);
    // /proc/PID belongs to the process's effective user.
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid()) continue;
    ProcessInfo info;
    info.pid = *pid;
    info.executable = readLink(dir + "/exe");
    std::string comm = readProc(dir + "/comm");
    while (comm.ends_with('\n')) comm.pop_back();
    const bool named = info.executable.empty() ? comm == name : fileName(info.executable) == name;
    if (!named) continue;
    // A zombie or a kernel thread runs nothing. Another process without
    // arguments (one exiting reads an empty cmdline) is listed with none.
    if (!runsSomething(readProc(dir + "/stat"))) continue;
    info.arguments = split(readProc(dir + "/cmdline"));
    info.directory = readLink(dir + "/cwd");
    if (!scopeVariable.empty()) info.scope = ValueIn(readProc(dir + "/environ"), scopeVariable);
    found.push_back(std::move(info));
  }
  return found;
}

bool RunsDeletedExecutable(const ProcessInfo& info, std::string_view path) {
  constexpr std::string_view kDeleted = " (deleted)";
  const std::string_view executable = info.executable;
  return !path.empty() && executable.ends_with(kDeleted) && executable.substr(0, executable.size() - kDeleted.size()) == path;
}

}  // namespace relaydeck::util
