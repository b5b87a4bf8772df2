#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The whole of a small /proc file; ESRCH when the process is gone.
Result<std::string> readProc(const std::string& path, std::size_t limit = 4096) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailErrno(errno == ENOENT ? ESRCH : errno, "open", path);
  auto text = ReadAll(fd.get(), limit);
  if (!text) return FailErrno(text.error(), "read", path);
  return std::move(*text);
}

// "pid (comm) S ppid ...": comm may hold anything, so the fields after it are
// counted from the last ')'. The fields from the state on (the third field).
std::vector<std::string_view> statFieldsFromState(std::string_view stat) {
  std::vector<std::string_view> fields;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  while (!rest.empty()) {
    const auto begin = rest.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const auto end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  return fields;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The boot time, "btime <seconds since the epoch>" in /proc/stat.
std::optional<std::uint64_t> bootTime() {
  // Its interrupt counts come first: a line of kilobytes on a large machine.
  auto text = readProc("/proc/stat", 1 << 20);
  if (!text) return std::nullopt;
  const auto at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + 7;
  return number(std::string_view(*text).substr(from, text->find('\n', from) - from));
}

// The effective user of pid, from the "Uid:" line of /proc/PID/status (real,
// effective, saved, file system); nothing once the process is gone.
std::optional<uid_t> ownerOf(std::int64_t pid) {
  auto text = readProc(procFile(pid, "status"));
  if (!text) return std::nullopt;
  const auto at = text->find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view fields = std::string_view(*text).substr(at + 5);
  fields = fields.substr(0, fields.find('\n'));
  // The second number: skip the first and the blanks around it.
  const auto real = fields.find_first_not_of(" \t");
  const auto afterReal = real == std::string_view::npos ? real : fields.find_first_of(" \t", real);
  const auto effective = afterReal == std::string_view::npos ? afterReal : fields.find_first_not_of(" \t", afterReal);
  if (effective == std::string_view::npos) return std::nullopt;
  fields.remove_prefix(effective);
  const auto value = number(fields.substr(0, fields.find_first_of(" \t")));
  if (!value) return std::nullopt;
  return static_cast<uid_t>(*value);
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

Result<std::string> OwnExecutable() {
  char target[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", target, sizeof target);
  if (n < 0) return FailErrno(errno, "readlink", "/proc/self/exe");
  if (static_cast<std::size_t>(n) >= sizeof target) return FailErrno(ENAMETOOLONG, "readlink", "/proc/self/exe");
  return std::string(target, static_cast<std::size_t>(n));
}

Result<std::vector<ProcessOfFile>> ProcessesRunning(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return FailErrno(errno, "open", "/proc");
  std::vector<ProcessOfFile> found;
  while (const dirent* entry = readdir(proc.get())) {
    const auto pid = number(entry->d_name);
    if (!pid || !isSingleProcess(static_cast<std::int64_t>(*pid))) continue;
    const auto id = static_cast<std::int64_t>(*pid);
    // Another user's process is never ours to name, nor to signal.
    if (ownerOf(id) != geteuid()) continue;
    auto runs = ProcessRunsExecutable(id, path);
    if (!runs || !*runs) continue;
    auto text = readProc(procFile(id, "stat"));
    if (!text) continue;  // ended meanwhile
    // The state, then the parent's id.
    const auto fields = statFieldsFromState(*text);
    if (fields.size() < 2 || fields[0] == "Z") continue;
    const auto parent = number(fields[1]);
    found.push_back({id, parent ? static_cast<std::int64_t>(*parent) : 0});
  }
  return found;
}

bool ProcessIsZombie(std::int64_t pid) {
  if (!isSingleProcess(pid)) return false;
  auto text = readProc(procFile(pid, "stat"));
  if (!text) return false;
  const auto fields = statFieldsFromState(*text);
  return !fields.empty() && fields.front() == "Z";
}

Result<ProcessStart> ProcessStartOf(std::int64_t pid) {
  if (!isSingleProcess(pid)) return FailErrno(ESRCH, "stat", std::to_string(pid));
  const std::string path = procFile(pid, "stat");
  auto text = readProc(path);
  if (!text) return Fail(text.error());
  // The start time is field 22, in clock ticks after the boot; the state is field 3.
  constexpr std::size_t kStartTime = 22 - 3;
  const auto fields = statFieldsFromState(*text);
  const auto nameStart = text->find('(');
  const auto nameEnd = text->rfind(')');
  const auto ticks = fields.size() > kStartTime ? number(fields[kStartTime]) : std::nullopt;
  const auto boot = bootTime();
  const long hertz = sysconf(_SC_CLK_TCK);
  if (nameStart == std::string::npos || nameEnd < nameStart || !ticks || !boot || hertz <= 0) {
    return Fail(path + ": 无法读出进程的启动时间");
  }
  using namespace std::chrono;
  const auto since = duration_cast<system_clock::duration>(duration<double>(static_cast<double>(*ticks) / hertz));
  return ProcessStart{text->substr(nameStart + 1, nameEnd - nameStart - 1), system_clock::time_point(seconds(*boot)) + since};
}

}  // namespace relaydeck::util
