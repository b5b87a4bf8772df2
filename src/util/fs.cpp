#include "util/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "util/cancel.h"
#include "util/fd.h"
#include "util/fs_platform.h"
#include "util/path.h"

namespace relaydeck::util {

namespace {

constexpr int kTempAttempts = 10000;
// A writer changes its temporary file within seconds; one that stayed
// unchanged for this long was left by a run killed outright.
constexpr std::chrono::seconds kLeftoverAge{60};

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

// A temporary name in a directory, removed on every way out unless it was
// committed by renaming it into place.
class TempName {
 public:
  explicit TempName(std::string path) : path_(std::move(path)) {}
  TempName(TempName&& other) noexcept : path_(std::exchange(other.path_, {})), committed_(other.committed_) {}
  TempName(const TempName&) = delete;
  TempName& operator=(const TempName&) = delete;
  TempName& operator=(TempName&&) = delete;
  ~TempName() {
    // Once renamed the name may already belong to another writer's file.
    if (!path_.empty() && !committed_) unlink(path_.c_str());
  }

  const std::string& path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  std::string path_;
  bool committed_ = false;
};

bool isTempName(std::string_view name) {
  return name.size() > 4 && name.starts_with("tmp-") && name.find_first_not_of("0123456789", 4) == std::string_view::npos;
}

// Removes what writers killed outright left in dir: files and links named as
// claimTempName names them, never a directory, unchanged for kLeftoverAge. A
// link made by linkOver shares its file's times, so for a name of a file with
// other names the last change of its links counts. Best effort: a leftover
// that stays costs space, not correctness.
void removeLeftovers(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return;
  std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(fd.get()), closedir);
  if (!entries) return;
  (void)fd.Release();  // the stream owns the descriptor now
  const std::time_t oldest = std::time(nullptr) - kLeftoverAge.count();
  while (const dirent* entry = readdir(entries.get())) {
    if (!isTempName(entry->d_name)) continue;
    struct stat st{};
    if (fstatat(dirfd(entries.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const std::time_t changed = st.st_nlink > 1 ? st.st_ctime : st.st_mtime;
    if (changed <= oldest) (void)unlinkat(dirfd(entries.get()), entry->d_name, 0);
  }
}

// Draws "tmp-<n>" names in dir until make creates one; make fails with EEXIST
// when the name is taken, and any other failure of it is returned.
Result<TempName> claimTempName(const std::string& dir, const std::function<Status(const std::string&)>& make) {
  Error last = Error::FromErrno(EEXIST);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto n = randomNumber();
    if (!n) return Fail(n.error());
    std::string name = JoinPath({dir, "tmp-" + std::to_string(*n)});
    auto made = make(name);
    if (made) return TempName(std::move(name));
    if (made.error().errnum() != EEXIST) return Fail(made.error());
    last = made.error();
  }
  return Fail(last);
}

// Makes a rename in dir durable.
Status syncDir(const std::string& dir) {
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A directory we may write but not read cannot be synced; the rename stands.
  if (!fd && errno == EACCES) return {};
  if (!fd) return FailErrno(errno, "open", dir);
  // Some file systems cannot sync a directory at all.
  if (fullSync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return FailErrno(errno, "sync", dir);
  return {};
}

std::string limitText(std::size_t limit) {
  if (limit > 0 && limit % (1 << 20) == 0) return std::to_string(limit >> 20) + " MiB";
  if (limit > 0 && limit % 1024 == 0) return std::to_string(limit >> 10) + " KiB";
  return std::to_string(limit) + " bytes";
}

Status notRegular(const std::string& path, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return FailErrno(EISDIR, "read", path);
  return Fail("read " + path + ": not a regular file");
}

// Opens path for reading only when it is a regular file. O_NONBLOCK: opening
// a FIFO must not wait for a writer.
Result<UniqueFd> openRegular(const std::string& path, struct stat& st) {
  // Looked at before opening too: opening some devices has effects of its own.
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(notRegular(path, st).error());
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open", path);
  if (fstat(fd.get(), &st) != 0) return FailErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(path, st).error());
  return fd;
}

// Failures of link(2) that mean this file cannot be linked here while a copy
// still can be made: no hard links on this file system, or too many of them.
bool linkImpossible(int errnum) {
  return errnum == EPERM || errnum == EMLINK || errnum == ENOTSUP || errnum == EOPNOTSUPP || errnum == EXDEV;
}

// Gives the regular file at path the name target too: linked to a temporary
// name, synced, renamed over target. False when it cannot be linked here.
Result<bool> linkOver(const std::string& path, const std::string& target) {
  // A signal that asks to end waits until the temporary name is gone or committed.
  SignalHold hold;
  const std::string dir = ParentDir(target);
  removeLeftovers(dir);
  bool impossible = false;
  auto temp = claimTempName(dir, [&](const std::string& name) -> Status {
    // Flags 0: a symbolic link is linked itself, never followed.
    if (linkat(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), 0) == 0) return {};
    impossible = linkImpossible(errno);
    return FailErrno(errno, "link", path + " " + name);
  });
  if (!temp) {
    if (impossible) return false;
    return Fail(temp.error());
  }
  const std::string& name = temp->path();
  UniqueFd fd(open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open", name);
  // Written by someone else, the file may never have been synced.
  if (fullSync(fd.get()) != 0) return FailErrno(errno, "sync", name);
  // Renaming a name onto another name of the same file does nothing at all.
  struct stat linked{}, there{};
  if (fstat(fd.get(), &linked) == 0 && lstat(target.c_str(), &there) == 0 && linked.st_dev == there.st_dev &&
      linked.st_ino == there.st_ino) {
    return true;
  }
  if (rename(name.c_str(), target.c_str()) != 0) return FailErrno(errno, "rename", name + " " + target);
  temp->Commit();
  if (auto synced = syncDir(dir); !synced) return Fail(synced.error());
  return true;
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

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa{}, sb{};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status AtomicWriteFileFrom(const std::string& path, mode_t perm, const AtomicFill& fill,
                           const AtomicWriteOptions& options) {
  // A signal that asks to end waits until the temporary file is gone or in
  // place: only a run killed outright leaves one, and a later write removes it.
  SignalHold hold;
  if (auto made = EnsureParentDir(path, 0755); !made) return made;
  const std::string dir = ParentDir(path);
  removeLeftovers(dir);
  // Owner-only until complete, unless the umask is to decide the mode anyway.
  const mode_t createMode = options.reduceByUmask ? perm : 0600;
  UniqueFd fd;
  auto temp = claimTempName(dir, [&](const std::string& name) -> Status {
    fd = UniqueFd(open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
    if (!fd) return FailErrno(errno, "open", name);
    return {};
  });
  if (!temp) return Fail(temp.error());
  const std::string& name = temp->path();

  if (auto filled = fill(fd.get(), name); !filled) return filled;
  // By descriptor after creation, so the umask does not reduce it.
  if (!options.reduceByUmask && fchmod(fd.get(), perm) != 0) return FailErrno(errno, "chmod", name);
  if (fullSync(fd.get()) != 0) return FailErrno(errno, "sync", name);
  if (fd.Close() != 0) return FailErrno(errno, "close", name);
  if (options.check) {
    if (auto checked = options.check(name); !checked) return checked;
  }
  if (rename(name.c_str(), path.c_str()) != 0) return FailErrno(errno, "rename", name + " " + path);
  temp->Commit();
  return syncDir(dir);
}

Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm, const AtomicWriteOptions& options) {
  return AtomicWriteFileFrom(
      path, perm,
      [data](int fd, const std::string& name) -> Status {
        if (auto written = WriteAll(fd, data.data(), data.size()); !written) {
          return FailErrno(written.error(), "write", name);
        }
        return {};
      },
      options);
}

Status CopyFile(const std::string& src, const std::string& dst, mode_t perm) {
  struct stat st{};
  auto in = openRegular(src, st);
  if (!in) return Fail(in.error());
  return AtomicWriteFileFrom(dst, perm, [&in, &src](int fd, const std::string& name) -> Status {
    char buffer[32 * 1024];
    for (;;) {
      const ssize_t n = read(in->get(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        return FailErrno(errno, "read", src);
      }
      if (n == 0) return {};
      if (auto written = WriteAll(fd, buffer, static_cast<std::size_t>(n)); !written) {
        return FailErrno(written.error(), "write", name);
      }
    }
  });
}

Result<bool> RestrictToOwner(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return FailErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return false;
  if (::chmod(path.c_str(), st.st_mode & 0700) != 0) return FailErrno(errno, "chmod", path);
  return true;
}

Result<std::string> BackupFile(const std::string& path, mode_t perm) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return FailErrno(errno, "stat", path);
  }
  std::string backup = path + ".bak";
  // A file that is always replaced by rename never changes under a second
  // name; only one that is ours and has the backup's mode can lend it its own.
  if (S_ISREG(st.st_mode) && (st.st_mode & 07777) == perm && st.st_uid == geteuid()) {
    auto linked = linkOver(path, backup);
    if (!linked) return Fail(linked.error());
    if (*linked) return backup;
  }
  if (auto copied = CopyFile(path, backup, perm); !copied) return Fail(copied.error());
  return backup;
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  struct stat st{};
  auto fd = openRegular(path, st);
  if (!fd) return Fail(fd.error());
  auto tooLarge = [&] { return Fail("read " + path + ": larger than " + limitText(limit)); };
  if (static_cast<std::uintmax_t>(st.st_size) > limit) return tooLarge();
  // One byte past the limit tells a file that grew since fstat.
  const std::size_t atMost = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  auto data = ReadAll(fd->get(), atMost);
  if (!data) return FailErrno(data.error(), "read", path);
  if (data->size() > limit) return tooLarge();
  return std::move(*data);
}

}  // namespace relaydeck::util
