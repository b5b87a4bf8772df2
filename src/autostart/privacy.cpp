#include "autostart/privacy.h"

#include <sys/stat.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "util/path.h"

namespace relaydeck::autostart {

namespace {

constexpr std::array<std::string_view, 4> kProtected = {"Desktop", "Documents", "Downloads", "Library/Mobile Documents"};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

std::optional<std::string> PrivacyProtectedFolder(const std::string& dir, const std::string& home,
                                                  const std::string& volumes) {
  if (dir.empty() || home.empty()) return std::nullopt;
  // Links resolved, so a link from elsewhere into a protected folder counts.
  char resolved[PATH_MAX];
  std::string path = ::realpath(dir.c_str(), resolved) != nullptr ? resolved : util::CleanPath(dir);
  struct stat volumesRoot{};
  const bool haveVolumes = !volumes.empty() && ::stat(volumes.c_str(), &volumesRoot) == 0;
  // Compared as files, not as text: the Mac's file system ignores case and
  // reaches the same folder through firmlinks.
  std::string child;
  for (;;) {
    struct stat here{};
    if (::stat(path.c_str(), &here) == 0) {
      for (std::string_view name : kProtected) {
        const std::string folder = util::JoinPath({home, name});
        struct stat st{};
        if (::stat(folder.c_str(), &st) == 0 && sameFile(here, st)) return folder;
      }
      if (haveVolumes && !child.empty() && sameFile(here, volumesRoot)) {
        return util::JoinPath({volumes, std::string_view(child).substr(child.rfind('/') + 1)});
      }
    }
    const std::string parent = util::ParentDir(path);
    if (parent == path || parent == ".") return std::nullopt;
    child = path;
    path = parent;
  }
}

std::optional<int> MacOSMajorVersion() {
  // A compatibility answer such as "10.16" (macOS 11 shown as 10.x) reads as
  // a version before 13, which it is.
  const std::optional<std::string> version = MacOSVersion();
  if (!version) return std::nullopt;
  char* end = nullptr;
  const long major = std::strtol(version->c_str(), &end, 10);
  if (end == version->c_str() || major <= 0) return std::nullopt;
  return static_cast<int>(major);
}

}  // namespace relaydeck::autostart
