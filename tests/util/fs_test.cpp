/*
 * Exercises the file helpers against a real file system: directory creation, existence checks,
 * size-limited reads, and the writes, copies and backups that replace a file as a whole. The tests
 * build their paths under a per-test sandbox, then compare content, mode bits, inode identity and
 * exact error text. Searches for "tmp-" names run through the write tests, because a name left
 * over means that a write did not tidy up after itself. Where a signal, a kill or competing
 * writers are involved, the test forks, and the parent judges the result. Steps that need a tmpfs
 * mount or the append-only attribute skip the rest of their test when the host cannot provide it.
 */
#include "util/fs.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "util/fd.h"
#include "util/path.h"

namespace relaydeck::util {
namespace {

using testing::Exists;
using testing::FileMode;

// Names in dir that start with "tmp-".
std::vector<std::string> tempNames(const std::string& dir) {
  // The order is whatever the directory yields, so a caller that compares several names has to
  // sort them. A dir that does not exist throws instead of giving an empty list.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename();
    // Searching backwards from position 0 can match only at index 0, so this is a prefix test:
    // "tmp-12" gives 0, "my-tmp-1" gives npos.
    if (name.rfind("tmp-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Sets the process-wide umask for one scope. The destructor puts the old value back even when an
// ASSERT returns early, so later tests do not inherit it.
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
    // A failed mount is recorded, not reported, because it needs privileges; the test has to ask
    // mounted() before relying on the size limit.
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    // MNT_DETACH takes the mount out of the tree even while something still uses it. As a local of
    // the test body, this object goes before the fixture's sandbox does.
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  void Remount(unsigned long flags, const std::string& options) {
    // MS_REMOUNT changes the flags of the existing mount and keeps its files, so content written
    // earlier can still be read afterwards.
    mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | flags, options.c_str());
  }

 private:
  std::string dir_;
  bool mounted_ = false;
};

class FsTest : public ::testing::Test {
 protected:
  testing::Sandbox sandbox;
  // Declared after sandbox because its initializer reads sandbox.root(), and members are
  // initialized in declaration order. It is only a path here: the fixture does not create the
  // directory.
  std::string dir = sandbox.root() + "/files";
};

TEST_F(FsTest, EnsureDirCreatesEveryMissingParent) {
  auto empty = EnsureDir("", 0755);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "目录路径为空");
  EXPECT_EQ(empty.error().cause(), nullptr);

  {
    // 0777 under umask 022 gives 0777 & ~022 = 0755, for the last directory and its new parents
    // alike. The inner block ends the guard before the steps below.
    UmaskGuard mask(022);
    ASSERT_TRUE(EnsureDir(dir + "/a/b/c/", 0777));
  }
  EXPECT_EQ(FileMode(dir + "/a/b/c"), 0755);
  EXPECT_EQ(FileMode(dir + "/a"), 0755);

  // 0700 differs from the 0755 asked for next, so a call that reset the mode of an existing
  // directory would show.
  chmod((dir + "/a").c_str(), 0700);
  ASSERT_TRUE(EnsureDir(dir + "/a", 0755));
  EXPECT_EQ(FileMode(dir + "/a"), 0700) << "an existing directory is left as it is";

  // ".." walks the real parents, so they are created too.
  ASSERT_TRUE(EnsureDir(dir + "/x/y/../z", 0755));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/x/y"));
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/x/z"));

  testing::WriteFile(dir + "/file", "x");
  // The message names the whole path that was asked for, not the component that stands in the way.
  auto blocked = EnsureDir(dir + "/file/sub", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + dir + "/file/sub: not a directory");
  // Something already exists here, but it is no directory. That must not pass as "already there",
  // and it is worded like the case above.
  auto onFile = EnsureDir(dir + "/file", 0755);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().message(), "mkdir " + dir + "/file: not a directory");

  // The working directory belongs to the whole process, so it is saved and restored. The check in
  // between is an EXPECT, which does not return early and skip the restoring.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  // A bare file name has no directory part; its parent is the current directory, so there is
  // nothing to create.
  EXPECT_TRUE(EnsureParentDir("frpc.toml", 0755));
  std::filesystem::current_path(cwd);
}

// The one existence check: anything at the path counts; only "does not exist" is no.
TEST_F(FsTest, ExistsTellsAbsenceFromAFailedQuery) {
  testing::WriteFile(dir + "/file", "");
  ASSERT_EQ(symlink("file", (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir + "/dangling").c_str()), 0);
  // Folds three outcomes into one string: the result itself tells whether the query worked, and
  // the value inside it is the answer.
  auto exists = [](const std::string& path) {
    // The qualifier selects the function under test; the plain name would find testing::Exists
    // from the using declaration above.
    auto answer = util::Exists(path);
    return answer ? std::string(*answer ? "yes" : "no") : answer.error().message();
  };
  EXPECT_EQ(exists(dir + "/file"), "yes");
  EXPECT_EQ(exists(dir), "yes");
  EXPECT_EQ(exists(dir + "/link"), "yes");
  EXPECT_EQ(exists(dir + "/missing"), "no");
  // The query follows links, so a link whose target is missing counts as absent although the link
  // itself is there.
  EXPECT_EQ(exists(dir + "/dangling"), "no");
  // Looking below a regular file fails with ENOTDIR, not ENOENT, so it is an error and not a "no".
  EXPECT_EQ(exists(dir + "/file/below"), "stat " + dir + "/file/below: not a directory");
}

TEST_F(FsTest, AtomicWriteFileReplacesWithExactPermission) {
  const std::string path = dir + "/sub/frpc.toml";
  // The missing parent is created on the way. It gets 0755 whatever the file's own mode is, here
  // 0600.
  ASSERT_TRUE(AtomicWriteFile(path, "first", 0600));
  EXPECT_EQ(testing::ReadFile(path), "first");
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_EQ(FileMode(dir + "/sub"), 0755);

  // A new file: a hard link to the old one keeps the old content.
  ASSERT_EQ(link(path.c_str(), (dir + "/old").c_str()), 0);
  // Empty content is a valid write and must leave an empty file. The mode comes from this call,
  // not from the file being replaced.
  ASSERT_TRUE(AtomicWriteFile(path, "", 0644));
  EXPECT_EQ(testing::ReadFile(path), "");
  EXPECT_EQ(FileMode(path), 0644);
  EXPECT_EQ(testing::ReadFile(dir + "/old"), "first");

  // A symbolic link is replaced by a regular file; its target stays.
  const std::string target = dir + "/target";
  testing::WriteFile(target, "target");
  ASSERT_EQ(symlink(target.c_str(), (dir + "/link").c_str()), 0);
  ASSERT_TRUE(AtomicWriteFile(dir + "/link", "new", 0644));
  // symlink_status looks at the name itself. A plain is_regular_file on the path would follow a
  // surviving link and pass as well.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + "/link")));
  EXPECT_EQ(testing::ReadFile(dir + "/link"), "new");
  EXPECT_EQ(testing::ReadFile(target), "target");

  // Both directories are searched because the temporary file is made beside its target.
  EXPECT_TRUE(tempNames(dir).empty());
  EXPECT_TRUE(tempNames(dir + "/sub").empty());
}

TEST_F(FsTest, AtomicWriteFileOntoADirectoryLeavesItAlone) {
  const std::string path = dir + "/frpc.toml";
  testing::WriteFile(path + "/inside", "kept");
  // A rename cannot put a file over a directory. The failure comes at the last step, with the
  // temporary file already written, so this also covers its removal.
  auto written = AtomicWriteFile(path, "data", 0644);
  ASSERT_FALSE(written);
  // The digits in the temporary name are not known beforehand, hence a pattern instead of a fixed
  // string.
  EXPECT_TRUE(std::regex_match(written.error().message(),
                               std::regex("rename " + dir + "/tmp-[0-9]+ " + path + ": is a directory")))
      << written.error().message();
  EXPECT_EQ(written.error().cause(), nullptr);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(testing::ReadFile(path + "/inside"), "kept");
  EXPECT_TRUE(tempNames(dir).empty());

  testing::WriteFile(dir + "/plain", "x");
  // Here the write stops earlier, while it prepares the parent directory, so the error names mkdir
  // and the parent, not the target.
  auto underFile = AtomicWriteFile(dir + "/plain/frpc.pid", "1\n", 0644);
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "mkdir " + dir + "/plain: not a directory");
}

TEST_F(FsTest, AtomicWriteFileOnAFullFileSystemKeepsTheOldContent) {
  Tmpfs fs(dir, "size=64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root or CAP_SYS_ADMIN)";
  const std::string path = dir + "/frpc.toml";
  ASSERT_TRUE(AtomicWriteFile(path, "old content", 0644));

  // 256 KiB is four times the size of the file system, so space runs out while the temporary file
  // is being written, before any rename.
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

TEST_F(FsTest, TheUmaskReducesTheModeOnlyWhenAskedTo) {
  // Under 077 a plain create would turn 0644 into 0600. Reading back 0644 shows that the mode is
  // applied regardless of the umask.
  UmaskGuard mask(077);
  ASSERT_TRUE(AtomicWriteFile(dir + "/atomic", "data", 0644));
  EXPECT_EQ(FileMode(dir + "/atomic"), 0644);

  ASSERT_TRUE(CopyFile(dir + "/atomic", dir + "/copy", 0644));
  EXPECT_EQ(FileMode(dir + "/copy"), 0644);
  EXPECT_EQ(testing::ReadFile(dir + "/copy"), "data");

  AtomicWriteOptions likeANewFile;
  // With this option the umask counts, as for an ordinary new file: 0755 & ~077 = 0700.
  likeANewFile.reduceByUmask = true;
  ASSERT_TRUE(AtomicWriteFile(dir + "/program", "#!", 0755, likeANewFile));
  EXPECT_EQ(FileMode(dir + "/program"), 0700);
}

// The check sees the whole content under the final mode; a refusal leaves the
// target as it was and no temporary file.
TEST_F(FsTest, TheCheckDecidesBeforeTheRename) {
  const std::string path = dir + "/frpc.toml";
  // The old mode 0600 differs from the 0640 of the writes below, so a refused write that changed
  // only the mode would be noticed too.
  testing::WriteFile(path, "old", 0600);
  std::vector<std::string> seen;
  AtomicWriteOptions options;
  options.check = [&](const std::string& temp) -> Status {
    seen.push_back(testing::ReadFile(temp));
    // The temporary file has to be in the target's own directory: a rename works only within one
    // file system.
    EXPECT_EQ(ParentDir(temp), dir);
    EXPECT_EQ(FileMode(temp), 0640);
    if (seen.back() == "bad") return Fail("配置校验失败: bad");
    return {};
  };

  auto refused = AtomicWriteFile(path, "bad", 0640, options);
  ASSERT_FALSE(refused);
  // The error returned by the check reaches the caller as it is, with no prefix added.
  EXPECT_EQ(refused.error().message(), "配置校验失败: bad");
  EXPECT_EQ(testing::ReadFile(path), "old");
  EXPECT_EQ(FileMode(path), 0600);
  EXPECT_TRUE(tempNames(dir).empty());

  ASSERT_TRUE(AtomicWriteFile(path, "good", 0640, options));
  EXPECT_EQ(testing::ReadFile(path), "good");
  // Two writes, two entries: the check runs once per write, and for the refused one as well.
  EXPECT_EQ(seen, (std::vector<std::string>{"bad", "good"}));
  EXPECT_TRUE(tempNames(dir).empty());
}

// The streaming form: a failing fill leaves nothing behind.
TEST_F(FsTest, AFillThatFailsLeavesTheTargetAlone) {
  const std::string path = dir + "/frpc";
  testing::WriteFile(path, "previous", 0755);
  // The fill receives the open temporary file and its path; the path serves only for error
  // messages here.
  auto failed = AtomicWriteFileFrom(path, 0755, [](int fd, const std::string& temp) -> Status {
    // Four bytes are really written before the made-up ENOSPC, so the failure leaves a partly
    // filled temporary file to clear away, without needing a full disk.
    if (auto written = WriteAll(fd, "half", 4); !written) return FailErrno(written.error(), "write", temp);
    return FailErrno(ENOSPC, "write", temp);
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(std::regex_match(failed.error().message(),
                               std::regex("write " + dir + "/tmp-[0-9]+: no space left on device")))
      << failed.error().message();
  EXPECT_EQ(testing::ReadFile(path), "previous");
  EXPECT_TRUE(tempNames(dir).empty());
}

// A signal that asks the program to end, arriving while a write is under way,
// waits until the new file is in place and then ends the program.
TEST_F(FsTest, ASignalDuringAWriteActsOnceTheFileIsInPlace) {
  const std::string path = dir + "/frpc.toml";
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // Each round starts from "previous" again, since the round before left "new" in place.
    testing::WriteFile(path, "previous", 0600);
    // The signal is expected to end the process that writes, so a child does the writing and the
    // parent examines how it ended.
    const pid_t child = fork();
    if (child == 0) {
      AtomicWriteOptions options;
      // The check runs after the temporary file is written and before the rename, which makes it a
      // fixed point in the middle of a write.
      options.check = [sig](const std::string&) -> Status {
        // Were the signal not held back, its default action would end the child here, and the
        // target would still read "previous".
        kill(getpid(), sig);
        return {};
      };
      (void)AtomicWriteFile(path, "new", 0600, options);
      // Reached only if the signal has not acted by the time the write returns; this text would
      // then replace "new" and fail the comparison below.
      testing::WriteFile(path, "went on after the signal");
      // _exit ends the child without running the destructors of the fixture it shares a copy of,
      // so the sandbox stays the parent's to clean up.
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must die of the very signal that was sent; an ordinary exit with some status would
    // not count.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(testing::ReadFile(path), "new");
    EXPECT_TRUE(tempNames(dir).empty());
  }
}

// Killed outright, a writer leaves its temporary file; the next write in that
// directory removes it once it has been left alone for a minute, and nothing
// else: not a fresh one (a writer at work), not a second name of a file, not
// a directory, not another name.
TEST_F(FsTest, TheNextWriteRemovesWhatAWriterKilledOutrightLeft) {
  std::filesystem::create_directories(dir);
  // The pipe tells the parent that the child has written its half and is now inside the fill; no
  // sleep is needed.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    (void)AtomicWriteFileFrom(dir + "/frpc", 0755, [&](int fd, const std::string&) -> Status {
      (void)!::write(fd, "half", 4);
      (void)!::write(ready[1], "x", 1);
      // Keeps the temporary file open and unfinished until SIGKILL arrives, which no handler can
      // catch to tidy up.
      pause();
      return {};
    });
    _exit(0);
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0 instead of blocking forever.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  kill(child, SIGKILL);
  // Waiting makes sure that the child is gone before the directory is listed.
  waitpid(child, nullptr, 0);
  const auto left = tempNames(dir);
  ASSERT_EQ(left.size(), 1u) << "a run killed outright leaves at most its temporary file";

  auto age = [&](const std::string& name, int seconds = 61) {
    // Sets access and modification time back instead of waiting; the default of 61 seconds is just
    // past the one-minute limit.
    const timespec old[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir + "/" + name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  age(left[0]);
  testing::WriteFile(dir + "/tmp-1", "a writer at work");
  // A deployment's file waits for frpc verify (up to 5 s) before its rename: a writer at work too.
  testing::WriteFile(dir + "/tmp-6", "a writer whose check still runs");
  // 30 seconds is old but still under the minute, so this file has to stay.
  age("tmp-6", 30);
  testing::WriteFile(dir + "/shared", "a file with a second name");
  // Both names share one inode, so its link count is 2; ageing tmp-2 ages shared as well. The
  // second name is what keeps it from being removed.
  ASSERT_EQ(link((dir + "/shared").c_str(), (dir + "/tmp-2").c_str()), 0);
  age("tmp-2");
  std::filesystem::create_directories(dir + "/tmp-3");
  age("tmp-3");
  testing::WriteFile(dir + "/tmp-4x", "not our name");
  age("tmp-4x");
  testing::WriteFile(dir + "/tmp-5", "left long ago too");
  age("tmp-5");

  // The target is another file than the one the killed writer was after: the clean-up goes by
  // directory, not by target. Only tmp-5 and the killed writer's file meet every condition.
  ASSERT_TRUE(AtomicWriteFile(dir + "/frpc.pid", "1\n", 0644));
  std::vector<std::string> kept = tempNames(dir);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"tmp-1", "tmp-2", "tmp-3", "tmp-4x", "tmp-6"}));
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
      // A writer repeats the same content each time, so the reader needs to know only the first
      // letter to tell what the rest must be.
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
      // WNOHANG lets the reader go on while writers run. A collected writer is set to 0 and
      // skipped from then on, because waitpid(0) would mean any child in the process group.
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        pid = 0;
      }
    }
    return std::all_of(writers.begin(), writers.end(), [](pid_t p) { return p == 0; });
  };
  while (!allDone()) {
    auto content = ReadFile(path);
    // A rename replaces the name in one step, so the path must exist at every moment and no read
    // may fail.
    ASSERT_TRUE(content) << content.error().message();
    ++reads;
    // The first letter names the writer: 'c' gives 2, and the content must then be exactly 42000
    // times 'c'. Empty content becomes -1, as front() needs at least one character.
    const int i = content->empty() ? -1 : content->front() - 'a';
    if (i < 0 || i >= kWriters || *content != versionOf(i)) ++torn;
  }
  // Without a single read, the zero torn files below would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_TRUE(tempNames(dir).empty());
}

TEST_F(FsTest, CopyFileStreamsThroughTheAtomicWriter) {
  std::string big;
  // Counting numbers do not repeat in a fixed pattern, so a lost, doubled or swapped block would
  // change the content.
  for (int i = 0; big.size() < 300 * 1024; ++i) big += std::to_string(i) + ",";
  testing::WriteFile(dir + "/src", big);

  ASSERT_TRUE(CopyFile(dir + "/src", dir + "/new/dst", 0644));
  EXPECT_EQ(testing::ReadFile(dir + "/new/dst"), big);

  // An existing file is replaced, not rewritten: a second name keeps the old content.
  testing::WriteFile(dir + "/existing", std::string(400 * 1024, 'z'), 0640);
  ASSERT_EQ(link((dir + "/existing").c_str(), (dir + "/second-name").c_str()), 0);
  // The old file is longer than the source, 400 KiB against a little over 300, so overwriting it
  // without cutting it would leave a tail of 'z'.
  ASSERT_TRUE(CopyFile(dir + "/src", dir + "/existing", 0600));
  EXPECT_EQ(testing::ReadFile(dir + "/existing"), big);
  EXPECT_EQ(FileMode(dir + "/existing"), 0600);
  EXPECT_EQ(testing::ReadFile(dir + "/second-name"), std::string(400 * 1024, 'z'));

  auto missing = CopyFile(dir + "/nope", dir + "/out/dst", 0644);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + dir + "/nope: no such file or directory");
  // The source is opened before the target's directory is made, so a missing source leaves no
  // empty directory behind.
  EXPECT_FALSE(Exists(dir + "/out"));

  // /dev/zero never ends, so it has to be refused by its type and not by reading it.
  auto device = CopyFile("/dev/zero", dir + "/zeros", 0644);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "read /dev/zero: not a regular file");
  EXPECT_FALSE(Exists(dir + "/zeros"));
  EXPECT_TRUE(tempNames(dir).empty());
}

// Sets or clears the append-only attribute, under which not even root may
// link a file; false where the file system has no such attribute.
bool setAppendOnly(const std::string& path, bool on) {
#ifdef __linux__
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  // Fails where the file system keeps no such flags. Setting them below also needs a privilege,
  // and its lack gives false as well.
  if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // The flags are written back as a whole set, so the other bits are carried over and only this
  // one changes.
  flags = on ? (flags | FS_APPEND_FL) : (flags & ~FS_APPEND_FL);
  return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
#else
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  return chflags(path.c_str(), on ? (st.st_flags | SF_APPEND) : (st.st_flags & ~SF_APPEND)) == 0;
#endif
}

ino_t inode(const std::string& path) {
  struct stat st{};
  // lstat does not follow links, so a symbolic link gives its own inode and never compares equal
  // to the file it points to.
  lstat(path.c_str(), &st);
  return st.st_ino;
}

TEST_F(FsTest, BackupFileKeepsOneWholeGenerationWithExactlyItsMode) {
  const std::string path = dir + "/frpc.toml", backup = path + ".bak";
  // Nothing to back up is a success with an empty name, not an error, and no backup file appears.
  auto none = BackupFile(path, 0600);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(Exists(backup));

  // Ours and already 0600: the backup is the same file under a second name.
  testing::WriteFile(path, "one", 0600);
  auto first = BackupFile(path, 0600);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, backup);
  EXPECT_EQ(testing::ReadFile(backup), "one");
  EXPECT_EQ(inode(backup), inode(path));
  // Again with nothing changed: the two names already share the file.
  ASSERT_TRUE(BackupFile(path, 0600));
  EXPECT_EQ(inode(backup), inode(path));

  struct Case {
    std::string name;
    // Runs after the configuration is reset to "current" with mode 0600 and changes one
    // circumstance before the backup is made.
    std::function<void()> prepare;
    bool linked;  // false: copied
  };
  const std::string victim = dir + "/victim";
  // A hard link shares owner and mode with the original, so linking fits only when both are
  // already right. A 0644 configuration with a 0600 backup must be copied: changing the link's
  // mode would change the configuration too.
  const std::vector<Case> cases = {
      {"an older backup of another mode", [&] { testing::WriteFile(backup, "older", 0644); }, true},
      {"a configuration of another mode", [&] { chmod(path.c_str(), 0644); }, false},
      {"a configuration owned by another user", [&] { ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0); }, false},
      {"a symbolic link at the backup's name",
       [&] {
         unlink(backup.c_str());
         ASSERT_EQ(symlink(victim.c_str(), backup.c_str()), 0);
       },
       true},
      {"a symbolic link at the configuration's name",
       [&] {
         testing::WriteFile(dir + "/elsewhere.toml", "current", 0600);
         unlink(path.c_str());
         ASSERT_EQ(symlink((dir + "/elsewhere.toml").c_str(), path.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the name first keeps the last case's link, owner or shared inode out of this one;
    // writing through it could change another file.
    unlink(path.c_str());
    testing::WriteFile(path, "current", 0600);
    testing::WriteFile(victim, "victim", 0644);
    c.prepare();
    auto made = BackupFile(path, 0600);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(testing::ReadFile(backup), "current");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(backup)));
    EXPECT_EQ(FileMode(backup), 0600);
    struct stat st{};
    ASSERT_EQ(lstat(backup.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(inode(backup) == inode(path), c.linked);
    // The backup's name may be a link to this file, so unchanged content shows that the link was
    // replaced and not written through.
    EXPECT_EQ(testing::ReadFile(victim), "victim");
    EXPECT_TRUE(tempNames(dir).empty());
  }

  // Where the file cannot be linked (append-only: not even root may), it is copied.
  unlink(path.c_str());
  testing::WriteFile(path, "cannot link", 0600);
  if (!setAppendOnly(path, true)) GTEST_SKIP() << "no append-only attribute on this file system";
  auto copied = BackupFile(path, 0600);
  // Cleared before the assertions: one that returned early would leave a file that cannot be
  // deleted along with the sandbox.
  setAppendOnly(path, false);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(testing::ReadFile(backup), "cannot link");
  EXPECT_NE(inode(backup), inode(path));
  EXPECT_EQ(FileMode(backup), 0600);
  EXPECT_TRUE(tempNames(dir).empty());

  testing::WriteFile(dir + "/file", "x");
  auto blocked = BackupFile(dir + "/file/frpc.toml", 0600);
  ASSERT_FALSE(blocked);
  // Only plain absence counts as nothing to back up; any other failure of the query is reported.
  EXPECT_EQ(blocked.error().message(), "stat " + dir + "/file/frpc.toml: not a directory");
}

// Whatever is not a regular file of at most the limit is refused at once,
// naming the limit; a FIFO without a writer must not block.
// A regular file whose size said 0 when it was opened and that holds more
// than the limit when it is read, as one that grew in between: refused whole,
// never cut to the limit. (Linux's /proc files report size 0.)
TEST_F(FsTest, ReadFileRefusesAFileThatGrewPastTheLimitAfterItsSizeCheck) {
  struct stat st{};
  ASSERT_EQ(stat("/proc/self/status", &st), 0);
  // The test rests on this: with a reported size of 0, a check of the size alone passes the limit
  // of 16, and only counting while reading can refuse the file.
  ASSERT_TRUE(S_ISREG(st.st_mode) && st.st_size == 0);
  auto read = ReadFile("/proc/self/status", 16);
  ASSERT_FALSE(read) << "cut short to " << read->size() << " bytes";
  EXPECT_EQ(read.error().message(), "read /proc/self/status: larger than 16 bytes");
}

TEST_F(FsTest, ReadFileReadsOnlyRegularFilesWithinTheLimit) {
  std::filesystem::create_directories(dir);
  const std::string fifo = dir + "/fifo", link = dir + "/link-to-zero";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", link.c_str()), 0);
  testing::WriteFile(dir + "/exact", std::string(1024, '7'));
  testing::WriteFile(dir + "/over", std::string(1025, '7'));
  testing::WriteFile(dir + "/empty", "");
  struct Case {
    std::string path;
    std::size_t limit;
    std::string result;  // the content, or "error: " and the message
  };
  // The limit itself is still allowed: 1024 bytes pass at 1024, 1025 do not. A limit of 0 admits
  // only an empty file and does not mean "no limit". A link is followed, but the error names the
  // link.
  const std::vector<Case> cases = {
      {dir + "/exact", 1024, std::string(1024, '7')},
      {dir + "/over", 1024, "error: read " + dir + "/over: larger than 1 KiB"},
      {dir + "/over", 1000, "error: read " + dir + "/over: larger than 1000 bytes"},
      {dir + "/over", kReadFileLimit, std::string(1025, '7')},
      {dir + "/empty", 0, ""},
      {dir + "/exact", 0, "error: read " + dir + "/exact: larger than 0 bytes"},
      {fifo, 1024, "error: read " + fifo + ": not a regular file"},
      {"/dev/zero", kReadFileLimit, "error: read /dev/zero: not a regular file"},
      {link, kReadFileLimit, "error: read " + link + ": not a regular file"},
      {dir, kReadFileLimit, "error: read " + dir + ": is a directory"},
      {dir + "/missing", kReadFileLimit, "error: open " + dir + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    auto read = ReadFile(c.path, c.limit);
    EXPECT_EQ(read ? *read : "error: " + read.error().message(), c.result) << c.path << " limit " << c.limit;
  }
  EXPECT_TRUE(IsNotExist(ReadFile(dir + "/missing").error()));
}

}  // namespace
}  // namespace relaydeck::util
