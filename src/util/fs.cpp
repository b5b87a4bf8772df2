#include "util/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/fd.h"
#include "util/path.h"

namespace relaydeck::util {

namespace {

constexpr int kTempAttempts = 10000;

// The path without its last element, as the kernel walks it ("a/b/../c" ->
// "a/b/.."), so every real ancestor gets created; "" for a bare name or a
// child of the root.
std::string rawParent(const std::string& path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  while (end > 0 && path[end - 1] != '/') --end;
  while (end > 0 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

// getentropy is kernel randomness, so processes started in the same second
// never draw the same sequence.
Result<std::uint32_t> randomNumber() {
  std::uint32_t n = 0;
  if (getentropy(&n, sizeof n) != 0) return FailErrno(errno, "getentropy");
  return n;
}

// Flushes to stable storage; on macOS fsync leaves data in the drive's cache.
int fullSync(int fd) {
#ifdef __APPLE__
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return fsync(fd);
}

// A freshly created temporary file: closed and removed on every way out
// unless it was committed by renaming it into place.
class TempFile {
 public:
  TempFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.Reset();
    // Once renamed the name may already belong to another writer's file.
    if (!committed_) unlink(path_.c_str());
  }

  UniqueFd& fd() { return fd_; }
  const std::string& path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  UniqueFd fd_;
  std::string path_;
  bool committed_ = false;
};

Result<TempFile> createTemp(const std::string& dir) {
  Error last = Error::FromErrno(EEXIST);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto n = randomNumber();
    if (!n) return Fail(n.error());
    std::string name = JoinPath({dir, "tmp-" + std::to_string(*n)});
    UniqueFd fd(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd) return Result<TempFile>(std::in_place, std::move(fd), std::move(name));
    if (errno != EEXIST) return FailErrno(errno, "open", name);
    last = Error::FromErrno(errno, "open", name);
  }
  return Fail(last);
}

}  // namespace

Status EnsureDir(const std::string& path, mode_t perm) {
  if (path.empty()) return Fail("目录路径为空");
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FailErrno(ENOTDIR, "mkdir", path);
  }
  if (errno != ENOENT) return FailErrno(errno, "mkdir", path);
  if (const std::string parent = rawParent(path); !parent.empty()) {
    if (auto made = EnsureDir(parent, perm); !made) return made;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    const int saved = errno;
    // Lost a race with another creator: fine as long as it is a directory now.
    if (saved == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return FailErrno(saved, "mkdir", path);
  }
  return {};
}

Status EnsureParentDir(const std::string& path, mode_t perm) { return EnsureDir(ParentDir(path), perm); }

Result<bool> Exists(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return FailErrno(errno, "stat", path);
}

Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  if (auto made = EnsureParentDir(path, 0755); !made) return made;
  auto temp = createTemp(ParentDir(path));
  if (!temp) return Fail(temp.error());
  const std::string& name = temp->path();

  if (auto written = WriteAll(temp->fd().get(), data.data(), data.size()); !written) {
    return FailErrno(written.error(), "write", name);
  }
  if (fullSync(temp->fd().get()) != 0) return FailErrno(errno, "sync", name);
  if (temp->fd().Close() != 0) return FailErrno(errno, "close", name);
  // By name and after creation, so the umask does not reduce it.
  if (chmod(name.c_str(), perm) != 0) return FailErrno(errno, "chmod", name);
  if (rename(name.c_str(), path.c_str()) != 0) return FailErrno(errno, "rename", name + " " + path);
  temp->Commit();
  return {};
}

Status CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  if (auto made = EnsureParentDir(dst, 0755); !made) return made;
  UniqueFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return FailErrno(errno, "open", src);
  UniqueFd out(open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
  if (!out) return FailErrno(errno, "open", dst);

  char buffer[32 * 1024];
  for (;;) {
    ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "read", src);
    }
    if (n == 0) break;
    if (auto written = WriteAll(out.get(), buffer, static_cast<std::size_t>(n)); !written) {
      return FailErrno(written.error(), "write", dst);
    }
  }
  if (fullSync(out.get()) != 0) return FailErrno(errno, "sync", dst);
  return {};  // both closes happen on scope exit; their failures do not matter after the flush
}

Result<std::string> BackupFile(const std::string& path) { return BackupFile(path, 0644); }

Result<std::string> BackupFile(const std::string& path, mode_t perm) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return FailErrno(errno, "stat", path);
  }
  std::string backup = path + ".bak";
  if (auto copied = CopyFile(path, backup, perm); !copied) return Fail(copied.error());
  return backup;
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open", path);
  auto data = ReadAll(fd.get());
  if (!data) return FailErrno(data.error(), "read", path);
  return std::move(*data);
}

}  // namespace relaydeck::util
