/*
 * Wraps the system calls for files, locks, descriptors and program lookup so that callers get
 * complete results: interrupted reads and writes are resumed, and partial writes are continued.
 * Files and pipes are opened close-on-exec, which keeps them out of programs started later. Fd
 * owns an open file and closes it on every way out, so early returns need no cleanup of their own.
 */
#include "posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace launchctl {

std::string ErrnoText(int errnum, std::string_view what) {
  return std::string(what) + ": " + std::strerror(errnum);
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Fail(ErrnoText(errno, path));
  std::string out;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal arrived before any data was read, so nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoText(errno, path));
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(ErrnoText(errno, "write"));
    // write may take only part of the data: if 4 of 10 bytes went out, the view shrinks to the
    // remaining 6 and the loop goes on.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data) {
  // The temporary file sits beside path because rename cannot cross file systems. Its name is
  // fixed, so writers of the same path must not run at the same time.
  const std::string temporary = path + ".tmp";
  {
    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return Fail(ErrnoText(errno, temporary));
    if (auto written = WriteAll(fd.get(), data); !written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    // unlink may change errno, so the error of rename is saved first.
    const int err = errno;
    ::unlink(temporary.c_str());
    return Fail(ErrnoText(err, path));
  }
  return {};
}

Result<Fd> LockFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return Fail(ErrnoText(errno, path));
  // Waits without limit for the current holder. The lock belongs to the open file and lasts until
  // the returned Fd, and any duplicate of it, is closed.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(ErrnoText(errno, "flock " + path));
  }
  return fd;
}

bool WaitUnlocked(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Getting the lock proves that nobody else holds one, and it is given back at once. fd must
    // come from its own open call: a duplicate of the holder's descriptor shares the lock and
    // would succeed immediately.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::flock(fd, LOCK_UN);
      return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    // Tested after the attempt, so a deadline already past still gets one try.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    SleepMillis(5);
  }
}

long long EnvMillis(const char* name, long long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  // The whole text must be a number: "5s" gives the fallback, not 5.
  if (errno != 0 || *end != '\0' || value < 0) return fallback;
  return value;
}

void CloseDescriptorsExcept(const std::vector<int>& keep) {
  // Collect first: closing while reading the directory would close its own descriptor.
  std::vector<int> open;
  if (DIR* dir = ::opendir("/dev/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      // Drops "." and "..", which are not numbers, and the listing's own descriptor, which
      // closedir closes.
      if (*end != '\0' || end == entry->d_name || fd == own) continue;
      open.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
  } else {
    // Without a listing, the low numbers are tried blindly; close merely fails on those that are
    // not open.
    for (int fd = 0; fd < 1024; ++fd) open.push_back(fd);
  }
  for (int fd : open) {
    if (fd <= STDERR_FILENO || std::find(keep.begin(), keep.end(), fd) != keep.end()) continue;
    ::close(fd);
  }
}

void SleepMillis(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool PipeCloexec(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      const int saved = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      // The close calls may overwrite errno, and the caller is to see why fcntl failed.
      errno = saved;
      return false;
    }
  }
  return true;
}

std::string LookUpProgram(const std::string& file, const std::string& path) {
  if (file.empty() || file.find('/') != std::string::npos) return file;
  std::size_t start = 0;
  // The <= gives a trailing colon its empty entry: "/bin:" is searched as "/bin" and then ".". An
  // empty path is searched as "." for the same reason.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry is the current directory.
    const std::string dir = end == start ? "." : path.substr(start, end - start);
    const std::string candidate = dir + "/" + file;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

}  // namespace launchctl
