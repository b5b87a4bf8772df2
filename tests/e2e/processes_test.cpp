// Who may drive frpc, how a running one is recognised, and what a signal may
// cut: root is turned away before anything changes, an frpc whose file was
// deleted under it is still ours to report and stop, and a signal that asks
// the program to end waits for the step under way.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"

namespace relaydeck::testing::e2e {
namespace {

constexpr const char* kConfig = "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n";

class Processes : public EndToEnd {
 protected:
  void installAndStart() {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    WriteFile(config(), kConfig, 0600);
    expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  }

  // Every file under the sandbox with its size and modification time.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.root())) {
      struct stat st{};
      if (lstat(entry.path().c_str(), &st) != 0) continue;
      files[entry.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                     std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    }
    return files;
  }
};

const std::string kAsRoot =
    "请勿以 root 身份执行此操作：它会调用 launchctl 或启动、停止 frpc，以 root 执行会落到系统域并留下 root 所有的文件。";

TEST_F(Processes, RootIsTurnedAwayFromEveryActionThatDrivesFrpcOrLaunchd) {
  installAndStart();
  const long running = recordedPID();
  // Other bytes at frpc/frpc: an update would otherwise replace the file.
  WriteFile(binary() + ".other", ReadFile(StandinPreviousFrpcPath()), 0755);
  std::filesystem::rename(binary() + ".other", binary());
  const auto before = snapshot();

  const RunOptions sudo{.env = {{"RELAYDECK_TESTBED_EUID", "0"}, {"SUDO_USER", "alice"}}};
  for (const char* action : {"-start", "-stop", "-restart", "-status", "-enable-service", "-disable-service",
                             "-update-binary"}) {
    const RunResult r = run({action}, sudo);
    EXPECT_EQ(r.exitCode, 1) << action;
    EXPECT_EQ(r.out, "") << action;
    EXPECT_EQ(r.err, kAsRoot + "请不要加 sudo，以用户 alice 的身份运行。\n") << action;
  }
  // Logged in as root, with no sudo behind it or sudo run from a root shell
  // (running as user root is no advice); a name that could move the cursor is escaped.
  const RunResult direct = run({"-stop"}, {.env = {{"RELAYDECK_TESTBED_EUID", "0"}}, .unsetEnv = {"SUDO_USER"}});
  expectLine(direct, "", kAsRoot + "请以登录这台 Mac 的普通用户身份运行。\n");
  const RunResult rootShell = run({"-stop"}, {.env = {{"RELAYDECK_TESTBED_EUID", "0"}, {"SUDO_USER", "root"}}});
  expectLine(rootShell, "", kAsRoot + "请以登录这台 Mac 的普通用户身份运行。\n");
  const RunResult odd = run({"-stop"}, {.env = {{"RELAYDECK_TESTBED_EUID", "0"}, {"SUDO_USER", "al\x1b[2Jice"}}});
  expectLine(odd, "", kAsRoot + "请不要加 sudo，以用户 al\\x1b[2Jice 的身份运行。\n");
  EXPECT_EQ(snapshot(), before) << "something was written";
  EXPECT_EQ(frpcs(), std::vector<long>{running});

  // Reading is harmless as root; another user id is no root.
  EXPECT_EQ(run({"-logs"}, sudo).exitCode, 0);
  expectLine(run({"-status"}, {.env = {{"RELAYDECK_TESTBED_EUID", "501"}}}),
             "frpc 正在运行 (pid=" + std::to_string(running) + ")\n" + connectedTo("127.0.0.1:7000"));
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

TEST_F(Processes, AnFrpcWhoseFileWasDeletedIsStillOursToReportAndStop) {
  installAndStart();
  const long running = recordedPID();
  ASSERT_EQ(unlink(binary().c_str()), 0);
  ASSERT_TRUE(IsAlive(running));

  expectLine(run({"-status"}), "frpc 正在运行 (pid=" + std::to_string(running) + ")\n" + connectedTo("127.0.0.1:7000"));
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
  EXPECT_TRUE(frpcs().empty());
  EXPECT_FALSE(Exists(pidFile()));

  // The update puts the file back and moves the running frpc onto it.
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  const long again = recordedPID();
  ASSERT_EQ(unlink(binary().c_str()), 0);
  expectLine(run({"-update-binary"}), "frpc 已安装到：" + binary() + "（版本：" STANDIN_FRPC_VERSION "）\n");
  const long fresh = recordedPID();
  EXPECT_NE(fresh, again);
  EXPECT_EQ(frpcs(), std::vector<long>{fresh});
  EXPECT_EQ(ReadFile(ProcFile(fresh, "exe")), ReadFile(StandinFrpcPath())) << "it runs the new file";
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

TEST_F(Processes, AnFrpcStartedAfterTheRecordIsNotTheOneItNames) {
  installAndStart();
  const long running = recordedPID();
  ASSERT_EQ(unlink(binary().c_str()), 0);
  // A record an hour older than the process: its id was taken again since.
  const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, pidFile().c_str(), anHourAgo, 0), 0);

  expectLine(run({"-status"}), "检测到遗留 PID 文件，已清理。frpc 未运行。\n");
  EXPECT_TRUE(IsAlive(running)) << "a process the record cannot name was signalled";
  ASSERT_EQ(kill(static_cast<pid_t>(running), SIGTERM), 0);
}

// Another user's frpc run from this directory (a shared one) is theirs: not
// named by -status, no hindrance to a start, never signalled by -stop.
TEST_F(Processes, AnotherUsersFrpcOfThisDirectoryIsNotOurs) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  const std::string theirConfig = sandbox.root() + "/theirs.toml";
  WriteFile(theirConfig, kConfig, 0644);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                   binary(), "-c", theirConfig};
  std::vector<std::string> environment;
  for (const auto& [key, value] : sandbox.Environment()) environment.push_back(key + "=" + value);
  std::vector<char*> cArgv, cEnvironment;
  for (std::string& arg : argv) cArgv.push_back(arg.data());
  for (std::string& entry : environment) cEnvironment.push_back(entry.data());
  cArgv.push_back(nullptr);
  cEnvironment.push_back(nullptr);
  const pid_t theirs = fork();
  if (theirs == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execve(cArgv[0], cArgv.data(), cEnvironment.data());
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return frpcs() == std::vector<long>{theirs}; }, 5s));

  expectLine(run({"-status"}), "frpc 未运行（PID 文件不存在）\n");
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  const long ours = recordedPID();
  expectLine(run({"-status"}), "frpc 正在运行 (pid=" + std::to_string(ours) + ")\n" + connectedTo("127.0.0.1:7000"));
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
  EXPECT_TRUE(IsAlive(theirs)) << "another user's frpc was signalled";
  kill(theirs, SIGKILL);
  waitpid(theirs, nullptr, 0);
}

// A SIGTERM while frpc judges the new configuration: the write finishes,
// backup and all, and only then does the signal end the program. (The
// download before it stays interruptible, so the outcome line is not held for.)
TEST_F(Processes, ASignalDuringADeploymentActsOnceTheConfigurationIsInPlace) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  // An frpc whose checker takes its time.
  WriteFile(binary(), "#!/bin/sh\n[ \"$1\" = verify ] && sleep 1 && echo \"frpc: the configuration file $3 syntax is ok\"\n", 0755);
  const std::string source = sandbox.root() + "/new.toml";
  WriteFile(source, "serverAddr = \"new.example.net\"\n");

  RunResult deployed;
  std::thread deploy([&] { deployed = run({"-deploy-config", "-config-source", source}); });
  pid_t program = 0;
  auto checking = [&] {
    for (pid_t p : sandbox.Processes()) {
      const auto args = CommandLine(p);
      if (!args.empty() && args[0] == ProgramPath() && ParentOf(p) == getpid()) program = p;
      if (args.size() > 2 && args[2] == "verify") return program != 0;
    }
    return false;
  };
  EXPECT_TRUE(WaitFor(checking, 5s));
  if (program != 0) kill(program, SIGTERM);
  deploy.join();

  EXPECT_EQ(deployed.signal, SIGTERM);
  EXPECT_EQ(ReadFile(config()), "serverAddr = \"new.example.net\"\n");
  EXPECT_EQ(ReadFile(config() + ".bak"), kConfig);
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.Frpc())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("tmp-")) << entry.path();
  }
}

// A SIGTERM while -enable-service hands the background frpc over to the agent:
// the agent takes over and the outcome is said, and only then does the signal
// end the program. The one hold that keeps this is the handler's.
TEST_F(Processes, ASignalDuringAnEnableActsOnceTheAgentRunsFrpc) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  // It ignores signal 15: the hand-over waits for the time-out before signal 9.
  expectLine(run({"-start"}, {.env = {{"FRPC_STANDIN_IGNORE_TERM", "1"}}}), "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  const long background = recordedPID();

  RunResult enabled;
  // launchd spawns the agent's frpc as it loads it: the wait the signal ends is the login's.
  std::thread enable([&] { enabled = run({"-enable-service"}, {.env = {{"TESTBED_LAUNCHD_SPAWN_DELAY_MS", "0"}}}); });
  // The program (this process's child, not one it forked) waits for the background frpc to end.
  pid_t program = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        program = ourProgram("-enable-service");
        // Still the hand-over (the background frpc lives), not the wait for the agent's login.
        return program != 0 && ReadFile(ProcFile(program, "wchan")).find("nanosleep") != std::string::npos &&
               IsAlive(background);
      },
      10s));
  if (program != 0) kill(program, SIGTERM);
  enable.join();

  EXPECT_EQ(enabled.signal, SIGTERM) << "the signal was lost";
  // The hand-over runs whole; the wait for the agent's login that follows it is what the signal ends.
  EXPECT_EQ(enabled.out, ServiceEnabled(""));
  EXPECT_EQ(enabled.err, "没有等到 frpc 登录服务器 127.0.0.1:7000 的结果（等待被中断）；frpc 仍在运行\n");
  EXPECT_FALSE(IsAlive(background));
  const long agents = waitForOneFrpc(background);
  EXPECT_NE(agents, 0) << "the agent's frpc does not run";
  EXPECT_FALSE(Exists(pidFile()));
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
}

}  // namespace
}  // namespace relaydeck::testing::e2e
