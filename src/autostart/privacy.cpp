#include "autostart/privacy.h"

#include <sys/stat.h>

#include <array>
#include <charconv>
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

std::optional<int> MajorOfProductVersion(std::string_view version) {
  int major = 0;
  const auto [end, ec] = std::from_chars(version.data(), version.data() + version.size(), major);
  if (ec != std::errc() || end == version.data() || major <= 0) return std::nullopt;
  if (end != version.data() + version.size() && *end != '.') return std::nullopt;
  return major;
}

std::optional<int> MacOSMajorOfDarwinRelease(std::string_view release) {
  // Darwin 5 was Mac OS X 10.1; before it there was no macOS to name.
  const std::optional<int> darwin = MajorOfProductVersion(release);
  if (!darwin || *darwin < 5) return std::nullopt;
  if (*darwin < 20) return 10;
  // macOS 11 to 15 ran Darwin 20 to 24; from Darwin 25 macOS is named for
  // the year after its release (26), one ahead of Darwin.
  if (*darwin < 25) return *darwin - 9;
  return *darwin + 1;
}

}  // namespace relaydeck::autostart
