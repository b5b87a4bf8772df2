// Which working directories a launchd agent's frpc may not read on a Mac:
// the protected folders found as files, through links and missing children.
#include "autostart/privacy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/sandbox.h"

namespace relaydeck::autostart {
namespace {

class PrivacyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* dir : {"Desktop", "Downloads", "Library/Mobile Documents/com~apple~CloudDocs/p", "Projects/a",
                            "Library/Application Support"}) {
      std::filesystem::create_directories(home + "/" + dir);
    }
    // iCloud's "Desktop & Documents" makes Documents a link to elsewhere.
    std::filesystem::create_directories(sandbox.root() + "/cloud/Documents/p");
    std::filesystem::create_directory_symlink(sandbox.root() + "/cloud/Documents", home + "/Documents");
    std::filesystem::create_directory_symlink(home + "/Downloads", sandbox.work() + "/into-downloads");
  }

  testing::Sandbox sandbox;
  const std::string home = sandbox.home();
};

TEST_F(PrivacyTest, FindsTheProtectedFolderThatHoldsTheDirectory) {
  const std::string mobile = home + "/Library/Mobile Documents";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {home + "/Desktop", home + "/Desktop"},
      {home + "/Library/Mobile Documents/com~apple~CloudDocs/p", mobile},
      {home + "/Desktop/not/yet/made", home + "/Desktop"},
      {home + "/Projects/../Downloads", home + "/Downloads"},
      {sandbox.work() + "/into-downloads", home + "/Downloads"},
      {sandbox.root() + "/cloud/Documents/p", home + "/Documents"},
      {home + "/Documents/p", home + "/Documents"},
      {home, std::nullopt},
      {home + "/Projects/a", std::nullopt},
      {home + "/Library/Application Support", std::nullopt},
      {sandbox.work(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [dir, folder] : cases) EXPECT_EQ(PrivacyProtectedFolder(dir, home), folder) << dir;
}

// Removable and network volumes are protected too; the start-up disk's own
// entry there is a link to "/", and so no volume.
TEST_F(PrivacyTest, FindsTheVolumeThatHoldsTheDirectory) {
  const std::string volumes = sandbox.root() + "/Volumes";
  std::filesystem::create_directories(volumes + "/USB Stick/projects/p");
  std::filesystem::create_directory_symlink(sandbox.work(), volumes + "/Macintosh HD");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {volumes + "/USB Stick/projects/p", volumes + "/USB Stick"},
      {volumes + "/USB Stick", volumes + "/USB Stick"},
      {volumes + "/USB Stick/not/yet/made", volumes + "/USB Stick"},
      {volumes, std::nullopt},
      {volumes + "/Macintosh HD", std::nullopt},
      {sandbox.root(), std::nullopt},
  };
  for (const auto& [dir, folder] : cases) EXPECT_EQ(PrivacyProtectedFolder(dir, home, volumes), folder) << dir;
}

TEST_F(PrivacyTest, NoHomeNoWarning) { EXPECT_EQ(PrivacyProtectedFolder(home + "/Desktop", ""), std::nullopt); }

// kern.osrelease as each macOS gives it; SYSTEM_VERSION_COMPAT leaves it alone.
TEST(MacOSVersion, TheDarwinReleaseNamesTheMacOS) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"19.6.0", 10}, {"20.6.0", 11}, {"21.6.0", 12}, {"22.1.0", 13}, {"23.6.0", 14},
      {"24.0.0", 15}, {"25.0.0", 26}, {"26.1.0", 27}, {"30.0.0", 31}, {"24", 15},
      {"4.0", std::nullopt}, {"", std::nullopt}, {"10.16", 10}, {"x24.1", std::nullopt}, {"24x", std::nullopt},
  };
  for (const auto& [release, major] : cases) EXPECT_EQ(MacOSMajorOfDarwinRelease(release), major) << release;
}

TEST(MacOSVersion, TheProductVersionsMajor) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"14.4.1", 14}, {"15", 15}, {"26.0", 26}, {"10.16", 10}, {"", std::nullopt}, {"0.1", std::nullopt}, {"v15", std::nullopt},
  };
  for (const auto& [version, major] : cases) EXPECT_EQ(MajorOfProductVersion(version), major) << version;
}

}  // namespace
}  // namespace relaydeck::autostart
