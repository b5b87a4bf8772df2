// Bringing the installed frpc up to the embedded one: -install points the way,
// -update-binary replaces the file atomically around a running frpc.
#include <gtest/gtest.h>
#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <pwd.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "menu/menu_screens.h"
#include "support/pty.h"

namespace relaydeck::testing::e2e {
namespace {

constexpr const char* kConfig = "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n";

// An open file, closed at the end.
struct UniqueFile {
  int fd;
  explicit UniqueFile(const std::string& path) : fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~UniqueFile() {
    if (fd >= 0) close(fd);
  }
};

class UpdateBinary : public EndToEnd {
 protected:
  void installPrevious() {
    WriteFile(binary(), ReadFile(StandinPreviousFrpcPath()), 0755);
    WriteFile(config(), kConfig, 0600);
  }
  // A restart after the update is followed by frpc's verdict.
  std::string updated(const std::string& how) const {
    const std::string line = "frpc 已" + how + binary() + "（版本：0.64.0 → " STANDIN_FRPC_VERSION "）\n";
    return how.find("重新启动") == std::string::npos ? line : line + LoggedIn("127.0.0.1:7000");
  }
  // frpc/ becomes nobody's, and so does a launchd state outside root's HOME,
  // as a Mac keeps it: the options that run the program as nobody.
  RunOptions handToNobody() {
    const passwd* nobody = getpwnam("nobody");
    EXPECT_NE(nobody, nullptr);
    if (nobody == nullptr) return {};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.Frpc())) {
      EXPECT_EQ(chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    EXPECT_EQ(chown(sandbox.Frpc().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const std::string launchdDir = sandbox.root() + "/launchd-of-nobody";
    std::filesystem::create_directory(launchdDir);
    EXPECT_EQ(chmod(launchdDir.c_str(), 0777), 0);
    return {.env = {{"TESTBED_LAUNCHD_DIR", launchdDir}}, .asNobody = true};
  }
  void expectEmbedded() const {
    EXPECT_EQ(ReadFile(binary()), ReadFile(StandinFrpcPath()));
    EXPECT_EQ(FileMode(binary()), 0755u);
  }
};

TEST_F(UpdateBinary, MissingIsWrittenIdenticalIsLeftAlone) {
  expectLine(run({"-update-binary"}), "frpc 已安装到：" + binary() + "（版本：" STANDIN_FRPC_VERSION "）\n");
  expectEmbedded();

  struct stat before{};
  ASSERT_EQ(stat(binary().c_str(), &before), 0);
  expectLine(run({"-update-binary"}), "frpc 已是内置版本（" STANDIN_FRPC_VERSION "），无需更新：" + binary() + "\n");
  struct stat after{};
  ASSERT_EQ(stat(binary().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  // No temporary file is left beside it.
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.Frpc())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tmp-")) << entry.path();
  }
}

TEST_F(UpdateBinary, ADifferentFileIsReplaced) {
  installPrevious();
  chmod(binary().c_str(), 0700);
  expectLine(run({"-update-binary"}), updated("更新："));
  expectEmbedded();
  EXPECT_TRUE(frpcs().empty()) << "nothing ran before, nothing runs after";
}

TEST_F(UpdateBinary, ARunningBackgroundFrpcIsStoppedAndStartedOnTheNewFile) {
  installPrevious();
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  const long old = recordedPID();
  expectLine(run({"-update-binary"}), updated("更新并重新启动（模式：process）："));
  expectEmbedded();
  const long fresh = recordedPID();
  EXPECT_NE(fresh, old);
  EXPECT_FALSE(IsAlive(old));
  EXPECT_EQ(frpcs(), std::vector<long>{fresh});
  EXPECT_EQ(ReadFile(ProcFile(fresh, "exe")), ReadFile(StandinFrpcPath())) << "it runs the new file";
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

TEST_F(UpdateBinary, TheAgentsFrpcIsStoppedAndStartedOnTheNewFile) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  installPrevious();
  expectLine(run({"-enable-service"}), ServiceEnabled(LoggedIn("127.0.0.1:7000")));
  const long old = waitForOneFrpc();
  ASSERT_NE(old, 0);
  expectLine(run({"-update-binary"}), updated("更新并重新启动（模式：service）："));
  expectEmbedded();
  const long fresh = waitForOneFrpc(old);
  ASSERT_NE(fresh, 0);
  EXPECT_EQ(ReadFile(ProcFile(fresh, "exe")), ReadFile(StandinFrpcPath()));
  expectLine(run({"-disable-service"}), "自启服务已卸载（类型：launchd），frpc 已停止\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
}

// Ctrl-C, a SIGTERM or a closed terminal while the old frpc takes its time to
// stop: the update runs whole, says what it did, and only then do the signals
// end the program. frpc runs on the new file and nothing temporary is left.
TEST_F(UpdateBinary, ASignalDuringTheUpdateActsOnlyOnceFrpcRunsOnTheNewFile) {
  struct Case {
    int signal;
    bool service;
  };
  for (const Case c : {Case{SIGINT, false}, Case{SIGTERM, true}, Case{SIGHUP, true}}) {
    SCOPED_TRACE(strsignal(c.signal));
    if (c.service && !Exists(StandinLaunchctlPath())) continue;
    installPrevious();
    // It ignores signal 15: the stop waits for the time-out before signal 9.
    const RunOptions stubborn{.env = {{"FRPC_STANDIN_IGNORE_TERM", "1"}}};
    if (c.service) {
      expectLine(run({"-enable-service"}, stubborn), ServiceEnabled(LoggedIn("127.0.0.1:7000")));
    } else {
      expectLine(run({"-start"}, stubborn), "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
    }
    const long old = waitForOneFrpc();
    ASSERT_NE(old, 0);

    RunResult updating;
    // launchd spawns the agent's frpc as it loads it: the wait the signal ends is the login's.
    std::thread update([&] { updating = run({"-update-binary"}, {.env = {{"TESTBED_LAUNCHD_SPAWN_DELAY_MS", "0"}}}); });
    // The new file is complete beside the old one once the stop begins.
    auto tempFile = [&] {
      for (const auto& entry : std::filesystem::directory_iterator(sandbox.Frpc())) {
        if (entry.path().filename().string().starts_with("tmp-")) return true;
      }
      return false;
    };
    // The program is this process's child: one it forks to run launchctl or
    // frpc carries the same command line until it execs, and a signal sent
    // there would never reach the update. The temporary file exists only
    // inside the held section, so a signal sent while it is there is held.
    pid_t program = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
          program = ourProgram("-update-binary");
          return program != 0 && tempFile();
        },
        10s));
    if (program != 0) kill(program, c.signal);
    update.join();

    EXPECT_EQ(updating.signal, c.signal) << "the signal was lost";
    // The update runs whole; the wait for frpc's login that follows it is what the signal ends.
    EXPECT_EQ(updating.out, "frpc 已" + std::string(c.service ? "更新并重新启动（模式：service）：" : "更新并重新启动（模式：process）：") +
                                binary() + "（版本：0.64.0 → " STANDIN_FRPC_VERSION "）\n");
    EXPECT_EQ(updating.err, "没有等到 frpc 登录服务器 127.0.0.1:7000 的结果（等待被中断）；frpc 仍在运行\n");
    expectEmbedded();
    EXPECT_FALSE(tempFile());
    const long fresh = waitForOneFrpc(old);
    ASSERT_NE(fresh, 0);
    EXPECT_EQ(ReadFile(ProcFile(fresh, "exe")), ReadFile(StandinFrpcPath())) << "it runs the new file";
    if (c.service) {
      expectLine(run({"-disable-service"}), "自启服务已卸载（类型：launchd），frpc 已停止\n");
    } else {
      EXPECT_EQ(recordedPID(), fresh);
      expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
    }
    EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
  }
}

// The user's own frpc directory made read-only: the new file cannot be
// written, so the old one stays and so does the frpc running on it.
TEST_F(UpdateBinary, AFailedWriteKeepsTheOldFileAndTheRunningFrpc) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  installPrevious();
  const RunOptions asNobody = handToNobody();
  expectLine(run({"-start"}, asNobody), "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  const long running = recordedPID();
  const std::string previous = ReadFile(binary());
  ASSERT_EQ(chmod(sandbox.Frpc().c_str(), 0555), 0);

  const RunResult r = run({"-update-binary"}, asNobody);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("更新 frpc 失败：写入 frpc 二进制失败: ")) << r.err;
  EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(binary()), previous);
  EXPECT_EQ(frpcs(), std::vector<long>{running});
  EXPECT_EQ(recordedPID(), running);

  ASSERT_EQ(chmod(sandbox.Frpc().c_str(), 0755), 0);
  expectLine(run({"-stop"}, asNobody), "frpc 已停止（模式：process）\n");
}

// Only a runnable regular file is installed. Everything else at frpc's path
// is named as what it is by -install and -verify (which fail) with the one
// command that mends it, and -update-binary mends it: every such thing but a
// directory, which is the user's to move.
TEST_F(UpdateBinary, EveryCommandTellsTheSameAboutWhatIsAtTheExecutablePath) {
  const std::string embedded = ReadFile(StandinFrpcPath());
  const std::string rewrite = "，请执行 -update-binary 重新写入";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string described;
    bool mended;
  };
  const Case cases[] = {
      {"the embedded bytes without the execute bits", [&] { WriteFile(binary(), embedded, 0644); },
       "frpc 可执行文件没有执行权限：" + binary() + rewrite, true},
      {"other bytes without the execute bits", [&] { WriteFile(binary(), "#!/bin/sh\n", 0600); },
       "frpc 可执行文件没有执行权限：" + binary() + rewrite, true},
      {"a dangling symbolic link", [&] { ASSERT_EQ(symlink("gone", binary().c_str()), 0); },
       "frpc 可执行文件是指向不存在文件的符号链接：" + binary() + rewrite, true},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(binary().c_str(), 0755), 0); },
       "frpc 可执行文件不是普通文件：" + binary() + rewrite, true},
      {"a directory", [&] { ASSERT_EQ(mkdir(binary().c_str(), 0755), 0); },
       "frpc 可执行文件的位置是一个目录：" + binary() + "，请先移走或删除该目录，再执行 -install", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(sandbox.Frpc());
    WriteFile(config(), kConfig, 0600);
    c.make();
    expectLine(run({"-install"}), "", "安装 frpc 失败：" + c.described + "\n");
    expectLine(run({"-verify"}), "", "校验失败：" + c.described + "\n");
    expectLine(run({"-start"}), "", "启动失败：" + c.described + "\n");
    if (!c.mended) {
      expectLine(run({"-update-binary"}), "", "更新 frpc 失败：" + c.described + "\n");
      EXPECT_TRUE(std::filesystem::is_directory(binary()));
      continue;
    }
    const RunResult r = sandbox.Run("/bin/sh", {"-c", "umask 027 && exec \"$0\" -update-binary", ProgramPath()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("frpc 已")) << r.out;
    EXPECT_EQ(ReadFile(binary()), embedded);
    EXPECT_EQ(FileMode(binary()), 0750u);
    expectLine(run({"-install"}), "检测到已存在 frpc，可执行路径：" + binary() + "\n");
    EXPECT_TRUE(run({"-verify"}).out.starts_with("frpc 校验通过："));
  }
}

// The menu's install over a file that cannot run offers the update that mends it.
TEST_F(UpdateBinary, TheMenusInstallOffersToMendAFileThatCannotRun) {
  installPrevious();
  ASSERT_EQ(chmod(binary().c_str(), 0644), 0);
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext("安装 frpc 失败：frpc 可执行文件没有执行权限：" + binary() +
                              "，请执行 -update-binary 重新写入\n是否现在更新为内置版本？(y/N): "));
  pty->Send("y\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 已更新：" + binary() + "（版本：未知 → " STANDIN_FRPC_VERSION "）\n" + screens::kPause));
  expectEmbedded();
  pty->Send("\n5\n");
  ASSERT_TRUE(pty->Expect("已退出。\n"));
}

// Once the file is replaced, nothing could ever prove the recorded process
// ours: one that cannot be told apart now keeps its file.
TEST_F(UpdateBinary, TheFileUnderARecordedProcessThatCannotBeToldApartIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  installPrevious();
  UnrelatedProcess rootsProcess;  // not nobody's to look into
  const std::string id = std::to_string(rootsProcess.pid);
  WriteFile(pidFile(), id + "\n");
  const RunOptions asNobody = handToNobody();
  const std::string previous = ReadFile(binary());

  expectLine(run({"-update-binary"}, asNobody), "",
             "更新 frpc 失败：无法确认 PID 文件中的进程 " + id + " 是本目录的 frpc（未发送信号，PID 文件保留）: stat /proc/" +
                 id + "/exe: permission denied\n");
  EXPECT_EQ(ReadFile(binary()), previous);
  EXPECT_EQ(ReadFile(pidFile()), id + "\n");
  EXPECT_TRUE(IsAlive(rootsProcess.pid));
}

// The rename fails after frpc was stopped for it (the old file is immutable,
// which root cannot bypass): frpc is started again on the old file.
TEST_F(UpdateBinary, AWriteThatFailsAfterTheStopStartsFrpcAgain) {
  installPrevious();
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  const long old = recordedPID();
  const std::string previous = ReadFile(binary());
  auto setImmutable = [&](bool on) {
#ifdef __linux__
    UniqueFile file(binary());
    int flags = 0;
    if (ioctl(file.fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ioctl(file.fd, FS_IOC_SETFLAGS, &flags) == 0;
#else
    struct stat st{};
    if (stat(binary().c_str(), &st) != 0) return false;
    return chflags(binary().c_str(), on ? (st.st_flags | SF_IMMUTABLE) : (st.st_flags & ~SF_IMMUTABLE)) == 0;
#endif
  };
  if (!setImmutable(true)) GTEST_SKIP() << "this file system keeps no immutable flag";

  const RunResult r = run({"-update-binary"});
  setImmutable(false);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("更新 frpc 失败：写入 frpc 二进制失败: rename ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" " + binary() + ": operation not permitted\n")) << r.err;
  EXPECT_EQ(ReadFile(binary()), previous);
  const long again = recordedPID();
  EXPECT_NE(again, old);
  EXPECT_FALSE(IsAlive(old));
  EXPECT_EQ(frpcs(), std::vector<long>{again}) << "frpc was not started again";
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

TEST_F(UpdateBinary, InstallOverADifferentFilePointsToTheUpdate) {
  installPrevious();
  const std::string previous = ReadFile(binary());
  expectLine(run({"-install"}), "检测到已存在 frpc，可执行路径：" + binary() + "\n已安装的 frpc 与内置版本不同，可执行 -update-binary 更新。\n");
  EXPECT_EQ(ReadFile(binary()), previous) << "-install replaced an existing file";
}

TEST_F(UpdateBinary, TheMenusInstallOffersTheUpdate) {
  installPrevious();
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  const std::string found = "检测到已存在 frpc，可执行路径：" + binary() + "\n已安装的 frpc 与内置版本不同，可执行 -update-binary 更新。\n";
  const std::string question = "是否现在更新为内置版本？(y/N): ";
  // Declined: nothing changes.
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext(found + question));
  pty->Send("n\n");
  ASSERT_TRUE(pty->ExpectNext("已取消更新。\n" + std::string(screens::kPause)));
  EXPECT_EQ(ReadFile(binary()), ReadFile(StandinPreviousFrpcPath()));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  // Accepted: replaced, and the next install finds it current.
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext(found + question));
  pty->Send(" YES \n");
  ASSERT_TRUE(pty->ExpectNext(updated("更新：") + screens::kPause));
  expectEmbedded();
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext("检测到已存在 frpc，可执行路径：" + binary() + "\n" + screens::kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("5\n");
  ASSERT_TRUE(pty->ExpectNext("已退出。\n"));
}

// Input that ends at the question is no answer: the update is cancelled, and said to be.
TEST_F(UpdateBinary, EndOfInputAtTheUpdateQuestionCancelsIt) {
  installPrevious();
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->Expect("是否现在更新为内置版本？(y/N): "));
  pty->Send("\x04");
  ASSERT_TRUE(pty->Expect("已取消更新。\n"));
  EXPECT_EQ(ReadFile(binary()), ReadFile(StandinPreviousFrpcPath()));
}

}  // namespace
}  // namespace relaydeck::testing::e2e
