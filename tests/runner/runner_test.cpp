// The runner driven directly, in this process: mode decisions against a fake
// autostart manager, and frpc launched as this process's own child, as the
// interactive menu does.
#include "runner/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runner/fake_manager.h"
#include "support/sandbox.h"
#include "util/environment.h"
#include "util/error.h"
#include "util/process.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;
using runner::Runner;

// Sets an environment variable for one test; frpc launched meanwhile inherits it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

std::int64_t recordedPID(const std::string& path) { return std::stoll(ReadFile(path)); }

// Running and not merely waiting to be collected.
bool alive(std::int64_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

template <class T>
std::string describe(const util::Result<T>& result) {
  return result ? "ok" : "error: " + result.error().message();
}

template <class T>
std::optional<util::Error> errorOf(const util::Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// What -status reports, as the runner finds it: the mode, and the running
// frpc's process id (0: none runs).
struct Shown {
  std::string mode;
  std::int64_t pid;
  bool operator==(const Shown&) const = default;
};
Shown shown(Runner& r) {
  auto facts = r.InspectAndTidy(true);
  if (!facts) return {"error: " + facts.error().message(), 0};
  return {facts->mode, runner::RunningPid(*facts).value_or(0)};
}
void PrintTo(const Shown& s, std::ostream* os) { *os << s.mode << " pid " << s.pid; }

TEST(RunnerMode, DecidedAfreshByEveryOperation) {
  Installed t;
  Runner r = t.withFake();

  t.calls.agent = autostart::Agent{true, t.env.BinaryPath, true};
  EXPECT_EQ(r.Stop().value(), "service");
  EXPECT_EQ(shown(r), (Shown{"service", 42}));
  // Already running: refused as in process mode, launchd not asked to start it.
  auto again = r.Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "检测到 frpc 正在运行 (pid=42)");
  EXPECT_EQ(t.calls.log, (std::vector<std::string>{"InstalledAgent", "Stop", "InstalledAgent", "Status",
                                                   "InstalledAgent", "Status"}));
  t.calls.log.clear();

  // Not installed or installed from another directory: process mode.
  const util::Result<autostart::Agent> processModeAgents[] = {
      autostart::Agent{},
      autostart::Agent{true, "/elsewhere/frpc/frpc", false},
  };
  for (const auto& agent : processModeAgents) {
    t.calls.agent = agent;
    EXPECT_EQ(r.Stop().value(), "process");
    EXPECT_EQ(shown(r), (Shown{"process", 0}));
  }
  EXPECT_EQ(t.calls.log, std::vector<std::string>(4, "InstalledAgent")) << "launchd consulted in process mode";

  // An agent that cannot be looked at may be running frpc: nothing is decided.
  t.calls.agent = util::Fail(util::Error::FromErrno(EACCES, "stat", "/x"));
  for (const auto& failure : {errorOf(r.Stop()), errorOf(r.Start()), errorOf(r.Restart().launched)}) {
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), "stat /x: permission denied");
  }
  EXPECT_FALSE(r.InspectAndTidy(true));
  EXPECT_FALSE(Exists(t.env.PIDFilePath));

  Runner bare = t.withoutManager();
  EXPECT_EQ(bare.Stop().value(), "process");
  EXPECT_EQ(shown(bare), (Shown{"process", 0}));
}

TEST(RunnerMode, StartChecksBothFilesBeforeDecidingTheMode) {
  struct Case {
    bool binary;
    std::string message;
  };
  for (const Case& c : {Case{true, "未找到 frpc 可执行文件，请先执行 -update-binary"},
                        Case{false, "未找到配置文件，请先执行 -deploy-config"}}) {
    Installed fresh;
    ::unlink((c.binary ? fresh.env.BinaryPath : fresh.env.ConfigPath).c_str());
    Runner service = fresh.withFake();
    auto started = service.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_EQ(describe(service.EnableService()), "error: " + c.message);
    EXPECT_TRUE(fresh.calls.log.empty()) << "the manager was consulted";

    auto restarted = fresh.withFake().Restart().launched;
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message(), c.message);
    // Stop and Status still work.
    EXPECT_TRUE(fresh.withoutManager().Stop());
    EXPECT_TRUE(fresh.withoutManager().InspectAndTidy(true));
  }

  // Only a runnable file counts, in either mode: anything else is named, with what mends it.
  Installed dir;
  ::unlink(dir.env.BinaryPath.c_str());
  mkdir(dir.env.BinaryPath.c_str(), 0755);
  dir.calls.agent = autostart::Agent{true, dir.env.BinaryPath, true};
  const std::string isDir = "frpc 可执行文件的位置是一个目录：" + dir.env.BinaryPath + "，请先移走或删除该目录，再执行 -install";
  auto dirStart = dir.withFake().Start();
  ASSERT_FALSE(dirStart);
  EXPECT_EQ(dirStart.error().message(), isDir);
  EXPECT_TRUE(dir.calls.log.empty()) << "the manager was consulted";
  Installed plain;
  ::chmod(plain.env.BinaryPath.c_str(), 0644);
  auto launched = plain.withoutManager().Start();
  ASSERT_FALSE(launched);
  EXPECT_EQ(launched.error().message(),
            "frpc 可执行文件没有执行权限：" + plain.env.BinaryPath + "，请执行 -update-binary 重新写入");
  EXPECT_FALSE(Exists(plain.env.PIDFilePath));
}

TEST(RunnerDelegation, ServiceResultsPassThroughAndAnInvalidPIDFileIsLeftAlone) {
  Installed t;
  WriteFile(t.env.PIDFilePath, "abc\n");
  Runner r = t.withFake();

  const util::Error listFailed("launchctl list 失败: exit status 1: boom");
  t.calls.job = util::Fail(listFailed);
  auto status = r.InspectAndTidy(true);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(listFailed));

  const util::Error stopFailed("exit status 5");
  t.calls.stop = util::Fail(stopFailed);
  auto stopped = r.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(stopFailed));

  t.calls.job = autostart::Job{true, 0, 0, "{}"};
  const util::Error startFailed("exit status 3");
  t.calls.start = util::Fail(startFailed);
  auto started = r.Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(startFailed));

  t.calls.stop = {};
  EXPECT_EQ(r.Stop().value(), "service");
  EXPECT_EQ(ReadFile(t.env.PIDFilePath), "abc\n");
}

TEST(RunnerDelegation, RestartIsStopThenStartUnlessStopReallyFailed) {
  struct Case {
    const char* name;
    std::optional<util::Error> stopError;
    bool startsAgain;
  };
  const util::Error plain("exit status 5");
  const Case cases[] = {
      {"stop succeeds", std::nullopt, true},
      {"stop fails", plain, false},
      {"does-not-exist inside the chain", util::Error::Wrap("x: %w", util::Error::FromErrno(ENOENT, "open", "/p")), true},
      {"not running inside the chain", util::Error::Wrap("x: %w", runner::ErrNotRunning()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed t;
    if (c.stopError) t.calls.stop = util::Fail(*c.stopError);
    t.calls.job = autostart::Job{true, 0, 0, "{}"};
    t.logInOnStart();
    auto restarted = t.withFake().Restart().launched;
    if (c.startsAgain) {
      EXPECT_EQ(restarted.value().mode, "service");
      EXPECT_EQ(t.calls.log, (std::vector<std::string>{"InstalledAgent", "Status", "Stop", "InstalledAgent", "Status",
                                                       "Start", "Status"}));
    } else {
      ASSERT_FALSE(restarted);
      EXPECT_TRUE(restarted.error().Is(*c.stopError));
      EXPECT_EQ(t.calls.log, (std::vector<std::string>{"InstalledAgent", "Status", "Stop"}));
    }
  }
}

// A failed start after a restart says whether it cost a running frpc: the
// agent's running job is stopped by the restart; an agent whose job does not
// run (unloaded, switched off, or exited) stopped nothing, nor does process
// mode with nothing running.
TEST(RunnerDelegation, ARestartSaysWhetherItStoppedARunningFrpc) {
  struct Case {
    const char* name;
    bool service;
    autostart::Job job;
    bool stoppedPrevious;
  };
  const Case cases[] = {
      {"the agent's frpc", true, autostart::Job{true, getpid(), 0, "{}"}, true},
      {"an agent not loaded", true, autostart::Job{}, false},
      {"an agent whose frpc exited", true, autostart::Job{true, 0, 256, "{}"}, false},
      {"nothing running", false, autostart::Job{true, 0, 0, "{}"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed t;
    if (!c.service) t.calls.agent = autostart::Agent{};
    t.calls.job = c.job;
    t.calls.start = util::Fail(util::Error("exit status 3"));
    if (!c.service) ::unlink(t.env.BinaryPath.c_str());
    const runner::Restarted restarted = t.withFake().Restart();
    ASSERT_FALSE(restarted.launched);
    EXPECT_EQ(restarted.stoppedPrevious, c.stoppedPrevious);
  }
}

// A job that launchd has run since the start and that is not running is not
// "started"; an earlier run's words are not this start's.
TEST(RunnerDelegation, AServiceStartWhoseJobIsNotRunningFails) {
  Installed t;
  WriteFile(t.env.LogFilePath, "earlier run\nfrpc: login to server failed: \x1b[31mEOF\n");
  t.calls.job = autostart::Job{true, 0, 256, "{}", 3};
  t.calls.onStart = [&] { t.calls.job->runs = 4; };
  auto started = t.withFake().Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "frpc 启动后立即退出（exit status 1）");
  EXPECT_EQ(t.calls.log, (std::vector<std::string>{"InstalledAgent", "Status", "Start", "Status"}));
}

// launchd answers the start before it spawns frpc: a job listed without a
// process whose run count has not grown is not spawned yet, and is asked
// about again until launchd reports the process.
TEST(RunnerDelegation, AServiceStartWaitsForLaunchdToSpawnFrpc) {
  Installed t;
  t.calls.job = autostart::Job{true, 0, 15, "{}", 2};
  int looks = 0;
  t.calls.onStart = [&] { looks = 0; };
  t.calls.onStatus = [&] {
    if (++looks < 4 || t.calls.job->pid != 0) return;
    t.calls.job = autostart::Job{true, getpid(), 15, "{}", 3};
    WriteFile(t.env.LogFilePath,
              ReadFile(t.env.LogFilePath) + "2026-12-16 18:16:51.175 [I] [client/service.go:317] [1] login to server success\n");
  };
  auto started = t.withFake().Start();
  EXPECT_TRUE(started) << started.error().message();
  EXPECT_GE(looks, 4) << "looked again while the job had no process";
}

// What the executable's processes hold that is not an frpc of its own: this
// program's children, and tasks forked by one of them (a sanitizer's helper
// as a `frpc -v` child exits was once named a hand-started frpc).
TEST(RunnerStrays, OnlyFrpcsOfTheirOwnCount) {
  const std::int64_t self = 100;
  struct Case {
    const char* name;
    std::vector<util::ProcessOfFile> found;
    std::vector<std::int64_t> independent;
  };
  const Case cases[] = {
      {"started by hand", {{7, 1}}, {7}},
      {"our child", {{7, self}}, {}},
      {"a task of our child", {{7, self}, {8, 7}}, {}},
      {"a task of a hand-started frpc", {{8, 7}, {7, 1}}, {7}},
      {"two by hand", {{7, 1}, {9, 3}}, {7, 9}},
  };
  for (const Case& c : cases) EXPECT_EQ(runner::IndependentFrpcs(c.found, self), c.independent) << c.name;
}

// The menu keeps running while frpc lives and dies: the start that launched an
// frpc which ended at once says so, quoting its last words.
TEST(RunnerInProcess, AnFrpcThatExitsAtOnceFailsTheStart) {
  Installed t;
  WriteFile(t.env.LogFilePath, "an earlier run's last line\n");
  Runner r = t.withoutManager();
  {
    ScopedEnv exitAtOnce("FRPC_STANDIN_EXIT_STATUS", "3");
    auto started = r.Start();
    ASSERT_FALSE(started);
    EXPECT_TRUE(WithoutStamps(started.error().message())
                    .starts_with("frpc 启动后立即退出（exit status 3），日志最后一行：frpc stand-in started pid="))
        << started.error().message();
  }
  EXPECT_FALSE(Exists(t.env.PIDFilePath));
  EXPECT_EQ(shown(r), (Shown{"process", 0}));

  // A start after a crash is not refused.
  ASSERT_EQ(r.Start().value().mode, "process");
  const std::int64_t pid = recordedPID(t.env.PIDFilePath);
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(r.Stop().value(), "process");
}

TEST(RunnerInProcess, StopOfOurOwnChildIsPrompt) {
  Installed t;
  Runner r = t.withoutManager();
  ASSERT_EQ(r.Start().value().mode, "process");
  const std::int64_t pid = recordedPID(t.env.PIDFilePath);
  EXPECT_EQ(shown(r), (Shown{"process", pid}));
  auto refused = r.Start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "检测到 frpc 正在运行 (pid=" + std::to_string(pid) + ")");

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Stop().value(), "process");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(4500)) << "not the 5-second wait for an frpc that stays";
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(Exists(t.env.PIDFilePath));
  EXPECT_EQ(shown(r), (Shown{"process", 0}));
}

// The agent's frpc replaces the background one; nothing changes when the
// agent cannot be had.
TEST(RunnerEnableService, HandsTheBackgroundFrpcOverOrChangesNothing) {
  struct Case {
    const char* name;
    std::function<void(FakeCalls&)> setUp;
    std::string outcome;
    std::vector<std::string> calls;
    bool stillTheSameFrpc;
    bool startedAgain = false;
  };
  const Case cases[] = {
      {"enabled", [](FakeCalls&) {}, "ok", {"CheckEnable", "InstalledAgent", "Status", "Enable", "Status"}, false},
      // Watched as a start: an agent whose frpc ended is removed and the background frpc comes back.
      {"the agent's frpc does not stay up", [](FakeCalls& c) { c.job = autostart::Job{true, 0, 256, "{}", 1}; },
       "error: frpc 启动后立即退出（exit status 1）", {"CheckEnable", "InstalledAgent", "Status", "Enable", "Status", "Disable"},
       false, true},
      // An agent that was there before the enable is not this enable's to remove: it is only unloaded.
      {"an agent that was there before",
       [](FakeCalls& c) {
         c.agent = autostart::Agent{true, "frpc", true};
         c.job = autostart::Job{true, 0, 256, "{}", 1};
       },
       "error: frpc 启动后立即退出（exit status 1）", {"CheckEnable", "InstalledAgent", "Status", "Enable", "Status", "Stop"},
       false, true},
      {"the agent belongs to another directory",
       [](FakeCalls& c) { c.agent = autostart::Agent{true, "/b/frpc/frpc", false}; },
       "error: 自启服务属于另一个目录：/b/frpc/frpc；如要改由本目录自启，请先执行 -disable-service",
       {"CheckEnable", "InstalledAgent"}, true},
      {"paths the agent cannot carry", [](FakeCalls& c) { c.checkEnable = util::Fail("bad path"); }, "error: bad path",
       {"CheckEnable"}, true},
      {"launchd does not answer", [](FakeCalls& c) { c.job = util::Fail("launchctl list 失败: boom"); },
       "error: launchctl list 失败: boom", {"CheckEnable", "InstalledAgent", "Status"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installed t;
    t.calls.agent = autostart::Agent{};
    c.setUp(t.calls);
    ASSERT_EQ(t.withoutManager().Start().value().mode, "process");
    const std::int64_t background = recordedPID(t.env.PIDFilePath);
    bool stoppedFirst = false;
    t.calls.onEnable = [&] { stoppedFirst = !alive(background) && !Exists(t.env.PIDFilePath); };

    const std::string outcome = describe(t.withFake().EnableService());
    // A background frpc started again is named with its new process id.
    const std::string again =
        c.startedAgain && Exists(t.env.PIDFilePath)
            ? "；之前运行的后台 frpc 已重新启动 (pid=" + std::to_string(recordedPID(t.env.PIDFilePath)) + ")"
            : "";
    EXPECT_EQ(outcome, c.outcome + again);
    EXPECT_EQ(t.calls.log, c.calls);
    EXPECT_EQ(Exists(t.env.PIDFilePath), c.stillTheSameFrpc || c.startedAgain);
    if (c.stillTheSameFrpc) {
      EXPECT_TRUE(alive(background));
      EXPECT_EQ(recordedPID(t.env.PIDFilePath), background);
      EXPECT_EQ(t.withoutManager().Stop().value(), "process");
    } else {
      EXPECT_TRUE(stoppedFirst) << "the agent was loaded beside a running background frpc";
      EXPECT_FALSE(alive(background));
    }
    if (c.startedAgain) {
      EXPECT_TRUE(alive(recordedPID(t.env.PIDFilePath)));
      EXPECT_EQ(t.withoutManager().Stop().value(), "process");
    }
  }

  // A configuration frpc refuses enables nothing, and the running frpc keeps running.
  {
    Installed t;
    t.calls.agent = autostart::Agent{};
    ASSERT_EQ(t.withoutManager().Start().value().mode, "process");
    const std::int64_t running = recordedPID(t.env.PIDFilePath);
    WriteFile(t.env.ConfigPath, "serverAddr: 127.0.0.1\n");
    const std::string outcome = describe(t.withFake().EnableService());
    EXPECT_TRUE(outcome.starts_with("error: frpc 校验未通过：")) << outcome;
    EXPECT_EQ(t.calls.log, std::vector<std::string>{});
    EXPECT_TRUE(alive(running));
    EXPECT_EQ(recordedPID(t.env.PIDFilePath), running);
    EXPECT_EQ(t.withoutManager().Stop().value(), "process");
  }

  // A load that fails after the hand-over starts the background frpc again,
  // on what it ran: a file deployed since is the agent's to try, not its.
  Installed t;
  t.calls.agent = autostart::Agent{};
  t.calls.enable = util::Fail("加载 launchd 配置失败: exit status 3");
  const std::string ran = ReadFile(t.env.ConfigPath);
  ASSERT_EQ(t.withoutManager().Start().value().mode, "process");
  const std::int64_t first = recordedPID(t.env.PIDFilePath);
  const std::string deployed = ran + "serverPort = 7001\n";
  WriteFile(t.env.ConfigPath, deployed);
  const std::string outcome = describe(t.withFake().EnableService());
  EXPECT_FALSE(alive(first));
  const std::int64_t again = recordedPID(t.env.PIDFilePath);
  EXPECT_TRUE(alive(again));
  EXPECT_EQ(outcome, "error: 加载 launchd 配置失败: exit status 3；之前运行的后台 frpc 已按它原来的配置重新启动 (pid=" +
                         std::to_string(again) + ")");
  const std::string copy = t.env.FrpcDir + "/frpc.started.toml";
  EXPECT_EQ(ReadFile(copy), ran);
  std::string arguments = ReadFile("/proc/" + std::to_string(again) + "/cmdline");
  std::replace(arguments.begin(), arguments.end(), '\0', ' ');
  EXPECT_EQ(arguments, t.env.BinaryPath + " -c " + copy + " ");
  EXPECT_EQ(ReadFile(t.env.ConfigPath), deployed) << "the deployed file was changed";
  EXPECT_EQ(t.withoutManager().Stop().value(), "process");
}

}  // namespace
}  // namespace relaydeck::testing
