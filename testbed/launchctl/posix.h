#pragma once

// Small POSIX helpers for the launchctl stand-in. It is test infrastructure and
// keeps its own, so product changes never break it.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace launchctl {

// Failures are texts: the stand-in only ever prints them.
template <class T>
using Result = std::expected<T, std::string>;
using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> Fail(std::string message) { return std::unexpected(std::move(message)); }

// "<what>: <strerror>".
std::string ErrnoText(int errnum, std::string_view what);

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Result<std::string> ReadFile(const std::string& path);
// Replaces path in one step (temporary file and rename).
Status WriteFileAtomic(const std::string& path, std::string_view data);
Status WriteAll(int fd, std::string_view data);

// Opens path (created when missing) and takes an exclusive flock on it.
Result<Fd> LockFile(const std::string& path);
// Waits until nobody holds a lock on fd's file, or the deadline passes.
bool WaitUnlocked(int fd, std::chrono::steady_clock::time_point deadline);

// A millisecond count from the environment, or fallback when unset or not a number.
long long EnvMillis(const char* name, long long fallback);

// Closes every descriptor except the standard streams and those in keep.
void CloseDescriptorsExcept(const std::vector<int>& keep);

void SleepMillis(long long ms);

// pipe(2) with both ends close-on-exec (the portable pipe2(fds, O_CLOEXEC):
// macOS has no pipe2); false with errno set on failure.
bool PipeCloexec(int fds[2]);

// Where file is found in the search path, as execvp would look it up (a
// name with a slash as it is); empty when nowhere. macOS has no execvpe.
std::string LookUpProgram(const std::string& file, const std::string& path);

}  // namespace launchctl
