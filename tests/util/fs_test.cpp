#include "util/fs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace relaydeck::util {
namespace {

using testing::Exists;
using testing::FileMode;

// Names in dir that start with "tmp-".
std::vector<std::string> tempNames(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    if (name.rfind("tmp-", 0) == 0) found.push_back(name);
  }
  return found;
}

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t mask) : old_(umask(mask)) {}
  ~UmaskGuard() { umask(old_); }

 private:
  mode_t old_;
};

// A small tmpfs mounted for one test, unmounted at the end.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& options) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void Remount(unsigned long flags, const std::string& options) {
    mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str());
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class FsTest : public ::testing::Test {
 protected:
  testing::Sandbox sandbox;
  std::string dir = sandbox.root() + "/files";
};

TEST_F(FsTest, EnsureDirCreatesEveryMissingParent) {
  auto empty = EnsureDir("", 0755);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "目录路径为空");
  EXPECT_EQ(empty.error().cause(), nullptr);

  {
    UmaskGuard mask(022);
    ASSERT_TRUE(EnsureDir(dir + "/a/b/c/", 0777));
  }
  EXPECT_EQ(FileMode(dir + "/a/b/c"), 0755);
  EXPECT_EQ(FileMode(dir + "/a"), 0755);

  chmod((dir + "/a").c_str(), 0700);
  ASSERT_TRUE(EnsureDir(dir + "/a", 0755));
  EXPECT_EQ(FileMode(dir + "/a"), 0700) << "an existing directory is left as it is";

  // ".." walks the real parents, so they are created too.
  ASSERT_TRUE(EnsureDir(dir + "/x/y/../z", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/x/y"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/x/z"));

  testing::WriteFile(dir + "/file", "x");
  auto blocked = EnsureDir(dir + "/file/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir + "/file/sub: not a directory");
  auto onFile = EnsureDir(dir + "/file", 0755);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message(), "mkdir " + dir + "/file: not a directory");

  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  EXPECT_TRUE(EnsureParentDir("frpc.toml", 0755));
  std::filesystem::current_path(cwd);
}

// The one existence check: anything at the path counts; only "does not exist" is no.
TEST_F(FsTest, ExistsTellsAbsenceFromAFailedQuery) {
  testing::WriteFile(dir + "/file", "");
  ASSERT_EQ(symlink("file", (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir + "/dangling").c_str()), 0);
  auto exists = [](const std::string& path) {
    auto answer = util::Exists(path);
    return answer ? std::string(*answer ? "yes" : "no") : answer.error().message();
  };
  EXPECT_EQ(exists(dir + "/file"), "yes");
  EXPECT_EQ(exists(dir), "yes");
  EXPECT_EQ(exists(dir + "/link"), "yes");
  EXPECT_EQ(exists(dir + "/missing"), "no");
  EXPECT_EQ(exists(dir + "/dangling"), "no");
  EXPECT_EQ(exists(dir + "/file/below"), "stat " + dir + "/file/below: not a directory");
}

TEST_F(FsTest, AtomicWriteFileReplacesWithExactPermission) {
  const std::string path = dir + "/sub/frpc.toml";
  ASSERT_TRUE(AtomicWriteFile(path, "first", 0600));
  EXPECT_EQ(testing::ReadFile(path), "first");
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(dir + "/sub"), 0755);

  // A new file: a hard link to the old one keeps the old content.
  ASSERT_EQ(link(path.c_str(), (dir + "/old").c_str()), 0);
  ASSERT_TRUE(AtomicWriteFile(path, "", 0644));
  EXPECT_EQ(testing::ReadFile(path), "");
  EXPECT_EQ(FileMode(path), 0644);
  EXPECT_EQ(testing::ReadFile(dir + "/old"), "first");

  // A symbolic link is replaced by a regular file; its target stays.
  const std::string target = dir + "/target";
  testing::WriteFile(target, "target");
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_TRUE(AtomicWriteFile(dir + "/link", "new", 0644));
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "/link")));
  EXPECT_EQ(testing::ReadFile(dir + "/link"), "new");
  EXPECT_EQ(testing::ReadFile(target), "target");

  EXPECT_TRUE(tempNames(dir).empty());
  EXPECT_TRUE(tempNames(dir + "/sub").empty());
}

TEST_F(FsTest, AtomicWriteFileOntoADirectoryLeavesItAlone) {
  const std::string path = dir + "/frpc.toml";
  testing::WriteFile(path + "/inside", "kept");
  auto written = AtomicWriteFile(path, "data", 0644);
  ASSERT_FALSE(written);
  EXPECT_TRUE(std::regex_match(written.error().message(),
                               std::regex("rename " + dir + "/tmp-[0-9]+ " + path + ": is a directory")))
      << written.error().message();
  EXPECT_EQ(written.error().cause(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(testing::ReadFile(path + "/inside"), "kept");
  EXPECT_TRUE(tempNames(dir).empty());

  testing::WriteFile(dir + "/plain", "x");
  auto underFile = AtomicWriteFile(dir + "/plain/frpc.pid", "1\n", 0644);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir " + dir + "/plain: not a directory");
}

TEST_F(FsTest, AtomicWriteFileOnAFullFileSystemKeepsTheOldContent) {
  Tmpfs fs(dir, "size=64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
  const std::string path = dir + "/frpc.toml";
  ASSERT_TRUE(AtomicWriteFile(path, "old content", 0644));

  auto written = AtomicWriteFile(path, std::string(256 * 1024, 'x'), 0644);
  ASSERT_FALSE(written);
  EXPECT_TRUE(std::regex_match(written.error().message(),
                               std::regex("write " + dir + "/tmp-[0-9]+: no space left on device")))
      << written.error().message();
  EXPECT_EQ(testing::ReadFile(path), "old content");
  EXPECT_TRUE(tempNames(dir).empty());

  // Read-only: the temporary file cannot even be created.
  fs.Remount(MS_RDONLY, "size=64k");
  auto readOnly = AtomicWriteFile(path, "new", 0644);
  ASSERT_FALSE(readOnly);
  EXPECT_TRUE(std::regex_match(readOnly.error().message(),
                               std::regex("open " + dir + "/tmp-[0-9]+: read-only file system")))
      << readOnly.error().message();
  EXPECT_EQ(testing::ReadFile(path), "old content");
}

TEST_F(FsTest, UmaskReducesOnlyNewlyCreatedCopies) {
  UmaskGuard mask(077);
  ASSERT_TRUE(AtomicWriteFile(dir + "/atomic", "data", 0644));
  EXPECT_EQ(FileMode(dir + "/atomic"), 0644);

  ASSERT_TRUE(CopyFile(dir + "/atomic", dir + "/copy", 0644));
  EXPECT_EQ(FileMode(dir + "/copy"), 0600);
  EXPECT_EQ(testing::ReadFile(dir + "/copy"), "data");
}

TEST_F(FsTest, ConcurrentWritersNeverExposeAPartialFile) {
  constexpr int kWriters = 4;
  constexpr int kVersions = 40;
  const std::string path = dir + "/shared";
  // Writer i writes files of one letter and one length, so any mix shows.
  auto versionOf = [](int i) { return std::string(40000 + i * 1000, static_cast<char>('a' + i)); };
  ASSERT_TRUE(AtomicWriteFile(path, versionOf(0), 0644));

  std::vector<pid_t> writers;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int v = 0; v < kVersions; ++v) {
        if (!AtomicWriteFile(path, versionOf(i), 0644)) _exit(1);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }

  int reads = 0, torn = 0;
  auto allDone = [&] {
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
      }
    }
    return std::all_of(writers.begin(), writers.end(), [](pid_t p) { return p == 0; });
  };
  while (!allDone()) {
    auto content = ReadFile(path);
    ASSERT_TRUE(content) << content.error().message();
    ++reads;
    const int i = content->empty() ? -1 : content->front() - 'a';
    if (i < 0 || i >= kWriters || *content != versionOf(i)) ++torn;
  }
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(tempNames(dir).empty());
}

TEST_F(FsTest, CopyFileStreamsAndKeepsAnExistingPermission) {
  std::string big;
  for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + ",";
  testing::WriteFile(dir + "/src", big);

  ASSERT_TRUE(CopyFile(dir + "/src", dir + "/new/dst", 0644));
  EXPECT_EQ(testing::ReadFile(dir + "/new/dst"), big);

  testing::WriteFile(dir + "/existing", std::string(400 * 1024, 'z'), 0600);
  ASSERT_TRUE(CopyFile(dir + "/src", dir + "/existing", 0644));
  EXPECT_EQ(testing::ReadFile(dir + "/existing"), big) << "emptied before writing";
  EXPECT_EQ(FileMode(dir + "/existing"), 0600);

  auto missing = CopyFile(dir + "/nope", dir + "/out/dst", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir + "/nope: no such file or directory");
  EXPECT_FALSE(Exists(dir + "/out/dst"));
}

TEST_F(FsTest, BackupFileKeepsOneGeneration) {
  const std::string path = dir + "/frpc.toml";
  auto none = BackupFile(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(Exists(path + ".bak"));

  testing::WriteFile(path, "one");
  {
    UmaskGuard mask(022);
    auto first = BackupFile(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, path + ".bak");
  }
  EXPECT_EQ(testing::ReadFile(path + ".bak"), "one");
  EXPECT_EQ(FileMode(path + ".bak"), 0644);

  chmod((path + ".bak").c_str(), 0640);
  testing::WriteFile(path, "two");
  ASSERT_TRUE(BackupFile(path, 0600));
  EXPECT_EQ(testing::ReadFile(path + ".bak"), "two");
  EXPECT_EQ(FileMode(path + ".bak"), 0640) << "an existing backup keeps its permission";

  // The restrictive form for a first backup.
  const std::string secret = dir + "/secret.toml";
  testing::WriteFile(secret, "token");
  ASSERT_TRUE(BackupFile(secret, 0600));
  EXPECT_EQ(FileMode(secret + ".bak"), 0600);

  testing::WriteFile(dir + "/file", "x");
  auto blocked = BackupFile(dir + "/file/frpc.toml");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "stat " + dir + "/file/frpc.toml: not a directory");
}

}  // namespace
}  // namespace relaydeck::util
