#pragma once

// Test support for fault injection: scratch file systems that can be filled
// up or made read-only, programs started without waiting (to be killed at a
// chosen moment, or released together), and snapshots of directory trees to
// prove that a failure lost nothing.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace relaydeck::testing {

// Puts this test process into a mount namespace of its own (once), so that
// whatever a test mounts disappears with the process, even after a crash.
// Must run while the process has a single thread; false when not allowed, in
// which case mounts are plain and their owners unmount them.
inline bool PrivateMounts() {
  static const bool done = [] {
    if (unshare(CLONE_NEWNS) != 0) return false;
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }();
  return done;
}

// A tmpfs of a given size mounted at dir for one test.
class ScratchMount {
 public:
  ScratchMount(std::string dir, std::size_t bytes) : dir_(std::move(dir)) {
    std::error_code ignored;
    std::filesystem::create_directories(dir_, ignored);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      error_ = "mount -t tmpfs " + dir_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~ScratchMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  ScratchMount(const ScratchMount&) = delete;
  ScratchMount& operator=(const ScratchMount&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }  // why it is not mounted

  bool RemountReadOnly() { return mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

  std::size_t FreeBytes() const {
    struct statvfs st{};
    if (statvfs(dir_.c_str(), &st) != 0) return 0;
    return static_cast<std::size_t>(st.f_bavail) * st.f_frsize;
  }

  // Fills the file system with a filler file, then gives back freeBytes
  // (rounded up to whole pages), so the next writes fail once they pass that.
  void FillLeaving(std::size_t freeBytes) {
    const std::string filler = dir_ + "/.filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(64 * 1024, 'f');
    off_t size = 0;
    for (;;) {
      const ssize_t n = write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    const off_t page = 4096;
    const off_t giveBack = static_cast<off_t>((freeBytes + page - 1) / page * page);
    (void)!ftruncate(fd, size > giveBack ? size - giveBack : 0);
    close(fd);
  }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// dir made read-only in place by a read-only bind mount of itself. Unlike a
// remount of a whole file system, this works while files in it are open for
// writing (a running frpc's log).
class ReadOnlyBind {
 public:
  explicit ReadOnlyBind(std::string dir) : dir_(std::move(dir)) {
    if (mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = "mount --bind " + dir_ + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = "mount -o remount,bind,ro " + dir_ + ": " + std::strerror(errno);
    }
  }
  ~ReadOnlyBind() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  ReadOnlyBind(const ReadOnlyBind&) = delete;
  ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;

  bool readOnly() const { return mounted_ && error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// Whether this build runs under AddressSanitizer, where every program start
// costs about ten times as much and memory figures carry its shadow.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// A figure for the reliability record: printed as "FIGURE <text>" in the test
// output and kept as a property of the test in its XML report.
inline void RecordFigure(const std::string& text) {
  std::printf("FIGURE %s\n", text.c_str());
  std::fflush(stdout);
  ::testing::Test::RecordProperty("figure", text);
}

// Whether the file at path holds exactly expected; a failure says how it
// differs without printing large contents.
inline ::testing::AssertionResult FileHolds(const std::string& path, const std::string& expected) {
  if (!Exists(path)) return ::testing::AssertionFailure() << path << " does not exist";
  const std::string actual = ReadFile(path);
  if (actual == expected) return ::testing::AssertionSuccess();
  if (actual.size() < 200 && expected.size() < 200) {
    return ::testing::AssertionFailure() << path << " holds \"" << actual << "\", not \"" << expected << "\"";
  }
  const auto diff = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure() << path << " holds " << actual.size() << " bytes, expected " << expected.size()
                                       << ", first difference at byte " << (diff.first - actual.begin());
}

// An id that no process holds now: that of a child already collected.
inline pid_t DeadPID() {
  const pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

// Every entry under root: regular files with their bytes and permission bits,
// directories with theirs, anything else by type.
using TreeSnapshot = std::map<std::string, std::string>;

inline TreeSnapshot Snapshot(const std::string& root) {
  TreeSnapshot tree;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st{};
    if (lstat(path.c_str(), &st) != 0) continue;
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o ", static_cast<unsigned>(st.st_mode & 07777));
    const std::string relative = path.substr(root.size());
    if (S_ISREG(st.st_mode)) {
      tree[relative] = std::string("file ") + mode + ReadFile(path);
    } else if (S_ISDIR(st.st_mode)) {
      tree[relative] = std::string("dir ") + mode;
    } else {
      tree[relative] = std::string("other ") + mode;
    }
  }
  return tree;
}

// Names of the "tmp-<n>" files the atomic write leaves only when it is cut short.
inline std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("tmp-")) found.push_back(name);
  }
  return found;
}

// "tmp-<digits>" as "tmp-N", so messages naming a temporary file compare exactly.
inline std::string NormalizeTempNames(const std::string& text) {
  static const std::regex temp("tmp-[0-9]+");
  return std::regex_replace(text, temp, "tmp-N");
}

// A program started in a sandbox without waiting for it: its output goes to
// files, and Wait returns how it ended and its peak memory.
struct Finished {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  long maxRssKb = 0;
  std::chrono::milliseconds took{0};
  std::string out, err;
};

// A pipe whose closing releases every program started behind it at once.
struct Gate {
  int read = -1, write = -1;
};

class StartedProgram {
 public:
  // Starts program with args in sandbox; behind a gate, the child first waits
  // until the gate's write end is closed, so several start together.
  StartedProgram(const Sandbox& sandbox, const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}, Gate gate = {}) {
    static int serial = 0;
    const std::string base = sandbox.root() + "/started-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    auto fullEnv = sandbox.Environment();
    for (const auto& [key, value] : env) fullEnv[key] = value;
    std::vector<std::string> envStrings, argv = {program};
    for (const auto& [key, value] : fullEnv) envStrings.push_back(key + "=" + value);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cArgv, cEnv;
    for (auto& s : argv) cArgv.push_back(s.data());
    cArgv.push_back(nullptr);
    for (auto& s : envStrings) cEnv.push_back(s.data());
    cEnv.push_back(nullptr);
    const int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const std::string cwd = sandbox.work();
    pid_ = fork();
    if (pid_ == 0) {
      if (gate.read >= 0) {
        close(gate.write);
        char c;
        while (read(gate.read, &c, 1) < 0 && errno == EINTR) {
        }
      }
      dup2(null, 0);
      dup2(out, 1);
      dup2(err, 2);
      if (chdir(cwd.c_str()) != 0) _exit(126);
      execve(cArgv[0], cArgv.data(), cEnv.data());
      _exit(127);
    }
    started_ = std::chrono::steady_clock::now();
    close(out);
    close(err);
    close(null);
  }
  ~StartedProgram() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  pid_t pid() const { return pid_; }
  void Kill() const { kill(pid_, SIGKILL); }

  Finished Wait() {
    Finished f;
    int status = 0;
    rusage usage{};
    while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    f.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    if (WIFEXITED(status)) f.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
    f.maxRssKb = usage.ru_maxrss;
    f.out = ReadFile(outPath_);
    f.err = ReadFile(errPath_);
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
    return f;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string outPath_, errPath_;
  std::chrono::steady_clock::time_point started_;
};

// Runs the built relaydeck once for each argument list, all released at the
// same instant, and returns how each ended, in order.
inline std::vector<Finished> RunTogether(const Sandbox& sandbox, const std::vector<std::vector<std::string>>& argLists,
                                         const std::map<std::string, std::string>& env = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  std::vector<std::unique_ptr<StartedProgram>> started;
  for (const auto& args : argLists) {
    started.push_back(std::make_unique<StartedProgram>(sandbox, ProgramPath(), args, env, Gate{fds[0], fds[1]}));
  }
  close(fds[0]);
  close(fds[1]);  // every child's read returns now
  std::vector<Finished> results;
  for (auto& program : started) results.push_back(program->Wait());
  return results;
}

}  // namespace relaydeck::testing
