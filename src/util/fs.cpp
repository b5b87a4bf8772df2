#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/fd.h"
#include "util/path.h"

namespace relaydeck::util {

Status EnsureDir(const std::string& path, mode_t perm) {
  if (path.empty()) return Fail("目录路径为空");
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return FailErrno(ENOTDIR, "mkdir", path);
  }
  if (errno != ENOENT) return FailErrno(errno, "mkdir", path);
  const std::string parent = ParentDir(path);
  if (parent != path && parent != "." && parent != "/") {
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

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return FailErrno(errno, "open", path);
  auto data = ReadAll(fd.get());
  if (!data) return FailErrno(data.error(), "read", path);
  return std::move(*data);
}

}  // namespace relaydeck::util
