// -start, -stop, -restart and -status of the built program, in a sandbox, with
// the stand-in frpc: real processes, real signals.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "support/pty.h"

namespace relaydeck::testing::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kConfig = "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n";
// What the stand-in's login to kConfig's server says.
const std::string kUp = LoggedIn("127.0.0.1:7000");

// The state letter of /proc/<pid>/stat; '?' when there is no such process.
char processState(long pid) {
  const std::string stat = ReadFile(ProcFile(pid, "stat"));
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

// The descriptors of pid other than sockets (the stand-in's own connection to the frps it plays).
std::vector<int> openFds(long pid) {
  std::vector<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator(ProcFile(pid, "fd"))) {
    if (std::filesystem::read_symlink(entry.path()).string().starts_with("socket:")) continue;
    fds.push_back(std::stoi(entry.path().filename().string()));
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

std::string fdTarget(long pid, int fd) { return std::filesystem::read_symlink(ProcFile(pid, "fd/" + std::to_string(fd))); }

// An id that no process holds now: that of a child that has been collected.
pid_t deadPID() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class RunnerProgram : public EndToEnd {
 protected:
  void SetUp() override {
    RunResult installed = run(std::vector<std::string>{"-install"});
    ASSERT_EQ(installed.err, "");
    WriteFile(config(), kConfig);
  }

  using EndToEnd::run;
  RunResult run(const std::string& option, std::map<std::string, std::string> env = {}) const {
    return run(std::vector<std::string>{option}, {.env = std::move(env)});
  }

  bool haveLaunchd() const { return Exists(StandinLaunchctlPath()); }
  RunResult launchctl(const std::vector<std::string>& args) const { return sandbox.Run(sandbox.bin() + "/launchctl", args); }

  // The process id launchd lists for the agent's frpc; 0 when none runs.
  long agentPID() const {
    RunResult listed = launchctl({"list", "com.frpc.client"});
    const auto at = listed.out.find("\"PID\" = ");
    return listed.exitCode == 0 && at != std::string::npos ? std::stol(listed.out.substr(at + 8)) : 0;
  }

  void TearDown() override {
    if (haveLaunchd()) (void)launchctl({"testbed-shutdown"});
    EndToEnd::TearDown();
  }
};

TEST_F(RunnerProgram, StartStatusStopAndRestartInProcessMode) {
  expectLine(run("-start"), "frpc 已启动（模式：process）\n" + kUp);
  const long pid = recordedPID();
  EXPECT_EQ(ReadFile(pidFile()), std::to_string(pid) + "\n");
  EXPECT_EQ(FileMode(pidFile()), 0644u);
  ASSERT_TRUE(IsAlive(pid));

  // Exactly its path, -c and the configuration; nothing but /dev/null and the log.
  EXPECT_EQ(relaydeck::testing::CommandLine(pid), (std::vector<std::string>{binary(), "-c", config()}));
  // The stand-in holds its configuration open until it prints the start line.
  const std::string started = startLine(pid, std::string(kConfig).size());
  ASSERT_EQ(WithoutStamps(log()), started);
  EXPECT_EQ(openFds(pid), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(fdTarget(pid, 0), "/dev/null");
  EXPECT_EQ(fdTarget(pid, 1), sandbox.Frpc("frpc.log"));
  EXPECT_EQ(fdTarget(pid, 2), sandbox.Frpc("frpc.log"));
  EXPECT_EQ(getsid(static_cast<pid_t>(pid)), pid) << "frpc must lead a session of its own";
  EXPECT_EQ(FileMode(sandbox.Frpc("frpc.log")), 0600u);

  expectLine(run("-status"), "frpc 正在运行 (pid=" + std::to_string(pid) + ")\n" + connectedTo("127.0.0.1:7000"));
  expectLine(run("-start"), "", "启动失败：检测到 frpc 正在运行 (pid=" + std::to_string(pid) + ")\n");

  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  EXPECT_FALSE(IsAlive(pid));
  EXPECT_FALSE(Exists(pidFile()));
  EXPECT_EQ(WithoutStamps(log()), started + "frpc stand-in: received SIGTERM, exiting\n");

  expectLine(run("-status"), "frpc 未运行（PID 文件不存在）\n");
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");

  // Nothing to stop, then a start; the log is appended to, never truncated.
  expectLine(run("-restart"), "frpc 已重启（模式：process）\n" + kUp);
  const long second = recordedPID();
  EXPECT_NE(second, pid);
  EXPECT_TRUE(WithoutStamps(log()).starts_with(started)) << log();
  EXPECT_NE(log().find("started pid=" + std::to_string(second)), std::string::npos) << log();

  // A restart stops the running one first, and keeps no way back once the new one is up.
  expectLine(run("-restart"), "frpc 已重启（模式：process）\n" + kUp);
  EXPECT_FALSE(IsAlive(second));
  EXPECT_FALSE(Exists(config() + ".last-good"));
  EXPECT_EQ(frpcs(), std::vector<long>{recordedPID()});
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  EXPECT_TRUE(frpcs().empty());
}

// A HOME that is a regular file holds no agent: process mode works, each
// time with one line that autostart could not be read.
TEST_F(RunnerProgram, AHomeThatIsAFileMeansNoAgent) {
  const std::string home = sandbox.root() + "/home-file";
  WriteFile(home, "");
  const std::map<std::string, std::string> env = {{"HOME", home}};
  const std::string warning = "警告：无法读取自启服务（stat " + home +
                              "/Library/LaunchAgents/com.frpc.client.plist: not a directory），按没有自启服务处理\n";
  expectWarned(run("-start", env), "frpc 已启动（模式：process）\n" + kUp, warning);
  const long pid = recordedPID();
  expectWarned(run("-status", env), "frpc 正在运行 (pid=" + std::to_string(pid) + ")\n" + connectedTo("127.0.0.1:7000"), warning);
  expectWarned(run("-stop", env), "frpc 已停止（模式：process）\n", warning);
  EXPECT_FALSE(IsAlive(pid));
}

TEST_F(RunnerProgram, StopSendsSignal9AboutFiveSecondsAfterAnIgnoredSignal15) {
  expectLine(run("-start", {{"FRPC_STANDIN_IGNORE_TERM", "1"}}), "frpc 已启动（模式：process）\n" + kUp);
  const long pid = recordedPID();
  ASSERT_TRUE(WaitFor([&] { return log().find("started") != std::string::npos; }, 5s));

  const auto before = Clock::now();
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  const auto took = Clock::now() - before;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 20s) << "the time-out ends the wait";
  EXPECT_TRUE(WaitFor([&] { return !IsAlive(pid); }, 1s));
  EXPECT_FALSE(Exists(pidFile()));
  EXPECT_EQ(log().find("received SIGTERM"), std::string::npos);
}

// Five seconds are long enough for frpc to end and its id to be reused: the
// second signal goes only to a process that is still provably our frpc. Here
// our frpc's file disappears during the wait and the record turns out older
// than the process, as when the id was reused.
TEST_F(RunnerProgram, Signal9GoesOnlyToAProcessStillProvablyOurs) {
  expectLine(run("-start", {{"FRPC_STANDIN_IGNORE_TERM", "1"}}), "frpc 已启动（模式：process）\n" + kUp);
  const long pid = recordedPID();
  ASSERT_TRUE(WaitFor([&] { return log().find("started") != std::string::npos; }, 5s));

  RunResult stopped;
  const auto before = Clock::now();
  std::jthread stop([&] { stopped = run("-stop"); });
  // It sleeps only in the wait that follows signal 15.
  auto waiting = [&] {
    const pid_t program = ourProgram("-stop");
    return program != 0 && ReadFile(ProcFile(program, "wchan")).find("nanosleep") != std::string::npos;
  };
  ASSERT_TRUE(WaitFor(waiting, 5s)) << "the stop never waited";
  ASSERT_EQ(::unlink(sandbox.Frpc("frpc").c_str()), 0);
  const timespec anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, pidFile().c_str(), anHourAgo, 0), 0);
  stop.join();

  EXPECT_GE(Clock::now() - before, 4900ms);
  // What ran under the id is gone as far as anything can prove.
  expectLine(stopped, "frpc 已停止（模式：process）\n");
  EXPECT_TRUE(IsAlive(pid)) << "signal 9 went to a process nothing proved ours";
  EXPECT_FALSE(Exists(pidFile()));
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
}

TEST_F(RunnerProgram, AStalePIDFileIsCleanedUpReplacedAndItsProcessNeverSignalled) {
  UnrelatedProcess unrelated;
  struct Case {
    const char* name;
    long pid;
  };
  for (const Case& c : {Case{"no process holds the id", deadPID()}, Case{"an unrelated live process", unrelated.pid}}) {
    SCOPED_TRACE(c.name);
    const std::string stale = std::to_string(c.pid) + "\n";

    WriteFile(pidFile(), stale);
    expectLine(run("-status"), "检测到遗留 PID 文件，已清理。frpc 未运行。\n");
    EXPECT_FALSE(Exists(pidFile()));

    WriteFile(pidFile(), stale);
    expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
    EXPECT_FALSE(Exists(pidFile()));

    WriteFile(pidFile(), stale);
    expectLine(run("-start"), "frpc 已启动（模式：process）\n" + kUp);
    EXPECT_NE(recordedPID(), c.pid);
    EXPECT_EQ(frpcs(), std::vector<long>{recordedPID()});
    expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
    EXPECT_TRUE(frpcs().empty());
  }
  EXPECT_TRUE(IsAlive(unrelated.pid)) << "the unrelated process was signalled";
}

// A process whose executable cannot be looked into has no positive identity:
// it is never signalled, the start is refused and the PID file is kept.
TEST_F(RunnerProgram, AnotherUsersLiveProcessIsNeitherSignalledNorForgotten) {
  UnrelatedProcess rootsProcess;
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(sandbox.Frpc().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string id = std::to_string(rootsProcess.pid);
  WriteFile(pidFile(), id + "\n");

  const std::string doubt = "无法确认 PID 文件中的进程 " + id + " 是本目录的 frpc（未发送信号，PID 文件保留）: stat /proc/" +
                            id + "/exe: permission denied\n";
  // launchd's state is the user's own, as on a Mac: not under root's HOME.
  const std::string launchdDir = sandbox.root() + "/launchd-of-nobody";
  ASSERT_EQ(mkdir(launchdDir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(launchdDir.c_str(), 0777), 0);
  auto asNobody = [&](const std::string& option) {
    return sandbox.Relaydeck({option}, {.env = {{"TESTBED_LAUNCHD_DIR", launchdDir}}, .asNobody = true});
  };
  expectLine(asNobody("-status"), "", "查询状态失败：" + doubt);
  expectLine(asNobody("-start"), "", "启动失败：" + doubt);
  expectLine(asNobody("-stop"), "", "停止失败：" + doubt);
  expectLine(asNobody("-restart"), "", "重启失败：" + doubt);
  EXPECT_EQ(ReadFile(pidFile()), id + "\n");
  EXPECT_TRUE(IsAlive(rootsProcess.pid));
  EXPECT_TRUE(frpcs().empty());
}

// After a reboot the PID file may name a process of the user's while our frpc
// is gone too: nothing proves that process ours, so nothing signals it.
TEST_F(RunnerProgram, AProcessInThePIDFileIsNeverSignalledWhileOurFrpcIsMissing) {
  UnrelatedProcess sleeper;
  const std::string id = std::to_string(sleeper.pid);
  ASSERT_EQ(::unlink(sandbox.Frpc("frpc").c_str()), 0);

  // Not named frpc, it cannot be the frpc whose file went missing: the record is stale.
  const std::string missing = "未找到 frpc 可执行文件，请先执行 -update-binary\n";
  WriteFile(pidFile(), id + "\n");
  expectLine(run("-status"), "检测到遗留 PID 文件，已清理。frpc 未运行。\n");
  EXPECT_FALSE(Exists(pidFile()));
  WriteFile(pidFile(), id + "\n");
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  WriteFile(pidFile(), id + "\n");
  expectLine(run("-restart"), "", "重启失败：" + missing);
  expectLine(run("-start"), "", "启动失败：" + missing);
  expectLine(run("-enable-service"), "", "安装自启服务失败：" + missing);
  EXPECT_TRUE(IsAlive(sleeper.pid)) << "the process was signalled";
}

// A query that found the record stale must not remove it unless it still holds
// the lock: a start that got the lock first and recorded a fresh frpc keeps it.
TEST_F(RunnerProgram, AStatusQueryRemovesAStaleRecordOnlyUnderTheLock) {
  WriteFile(pidFile(), std::to_string(deadPID()) + "\n");
  const std::string lockPath = pidFile() + ".lock";
  int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);  // a start at work

  RunResult status;
  std::thread query([&] { status = run("-status"); });
  // The query has read the stale record and waits for the lock.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (pid_t p : sandbox.Processes()) {
          if (relaydeck::testing::CommandLine(p) == std::vector<std::string>{ProgramPath(), "-status"}) {
            return ReadFile(ProcFile(p, "wchan")).find("lock") != std::string::npos;
          }
        }
        return false;
      },
      10s));
  // The start launches frpc and records it, then lets go.
  const pid_t frpc = fork();
  if (frpc == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    const std::string binary = sandbox.Frpc("frpc"), config = sandbox.Frpc("frpc.toml");
    execl(binary.c_str(), binary.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return relaydeck::testing::CommandLine(frpc).size() == 3; }, 5s));
  WriteFile(pidFile(), std::to_string(frpc) + "\n");
  close(lock);
  query.join();

  // That frpc writes no log here: whether it is connected cannot be told.
  expectLine(status, "frpc 正在运行 (pid=" + std::to_string(frpc) + ")\n连接：无法判断（没有日志 " + sandbox.Frpc("frpc.log") + "）\n");
  EXPECT_EQ(ReadFile(pidFile()), std::to_string(frpc) + "\n") << "the fresh record was removed";
  kill(frpc, SIGTERM);
  waitpid(frpc, nullptr, 0);
}

TEST_F(RunnerProgram, AnInvalidPIDFileFailsStatusStopAndRestartAndIsKept) {
  struct Case {
    std::string content;
    std::string quoted;
  };
  // -1 and 0 name whole process groups to kill(2): never signalled.
  for (const Case& c : {Case{"abc\n", "\"abc\""}, Case{"-1\n", "\"-1\""}, Case{"0", "\"0\""}}) {
    SCOPED_TRACE(c.content);
    WriteFile(pidFile(), c.content);
    const std::string error = "无效的 PID 值: " + c.quoted + "\n";
    expectLine(run("-status"), "", "查询状态失败：" + error);
    expectLine(run("-stop"), "", "停止失败：" + error);
    expectLine(run("-restart"), "", "重启失败：" + error);
    EXPECT_EQ(ReadFile(pidFile()), c.content);
    EXPECT_TRUE(frpcs().empty());
    EXPECT_FALSE(Exists(sandbox.Frpc("frpc.log")));
  }

  // A start replaces it.
  expectLine(run("-start"), "frpc 已启动（模式：process）\n" + kUp);
  EXPECT_EQ(frpcs(), std::vector<long>{recordedPID()});
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
}

TEST_F(RunnerProgram, MissingExecutableOrConfigurationIsReportedAndNothingLaunched) {
  ::unlink(sandbox.Frpc("frpc.toml").c_str());
  expectLine(run("-start"), "", "启动失败：未找到配置文件，请先执行 -deploy-config\n");

  ::unlink(sandbox.Frpc("frpc").c_str());
  WriteFile(sandbox.Frpc("frpc.toml"), kConfig);
  expectLine(run("-start"), "", "启动失败：未找到 frpc 可执行文件，请先执行 -update-binary\n");
  expectLine(run("-restart"), "", "重启失败：未找到 frpc 可执行文件，请先执行 -update-binary\n");
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  expectLine(run("-status"), "frpc 未运行（PID 文件不存在）\n");
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.log")));
  EXPECT_FALSE(Exists(pidFile()));

  // Present but not executable: named with what mends it; nothing is launched or logged.
  WriteFile(sandbox.Frpc("frpc"), "not a program", 0644);
  expectLine(run("-start"), "",
             "启动失败：frpc 可执行文件没有执行权限：" + sandbox.Frpc("frpc") + "，请执行 -update-binary 重新写入\n");
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.log")));
  EXPECT_FALSE(Exists(pidFile()));
}

// Launched is not started: an frpc that ends at once fails the start, which
// quotes the last line it wrote, escaped as -logs shows it (here the path in
// it carries an escape sequence that clears the screen, as a directory name may).
TEST_F(RunnerProgram, AnFrpcThatExitsAtOnceFailsTheStartWithItsLastLogLine) {
  const std::string work = sandbox.work() + "/\x1b[2Jred";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(sandbox.Relaydeck({"-install"}, {.cwd = work}).err, "");
  WriteFile(work + "/frpc/frpc.toml", kConfig);
  WriteFile(work + "/frpc/frpc.log", "a line of an earlier run\n");

  RunResult started = sandbox.Relaydeck({"-start"}, {.env = {{"FRPC_STANDIN_EXIT_STATUS", "1"}}, .cwd = work});
  const std::string escaped = sandbox.work() + "/\\x1b[2Jred/frpc/";
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_TRUE(WithoutStamps(started.err).starts_with("启动失败：frpc 启动后立即退出（exit status 1），日志最后一行：frpc stand-in started pid="))
      << started.err;
  EXPECT_TRUE(started.err.ends_with(" args=" + escaped + "frpc -c " + escaped + "frpc.toml config_bytes=" +
                                    std::to_string(std::string(kConfig).size()) + "\n"))
      << started.err;
  EXPECT_FALSE(Exists(work + "/frpc/frpc.pid"));
  expectLine(sandbox.Relaydeck({"-status"}, {.cwd = work}), "frpc 未运行（PID 文件不存在）\n");

  // One that runs a little while is started.
  expectLine(sandbox.Relaydeck({"-start"}, {.env = {{"FRPC_STANDIN_EXIT_AFTER_MS", "2000"}}, .cwd = work}),
             "frpc 已启动（模式：process）\n" + kUp);
  const long pid = std::stol(ReadFile(work + "/frpc/frpc.pid"));
  EXPECT_TRUE(WaitFor([&] { return !IsAlive(pid); }, 5s));
  expectLine(sandbox.Relaydeck({"-status"}, {.cwd = work}), "检测到遗留 PID 文件，已清理。frpc 未运行。\n");
}

// On a Mac an executable overwritten in place is killed by the kernel as it
// starts (its signature no longer matches): the start says what mends it.
TEST_F(RunnerProgram, AnFrpcKilledAsItStartsPointsToUpdateBinary) {
  WriteFile(sandbox.Frpc("frpc"), "#!/bin/sh\n[ \"$1\" = verify ] && exit 0\nkill -KILL $$\n", 0755);
  expectLine(run("-start"), "",
             "启动失败：frpc 启动后立即退出（signal: killed）；frpc 一启动就被强制终止，可能是可执行文件已损坏或被原地覆盖，"
             "请执行 -update-binary 重新写入\n");
  EXPECT_FALSE(Exists(pidFile()));
}

// Ctrl-C at the terminal and closing its window reach the whole foreground
// process group (and session); frpc must not be part of it.
TEST_F(RunnerProgram, FrpcOutlivesTheProgramsProcessGroupAndSession) {
  auto env = sandbox.Environment();
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : env) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  const std::string program = ProgramPath();

  const pid_t leader = fork();
  if (leader == 0) {
    setsid();
    if (chdir(sandbox.work().c_str()) != 0) _exit(126);
    // Like a shell that runs relaydeck -start and then waits at its prompt.
    execle("/bin/sh", "sh", "-c", "\"$0\" -start >/dev/null && exec sleep 60", program.c_str(),
           static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return Exists(pidFile()); }, 5s));
  const long pid = recordedPID();
  ASSERT_TRUE(WaitFor([&] { return relaydeck::testing::CommandLine(leader) == std::vector<std::string>{"sleep", "60"}; }, 5s));

  kill(-leader, SIGINT);
  kill(-leader, SIGHUP);
  int status = 0;
  waitpid(leader, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));

  // The signals went to the group and session the shell led: frpc is in neither.
  EXPECT_NE(getpgid(static_cast<pid_t>(pid)), leader);
  EXPECT_NE(getsid(static_cast<pid_t>(pid)), leader);
  EXPECT_TRUE(IsAlive(pid));
  expectLine(run("-status"), "frpc 正在运行 (pid=" + std::to_string(pid) + ")\n" + connectedTo("127.0.0.1:7000"));
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
}

TEST_F(RunnerProgram, SimultaneousStartsLeaveOneFrpcRunningAndRecorded) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::latch ready(4);
    RunResult results[4];
    std::vector<std::jthread> starts;
    for (RunResult& result : results) {
      starts.emplace_back([&] {
        ready.arrive_and_wait();
        result = run("-start");
      });
    }
    starts.clear();

    const int launched = static_cast<int>(std::count_if(std::begin(results), std::end(results), [](const RunResult& r) {
      return r.out == "frpc 已启动（模式：process）\n" + kUp;
    }));
    EXPECT_EQ(launched, 1);
    for (const RunResult& r : results) {
      if (r.out.empty()) {
        EXPECT_TRUE(r.err.starts_with("启动失败：检测到 frpc 正在运行 (pid=")) << r.err;
      }
    }
    // Every start has returned: whatever one launched runs now.
    EXPECT_EQ(frpcs(), std::vector<long>{recordedPID()});
    expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
    ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 2s));
  }
}

// This process adopts the frpc that the program releases and, like a busy
// init, does not collect it when it ends: it lingers as a zombie.
// Linux only: macOS has no subreaper.
class Adopter {
 public:
#ifdef __linux__
  Adopter() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~Adopter() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
#endif
};

TEST(RunnerStop, AnFrpcThatEndsOnSignal15IsStoppedAtOnceThoughNobodyCollectsIt) {
#ifndef __linux__
  GTEST_SKIP() << "no subreaper to adopt the frpc on this system";
#endif
  Adopter adopter;
  Sandbox sandbox;
  ASSERT_EQ(sandbox.Relaydeck({"-install"}).err, "");
  WriteFile(sandbox.Frpc("frpc.toml"), kConfig);
  ASSERT_EQ(sandbox.Relaydeck({"-start"}).out, "frpc 已启动（模式：process）\n" + kUp);
  const long pid = std::stol(ReadFile(sandbox.Frpc("frpc.pid")));
  ASSERT_TRUE(WaitFor([&] { return ReadFile(sandbox.Frpc("frpc.log")).find("started") != std::string::npos; }, 5s));

  // Taken for running, the zombie would be waited for the whole of this
  // wait after signal 15 (5 s otherwise): a stop that sees it gone ends long before.
  const RunOptions longWait{.env = {{"RELAYDECK_TESTBED_STOP_WAIT_MS", "120000"}}};
  const auto before = Clock::now();
  RunResult stopped = sandbox.Relaydeck({"-stop"}, longWait);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - before);
  EXPECT_EQ(stopped.out, "frpc 已停止（模式：process）\n");
  EXPECT_EQ(stopped.err, "");
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.pid")));
  EXPECT_LT(took, 60s) << "the stop sat out its wait: the zombie was taken for a running frpc";
  EXPECT_EQ(processState(pid), 'Z') << "collected by someone: the zombie was never there to see";
  std::printf("FIGURE stop-of-an-uncollected-frpc took-ms=%lld\n", static_cast<long long>(took.count()));
  EXPECT_EQ(sandbox.Relaydeck({"-status"}).out, "frpc 未运行（PID 文件不存在）\n");
  EXPECT_EQ(waitpid(static_cast<pid_t>(pid), nullptr, 0), pid);
}

// Service mode: the launchd stand-in supervises frpc with KeepAlive.
class RunnerService : public RunnerProgram {
 protected:
  void SetUp() override {
    if (!haveLaunchd()) GTEST_SKIP() << "the launchd stand-in is not built";
    RunnerProgram::SetUp();
  }
  void TearDown() override {
    if (!haveLaunchd()) return;
    (void)run("-disable-service");
    RunnerProgram::TearDown();
  }

  void enable(std::map<std::string, std::string> env = {}) {
    expectLine(run("-enable-service", std::move(env)), ServiceEnabled(kUp));
  }
};

TEST_F(RunnerService, StartStopRestartAndStatusGoThroughLaunchd) {
  enable();
  // A PID file naming an unrelated process is stale here too: removed, its process never signalled.
  UnrelatedProcess unrelated;
  WriteFile(pidFile(), std::to_string(unrelated.pid) + "\n");

  const long first = waitForOneFrpc();
  ASSERT_NE(first, 0);

  // launchd's own words on the job follow: print's lines on how it fares.
  RunResult status = run("-status");
  expectLine(status, "frpc 正在运行 (pid=" + std::to_string(first) + ")\n\tstate = running\n\tprogram = " + sandbox.Frpc("frpc") +
                         "\n\truns = 1\n\tpid = " + std::to_string(first) + "\n\tlast exit code = (never exited)\n" +
                         connectedTo("127.0.0.1:7000"));
  EXPECT_FALSE(Exists(pidFile()));

  expectLine(run("-stop"), "frpc 已停止（模式：service）\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  // KeepAlive would bring it back after the throttle while launchd keeps the
  // job: the stop has it forgotten, and its supervisor with it.
  EXPECT_TRUE(WaitFor([&] { return launchctl({"list", "com.frpc.client"}).exitCode == 113; }, 5s));
  EXPECT_TRUE(frpcs().empty());
  expectLine(run("-status"), "frpc 未运行（自启服务未加载）\n");
  expectLine(run("-stop"), "frpc 已停止（模式：service）\n");

  expectLine(run("-start"), "frpc 已启动（模式：service）\n" + kUp);
  const long second = waitForOneFrpc();
  ASSERT_NE(second, 0);
  EXPECT_NE(second, first);

  expectLine(run("-restart"), "frpc 已重启（模式：service）\n" + kUp);
  const long third = waitForOneFrpc(second);
  ASSERT_NE(third, 0);
  EXPECT_FALSE(IsAlive(second));
  EXPECT_TRUE(IsAlive(unrelated.pid));

  // Removing the agent hands every operation back to process mode.
  expectLine(run("-disable-service"), "自启服务已卸载（类型：launchd），frpc 已停止\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  expectLine(run("-status"), "frpc 未运行（PID 文件不存在）\n");
}

// One frpc per directory: enabling autostart stops the background frpc
// before launchd starts its own.
TEST_F(RunnerService, EnablingHandsTheBackgroundFrpcOverAndStopLeavesNone) {
  expectLine(run("-start"), "frpc 已启动（模式：process）\n" + kUp);
  const long background = recordedPID();

  enable();
  EXPECT_FALSE(IsAlive(background));
  EXPECT_FALSE(Exists(pidFile()));
  const long agents = waitForOneFrpc();
  ASSERT_NE(agents, 0);
  EXPECT_EQ(agentPID(), agents);
  EXPECT_EQ(frpcs(), std::vector<long>{agents});

  expectLine(run("-stop"), "frpc 已停止（模式：service）\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
}

// A background frpc left from before beside the agent (an older program
// started it) is shown, refuses a second start and is stopped with the agent.
TEST_F(RunnerService, ABackgroundFrpcBesideTheAgentIsNeverHidden) {
  enable();
  const long agents = waitForOneFrpc();
  ASSERT_NE(agents, 0);
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : sandbox.Environment()) envStrings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string binary = sandbox.Frpc("frpc"), config = sandbox.Frpc("frpc.toml");
  const pid_t background = fork();
  if (background == 0) {
    setsid();
    execle(binary.c_str(), binary.c_str(), "-c", config.c_str(), static_cast<char*>(nullptr), envp.data());
    _exit(127);
  }
  ASSERT_TRUE(WaitFor([&] { return frpcs().size() == 2; }, 5s));
  WriteFile(pidFile(), std::to_string(background) + "\n");
  const std::string id = std::to_string(background);

  RunResult status = run("-status");
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_TRUE(status.out.starts_with("frpc 正在运行 (pid=" + std::to_string(agents) + ")\n\tstate = running\n")) << status.out;
  EXPECT_NE(status.out.find("\n\tpid = " + std::to_string(agents) + "\n"), std::string::npos) << status.out;
  EXPECT_TRUE(status.out.ends_with("\n另有后台 frpc 正在运行 (pid=" + id + ")，停止时会一并停止\n" + connectedTo("127.0.0.1:7000")))
      << status.out;
  expectLine(run("-start"), "", "启动失败：检测到 frpc 正在运行 (pid=" + id + ")\n");

  expectLine(run("-stop"), "frpc 已停止（模式：service）\n");
  EXPECT_FALSE(IsAlive(background));
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  EXPECT_FALSE(Exists(pidFile()));
}

// launchd keeps restarting a failing job: "loaded" is not "running".
TEST_F(RunnerService, AnAgentWhoseFrpcKeepsExitingIsNotReportedStarted) {
  // Enabled healthy, then loaded again with a frpc that fails (the job takes
  // the knobs of whoever loads it); a long throttle keeps launchd from
  // starting it again while the start watches.
  enable();
  ASSERT_EQ(launchctl({"unload", plist()}).exitCode, 0);
  // The unload returns while launchd still tears the job down.
  ASSERT_TRUE(WaitFor([&] { return launchctl({"list", "com.frpc.client"}).exitCode == 113; }, 10s));
  ASSERT_EQ(sandbox.Run(sandbox.bin() + "/launchctl", {"load", plist()},
                        {.env = {{"FRPC_STANDIN_EXIT_STATUS", "2"}, {"TESTBED_LAUNCHD_THROTTLE_MS", "60000"}}})
                .exitCode,
            0);
  const std::string stopped = "frpc 未运行（自启服务已加载，上次退出：exit status 2，可用 -logs 查看日志）\n";
  ASSERT_TRUE(WaitFor([&] { return run("-status").out.starts_with(stopped); }, 5s)) << run("-status").out;

  RunResult started = run("-start");
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_EQ(started.out, "");
  EXPECT_TRUE(WithoutStamps(started.err).starts_with("启动失败：frpc 启动后立即退出（exit status 2），日志最后一行：frpc stand-in started pid="))
      << started.err;
  EXPECT_TRUE(run("-status").out.starts_with(stopped));
}

// Enabling is watched as a start: an agent whose frpc does not stay up fails
// the enable with frpc's last word and is removed again.
TEST_F(RunnerService, AnEnableWhoseFrpcDoesNotStayUpIsUndone) {
  RunResult r = run("-enable-service", {{"FRPC_STANDIN_EXIT_STATUS", "2"}, {"TESTBED_LAUNCHD_THROTTLE_MS", "60000"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(
      WithoutStamps(r.err).starts_with("安装自启服务失败：frpc 启动后立即退出（exit status 2），日志最后一行：frpc stand-in started pid="))
      << r.err;
  EXPECT_FALSE(Exists(plist()));
  EXPECT_EQ(launchctl({"list", "com.frpc.client"}).exitCode, 113);
  EXPECT_TRUE(frpcs().empty());
  expectLine(run("-status"), "frpc 未运行（PID 文件不存在）\n");
}

// The agent is per user, the background frpc per directory: each directory
// acts on its own frpc, and one does not take over another's agent.
TEST_F(RunnerService, AnAgentOfAnotherDirectoryIsReportedAndNotTakenOver) {
  const std::string other = sandbox.root() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(sandbox.Relaydeck({"-install"}, {.cwd = other}).err, "");
  WriteFile(other + "/frpc/frpc.toml", kConfig);
  auto inOther = [&](const std::string& option) { return sandbox.Relaydeck({option}, {.cwd = other}); };

  expectLine(run("-start"), "frpc 已启动（模式：process）\n" + kUp);
  const long ours = recordedPID();
  expectLine(inOther("-enable-service"), ServiceEnabled(kUp));
  ASSERT_TRUE(WaitFor([&] { return agentPID() != 0; }, 5s));
  const long theirs = agentPID();
  const std::string plist = ReadFile(sandbox.home() + "/Library/LaunchAgents/com.frpc.client.plist");

  const std::string foreign = "自启服务属于另一个目录：" + other + "/frpc/frpc";
  expectLine(run("-status"), "frpc 正在运行 (pid=" + std::to_string(ours) + ")\n" + foreign + "\n" + connectedTo("127.0.0.1:7000"));
  expectLine(run("-enable-service"), "",
             "安装自启服务失败：" + foreign + "；如要改由本目录自启，请先执行 -disable-service\n");
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  EXPECT_FALSE(IsAlive(ours));
  EXPECT_TRUE(IsAlive(theirs));
  EXPECT_EQ(agentPID(), theirs);
  EXPECT_EQ(ReadFile(sandbox.home() + "/Library/LaunchAgents/com.frpc.client.plist"), plist);

  expectLine(inOther("-stop"), "frpc 已停止（模式：service）\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  expectLine(inOther("-disable-service"), "自启服务已卸载（类型：launchd）\n");
}

// A working directory whose path XML cannot carry: refused before anything
// is written, and the background frpc runs on as before.
TEST_F(RunnerService, APathXMLCannotCarryIsRefusedAndNothingChanges) {
  const std::string work = sandbox.root() + "/bell\adir";
  ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(sandbox.Relaydeck({"-install"}, {.cwd = work}).err, "");
  WriteFile(work + "/frpc/frpc.toml", kConfig);
  auto inWork = [&](const std::string& option) { return sandbox.Relaydeck({option}, {.cwd = work}); };
  expectLine(inWork("-start"), "frpc 已启动（模式：process）\n" + kUp);
  const long background = std::stol(ReadFile(work + "/frpc/frpc.pid"));

  expectLine(inWork("-enable-service"), "",
             "安装自启服务失败：路径中有 XML 属性列表无法表示的字符: \"" + sandbox.root() + "/bell\\adir/frpc/frpc\"\n");
  EXPECT_FALSE(Exists(sandbox.home() + "/Library"));
  EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n");
  EXPECT_TRUE(IsAlive(background));
  expectLine(inWork("-status"), "frpc 正在运行 (pid=" + std::to_string(background) + ")\n" +
                                    connectedTo("127.0.0.1:7000", work + "/frpc/frpc.log"));
  expectLine(inWork("-stop"), "frpc 已停止（模式：process）\n");
}

// A start waits for frpc's own verdict: each outcome the stand-in can be told
// to log, as the real frpc logs it, gives its own words and exit status.
struct VerdictCase {
  const char* name;
  std::string config;                        // kConfig and what follows
  std::map<std::string, std::string> standin;
  std::string out, err;
  bool runs;                                 // frpc runs on after the verdict
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class StartVerdictProgram : public RunnerProgram, public ::testing::WithParamInterface<VerdictCase> {};

const std::string kProxies = "[[proxies]]\nname = \"echo\"\ntype = \"tcp\"\nlocalPort = 22\nremotePort = 6000\n"
                             "[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = 80\nremotePort = 6001\n";
const std::string kStartedLine = "frpc 已启动（模式：process）\n";
const std::string kRefusedWords = "login to the server failed: token in login doesn't match token from configuration. "
                                  "With loginFailExit enabled, no additional retries will be attempted";
const std::string kRetrying = "frpc 仍在运行，会继续重试登录（loginFailExit = false）；隧道尚未建立\n";

TEST_P(StartVerdictProgram, SaysWhatFrpcSaid) {
  const VerdictCase& c = GetParam();
  WriteFile(sandbox.Frpc("frpc.toml"), kConfig + c.config);
  const RunResult r = run("-start", c.standin);
  EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(Exists(pidFile()), c.runs);
  EXPECT_EQ(frpcs().size(), c.runs ? 1u : 0u);
  if (c.runs) expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartVerdictProgram,
    ::testing::Values(
        VerdictCase{"EveryProxyUp", kProxies, {{"FRPC_STANDIN_LOGIN_DELAY_MS", "300"}},
                    kStartedLine + LoggedIn("127.0.0.1:7000", "echo、web"), "", true},
        VerdictCase{"ARemotePortTaken", kProxies, {{"FRPC_STANDIN_PROXY_FAIL", "web"}},
                    kStartedLine,
                    "已登录服务器 127.0.0.1:7000，代理已启动：echo\n"
                    "代理启动失败：web（port unavailable）；frpc 仍在运行，会定时重试启动这些代理\n",
                    true},
        VerdictCase{"TokenRefusedAfterARoundTrip", kProxies,
                    {{"FRPC_STANDIN_LOGIN", "refused"}, {"FRPC_STANDIN_LOGIN_DELAY_MS", "900"}}, "",
                    "启动失败：frpc 启动后立即退出（exit status 1），日志最后一行：" + kRefusedWords + "\n", false},
        // With log.to, frpc's last words are in frpc.log, its refusal in the file.
        VerdictCase{"TokenRefusedWithLogTo", "log.to = \"own.log\"\n", {{"FRPC_STANDIN_LOGIN", "refused"}}, "",
                    "启动失败：frpc 启动后立即退出（exit status 1），日志最后一行：" + kRefusedWords + "\n", false},
        VerdictCase{"TokenRefusedAndRetrying", "loginFailExit = false\n", {{"FRPC_STANDIN_LOGIN", "refused"}},
                    kStartedLine,
                    "服务器 127.0.0.1:7000 拒绝登录：token in login doesn't match token from configuration\n" + kRetrying,
                    true},
        VerdictCase{"FrpsDownAndRetrying", "loginFailExit = false\n", {{"FRPC_STANDIN_LOGIN", "unreachable"}},
                    kStartedLine,
                    "无法连接服务器 127.0.0.1:7000：dial tcp 127.0.0.1:7000: connect: connection refused\n" + kRetrying,
                    true},
        // A server that takes the connection and never answers refused nothing.
        VerdictCase{"ServerSilentAndRetrying", "loginFailExit = false\n", {{"FRPC_STANDIN_LOGIN", "noanswer"}},
                    kStartedLine,
                    "服务器 127.0.0.1:7000 接受了连接，但没有应答登录：connection write timeout\n" + kRetrying, true},
        VerdictCase{"LevelHidesTheLogin", "log.level = \"warn\"\n", {}, kStartedLine,
                    "日志级别为 warn，frpc 不记录登录结果：已运行 2 秒未报错，但无法确认已登录服务器 127.0.0.1:7000\n", true},
        VerdictCase{"LevelHidesTheLoginNotItsRefusal", "log.level = \"warn\"\n", {{"FRPC_STANDIN_LOGIN", "refused"}}, "",
                    "启动失败：frpc 启动后立即退出（exit status 1），日志最后一行：" + kRefusedWords + "\n", false}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return std::string(info.param.name); });

// Deploying back the text frpc runs with says nothing of an old
// configuration; a configuration others can read (it holds the token) is made
// owner-only at the next start, and at a deployment that changes nothing.
TEST_F(RunnerProgram, DeployingWhatRunsSaysNothingAndTheConfigurationIsKeptPrivate) {
  const std::string config = sandbox.Frpc("frpc.toml");
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  expectLine(run("-start"), kStartedLine + kUp);
  EXPECT_EQ(FileMode(config), 0600u);

  WriteFile(sandbox.work() + "/next.toml", std::string(kConfig) + "loginFailExit = false\n");
  WriteFile(sandbox.work() + "/running.toml", kConfig);
  const auto deploy = [&](const std::string& source) {
    return sandbox.Relaydeck({"-deploy-config", "-config-source", source});
  };
  expectLine(deploy("next.toml"), "配置已写入：" + config +
                                      "\nfrpc 正在运行，仍在使用之前的配置；执行 relaydeck -restart 后新配置才会生效\n");
  expectLine(deploy("running.toml"), "配置已写入：" + config + "\n");

  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  expectLine(deploy("running.toml"), "配置未变化，未重新写入（备份保持不变）：" + config + "\n已把 " + config +
                                         " 改为只有你能读写（其中有 frps 的令牌）\n");
  EXPECT_EQ(FileMode(config), 0600u);
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
}

// A restart whose new configuration cannot log in: the tunnel is down, and
// the way back to what the stopped frpc ran is said (kept beside the
// configuration until a new frpc is up). Deploying while frpc runs says that
// it keeps the old configuration.
TEST_F(RunnerProgram, ARestartThatCannotLogInSaysHowToGetThePreviousConfigurationBack) {
  expectLine(run("-start"), kStartedLine + kUp);
  WriteFile(sandbox.work() + "/next.toml", std::string(kConfig) + "auth.token = \"other\"\n");
  expectLine(sandbox.Relaydeck({"-deploy-config", "-config-source", "next.toml"}),
             "配置已写入：" + sandbox.Frpc("frpc.toml") +
                 "\nfrpc 正在运行，仍在使用之前的配置；执行 relaydeck -restart 后新配置才会生效\n");
  const std::string config = sandbox.Frpc("frpc.toml"), lastGood = config + ".last-good";
  expectLine(run("-restart", {{"FRPC_STANDIN_LOGIN", "refused"}}), "",
             "重启失败：frpc 启动后立即退出（exit status 1），日志最后一行：" + kRefusedWords +
                 "\n之前运行的 frpc 已停止，隧道现已中断。它运行的配置已保存在 " + lastGood + "，用它恢复：\n  cp '" +
                 lastGood + "' '" + config + "'\n  relaydeck -restart\n");
  EXPECT_TRUE(frpcs().empty());
  EXPECT_EQ(ReadFile(lastGood), kConfig);
  EXPECT_EQ(FileMode(lastGood), 0600u);
  // As said: the commands bring it back, and the copy goes once frpc is up.
  ASSERT_EQ(sandbox.Run("/bin/cp", {lastGood, config}).exitCode, 0);
  expectLine(run("-restart"), "frpc 已重启（模式：process）\n" + kUp);
  EXPECT_FALSE(Exists(lastGood));

  // Retrying frpc is down as well; when what ran is what is deployed, that is said.
  WriteFile(config, std::string(kConfig) + "loginFailExit = false\n");
  expectLine(run("-restart"), "frpc 已重启（模式：process）\n" + kUp);
  expectLine(run("-restart", {{"FRPC_STANDIN_LOGIN", "unreachable"}}), "frpc 已重启（模式：process）\n",
             "无法连接服务器 127.0.0.1:7000：dial tcp 127.0.0.1:7000: connect: connection refused\n" + kRetrying +
                 "之前运行的 frpc 已停止，隧道现已中断。它运行的配置（" + lastGood + "）与当前配置相同，无法据此恢复。\n");
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  expectLine(sandbox.Relaydeck({"-deploy-config", "-config-source", "next.toml"}), "配置已写入：" + config + "\n");
}

// An agent whose frpc runs but cannot log in stays: launchd keeps it trying,
// as frpc itself would; the enable says so and fails.
TEST_F(RunnerService, AnEnableWhoseFrpcRunsButCannotLogInKeepsTheAgent) {
  WriteFile(sandbox.Frpc("frpc.toml"), std::string(kConfig) + "loginFailExit = false\n");
  const RunResult r = run("-enable-service", {{"FRPC_STANDIN_LOGIN", "unreachable"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, ServiceEnabled(""));
  EXPECT_EQ(r.err, "无法连接服务器 127.0.0.1:7000：dial tcp 127.0.0.1:7000: connect: connection refused\n" + kRetrying);
  EXPECT_TRUE(Exists(plist()));
  EXPECT_NE(agentPID(), 0);
}

// On a terminal the wait shows on one line (the server, the seconds so far)
// that is erased once frpc's verdict is in; through a pipe nothing of it.
TEST_F(RunnerProgram, TheWaitShowsOnATerminalOnly) {
  auto pty = SpawnRelaydeck(sandbox, {"-start"}, {{"FRPC_STANDIN_LOGIN_DELAY_MS", "600"}});
  EXPECT_EQ(pty->WaitExit(), 0);
  EXPECT_EQ(pty->Output(), kStartedLine + kUp);
  EXPECT_TRUE(pty->Raw().starts_with("\r\x1b[K等待 frpc 登录服务器 127.0.0.1:7000 …（0.")) << Printable(pty->Raw());
  EXPECT_NE(pty->Raw().find("\r\x1b[K" + kStartedLine), std::string::npos) << Printable(pty->Raw());
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  expectLine(run("-start", {{"FRPC_STANDIN_LOGIN_DELAY_MS", "600"}}), kStartedLine + kUp);
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
}

// A Ctrl-C ends the wait for a server that never answers, not frpc: the
// outcome is said, then the signal takes effect.
TEST_F(RunnerProgram, ACtrlCEndsTheWaitAndLeavesFrpcRunning) {
  RunResult started;
  std::thread start([&] { started = run("-start", {{"FRPC_STANDIN_LOGIN", "silent"}}); });
  pid_t program = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        program = ourProgram("-start");
        return program != 0 && log().find("try to connect to server") != std::string::npos;
      },
      5s));
  const auto before = Clock::now();
  if (program != 0) kill(program, SIGINT);
  start.join();
  EXPECT_LT(Clock::now() - before, 5s) << "the wait outlived the Ctrl-C";
  EXPECT_EQ(started.signal, SIGINT);
  EXPECT_EQ(started.out, kStartedLine);
  EXPECT_EQ(started.err, "没有等到 frpc 登录服务器 127.0.0.1:7000 的结果（等待被中断）；frpc 仍在运行\n");
  EXPECT_EQ(frpcs(), std::vector<long>{recordedPID()});
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
}


// An frpc started by hand from this directory's executable, as a shell starts it.
long startByHand(const Sandbox& sandbox) {
  const RunResult started = sandbox.Run("/bin/sh", {"-c", "frpc/frpc -c frpc/frpc.toml >/dev/null 2>&1 & echo $!"});
  return started.exitCode == 0 ? std::stol(started.out) : 0;
}

// Every action that would launch frpc refuses beside an frpc started by hand,
// naming it as -status does, and launches nothing; -stop keeps its meaning.
// Beside our own frpc it is "another", and a restart or an update that would
// start ours again refuses alike.
TEST_F(RunnerProgram, NothingLaunchesBesideAnFrpcStartedByHand) {
  // An older executable, so that -update-binary has something to replace.
  WriteFile(binary(), ReadFile(StandinPreviousFrpcPath()), 0755);
  const long stray = startByHand(sandbox);
  ASSERT_TRUE(WaitFor([&] { return frpcs() == std::vector<long>{stray}; }, 5s));
  const std::string id = std::to_string(stray);
  const std::string alone = "frpc 正在运行 (pid=" + id + ")，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）\n"
                            "relaydeck 不会停止或重启它：请自行结束它（kill " + id + "），再执行 relaydeck -start\n";
  expectLine(run("-status"), alone);
  expectLine(run("-start"), "", "启动失败：" + alone);
  expectLine(run("-restart"), "", "重启失败：" + alone);
  if (haveLaunchd()) {
    expectLine(run("-enable-service"), "", "安装自启服务失败：" + alone);
    EXPECT_FALSE(Exists(plist()));
  }
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  EXPECT_EQ(frpcs(), std::vector<long>{stray});
  EXPECT_FALSE(Exists(pidFile()));

  ASSERT_EQ(kill(static_cast<pid_t>(stray), SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
  expectLine(run("-start"), "frpc 已启动（模式：process）\n" + kUp);
  const long ours = recordedPID();
  const long another = startByHand(sandbox);
  ASSERT_TRUE(WaitFor([&] { return frpcs().size() == 2; }, 5s));
  const std::string other = std::to_string(another);
  const std::string beside = "另有本目录的 frpc 在运行 (pid=" + other + ")，不是由 relaydeck 启动的\n"
                             "relaydeck 不会停止或重启它：请自行结束它（kill " + other + "），再执行 relaydeck -start\n";
  expectLine(run("-restart"), "", "重启失败：" + beside);
  expectLine(run(std::vector<std::string>{"-update-binary"}), "", "更新 frpc 失败：" + beside);
  EXPECT_EQ(ReadFile(binary()), ReadFile(StandinPreviousFrpcPath())) << "replaced although nothing could start again";
  EXPECT_EQ(recordedPID(), ours);
  EXPECT_TRUE(IsAlive(static_cast<pid_t>(ours)));
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  EXPECT_EQ(frpcs(), std::vector<long>{another});
  ASSERT_EQ(kill(static_cast<pid_t>(another), SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
}

// A start waits for its frpc's verdict without the lock: before that frpc has
// logged in, -status answers and says a start waits, and a second start finds
// the first one's frpc and refuses. One frpc runs.
TEST_F(RunnerProgram, AStartWaitingForItsVerdictLetsOthersAnswer) {
  RunResult first;
  std::thread start([&] { first = run("-start", {{"FRPC_STANDIN_LOGIN_DELAY_MS", "20000"}}); });
  const bool launched =
      WaitFor([&] { return Exists(pidFile()) && log().find("try to connect to server") != std::string::npos; }, 10s);
  EXPECT_TRUE(launched);
  if (launched) {
    const std::string id = std::to_string(recordedPID());
    expectLine(run("-status"), "frpc 正在运行 (pid=" + id + ")\n另一个 relaydeck 已启动 frpc，正在等待它登录服务器的结果\n"
                               "连接：frpc 自 " + lastTimeOf("start frpc service for config file") +
                                   " 启动以来没有登录过 frps 127.0.0.1:7000\n");
    expectLine(run("-start"), "", "启动失败：检测到 frpc 正在运行 (pid=" + id + ")\n");
    EXPECT_EQ(log().find("login to server success"), std::string::npos) << "they waited for the first start's verdict";
    EXPECT_EQ(frpcs(), std::vector<long>{recordedPID()});
  }
  // Stopped meanwhile: the first start says that its frpc ended.
  expectLine(run("-stop"), "frpc 已停止（模式：process）\n");
  start.join();
  EXPECT_EQ(first.exitCode, 1);
  EXPECT_EQ(first.out, "");
  EXPECT_TRUE(first.err.starts_with("启动失败：frpc 启动后")) << first.err;
  expectLine(run("-status"), "frpc 未运行（PID 文件不存在）\n");
}

// An frpc that ends soon after its login and proxies is no start: the
// verdict waits for it to stay up, and says how long it ran.
TEST_F(RunnerProgram, AnFrpcThatEndsSoonAfterItsLoginFailsTheStart) {
  const RunResult r = run("-start", {{"FRPC_STANDIN_EXIT_AFTER_LOGIN_MS", "100"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(std::regex_match(r.err, std::regex("启动失败：frpc 启动后 [0-9]+\\.[0-9] 秒退出（exit status 1），日志最后一行：.*"
                                                 "frpc stand-in: exiting after the login as asked\n")))
      << r.err;
  EXPECT_TRUE(frpcs().empty());
  EXPECT_FALSE(Exists(pidFile()));
}

}  // namespace
}  // namespace relaydeck::testing::e2e
