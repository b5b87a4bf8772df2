// The runner driven directly, in this process: mode decisions against a fake
// autostart manager, and frpc launched as this process's own child, as the
// interactive menu does.
#include "runner/runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"
#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::testing {
namespace {

using runner::Runner;

// Records every call and answers as configured.
struct FakeCalls {
  std::vector<std::string> log;
  util::Result<bool> installed = true;
  util::Status start;
  util::Status stop;
  util::Result<std::string> status = std::string("fake status");
};

class FakeManager final : public autostart::Manager {
 public:
  explicit FakeManager(FakeCalls& calls) : calls_(calls) {}
  util::Status Disable() override { return record("Disable", util::Status{}); }
  util::Status Enable() override { return record("Enable", util::Status{}); }
  util::Result<bool> IsInstalled() override { return record("IsInstalled", calls_.installed); }
  util::AutostartKind Kind() const override { return "fake"; }
  util::Status Restart() override { return record("Restart", util::Status{}); }
  util::Status Start() override { return record("Start", calls_.start); }
  util::Result<std::string> Status() override { return record("Status", calls_.status); }
  util::Status Stop() override { return record("Stop", calls_.stop); }

 private:
  template <class T>
  T record(const char* name, const T& answer) {
    calls_.log.push_back(name);
    return answer;
  }
  FakeCalls& calls_;
};

// A sandbox with the stand-in frpc installed and a configuration in place.
struct Installed {
  Sandbox sandbox;
  util::Environment env = util::EnvironmentFor(sandbox.work());
  FakeCalls calls;

  Installed() {
    WriteFile(env.BinaryPath, ReadFile(StandinFrpcPath()), 0755);
    WriteFile(env.ConfigPath, "serverAddr = \"127.0.0.1\"\n");
  }
  Runner withFake() { return Runner(env, std::make_unique<FakeManager>(calls)); }
  Runner withoutManager() { return Runner(env, nullptr); }
};

// Sets an environment variable for one test; frpc launched meanwhile inherits it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

std::int64_t recordedPID(const std::string& path) { return std::stoll(ReadFile(path)); }

bool alive(std::int64_t pid) { return kill(static_cast<pid_t>(pid), 0) == 0; }

TEST(RunnerMode, DecidedAfreshByEveryOperation) {
  Installed t;
  Runner r = t.withFake();

  t.calls.installed = true;
  EXPECT_EQ(r.Stop().value(), "service");
  EXPECT_EQ(r.Status().value(), "fake status");

  t.calls.installed = false;
  EXPECT_EQ(r.Stop().value(), "process");
  EXPECT_EQ(r.Status().value(), "frpc 未运行（PID 文件不存在）");

  // A failed query selects process mode and is not reported.
  t.calls.installed = util::Fail(util::Error::FromErrno(EACCES, "stat", "/x"));
  EXPECT_EQ(r.Stop().value(), "process");
  EXPECT_EQ(r.Status().value(), "frpc 未运行（PID 文件不存在）");

  t.calls.installed = true;
  EXPECT_EQ(r.Start().value(), "service");

  EXPECT_EQ(t.calls.log, (std::vector<std::string>{"IsInstalled", "Stop", "IsInstalled", "Status", "IsInstalled",
                                                   "IsInstalled", "IsInstalled", "IsInstalled", "IsInstalled",
                                                   "Start"}));

  Runner bare = t.withoutManager();
  EXPECT_EQ(bare.Stop().value(), "process");
  EXPECT_EQ(bare.Status().value(), "frpc 未运行（PID 文件不存在）");
}

TEST(RunnerMode, StartChecksBothFilesBeforeDecidingTheMode) {
  struct Case {
    bool binary;
    std::string message;
  };
  for (const Case& c : {Case{true, "未找到 frpc 可执行文件，请先执行 update-binary"},
                        Case{false, "未找到配置文件，请先执行 deploy-config"}}) {
    Installed fresh;
    ::unlink((c.binary ? fresh.env.BinaryPath : fresh.env.ConfigPath).c_str());
    Runner service = fresh.withFake();
    auto started = service.Start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), c.message);
    EXPECT_TRUE(fresh.calls.log.empty()) << "the manager was consulted";

    auto restarted = fresh.withFake().Restart();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message(), c.message);
    // Stop and Status still work.
    EXPECT_TRUE(fresh.withoutManager().Stop());
    EXPECT_TRUE(fresh.withoutManager().Status());
  }

  // Existence is all that is checked: a directory passes and fails at the launch.
  Installed dir;
  ::unlink(dir.env.BinaryPath.c_str());
  mkdir(dir.env.BinaryPath.c_str(), 0755);
  EXPECT_EQ(dir.withFake().Start().value(), "service");
  auto launched = dir.withoutManager().Start();
  ASSERT_FALSE(launched);
  EXPECT_TRUE(launched.error().message().starts_with("启动 frpc 进程失败: ")) << launched.error().message();
  EXPECT_FALSE(Exists(dir.env.PIDFilePath));
}

TEST(RunnerDelegation, ResultsPassThroughAndThePIDFileIsNeverTouched) {
  Installed t;
  WriteFile(t.env.PIDFilePath, "abc\n");
  Runner r = t.withFake();

  t.calls.status = std::string("{\n\t\"PID\" = 42;\n};");
  EXPECT_EQ(r.Status().value(), "{\n\t\"PID\" = 42;\n};");

  const util::Error listFailed("exit status 113: Could not find service");
  t.calls.status = util::Fail(listFailed);
  auto status = r.Status();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(listFailed));

  const util::Error stopFailed("exit status 5");
  t.calls.stop = util::Fail(stopFailed);
  auto stopped = r.Stop();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(stopFailed));

  const util::Error startFailed("exit status 3");
  t.calls.start = util::Fail(startFailed);
  auto started = r.Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Is(startFailed));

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
    auto restarted = t.withFake().Restart();
    if (c.startsAgain) {
      EXPECT_EQ(restarted.value(), "service");
      EXPECT_EQ(t.calls.log, (std::vector<std::string>{"IsInstalled", "Stop", "IsInstalled", "Start"}));
    } else {
      ASSERT_FALSE(restarted);
      EXPECT_TRUE(restarted.error().Is(*c.stopError));
      EXPECT_EQ(t.calls.log, (std::vector<std::string>{"IsInstalled", "Stop"}));
    }
  }
}

// The menu keeps running while frpc lives and dies: an frpc that ended is
// collected and reads as not running, not as running forever.
TEST(RunnerInProcess, AnFrpcThatExitedAtOnceReadsAsNotRunning) {
  Installed t;
  Runner r = t.withoutManager();
  {
    ScopedEnv exitAtOnce("FRPC_STANDIN_EXIT_STATUS", "1");
    ASSERT_EQ(r.Start().value(), "process");
  }
  const std::int64_t pid = recordedPID(t.env.PIDFilePath);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(t.env.LogFilePath).find("started pid=") != std::string::npos; },
                      std::chrono::seconds(5)));
  // Give the stand-in the moment it needs to exit after its start line.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  EXPECT_EQ(r.Status().value(), "检测到遗留 PID 文件，已清理。frpc 未运行。");
  EXPECT_FALSE(Exists(t.env.PIDFilePath));
  EXPECT_FALSE(alive(pid));

  // A start after a crash is not refused.
  ASSERT_EQ(r.Start().value(), "process");
  EXPECT_NE(recordedPID(t.env.PIDFilePath), pid);
  EXPECT_EQ(r.Stop().value(), "process");
}

TEST(RunnerInProcess, StopOfOurOwnChildIsPrompt) {
  Installed t;
  Runner r = t.withoutManager();
  ASSERT_EQ(r.Start().value(), "process");
  const std::int64_t pid = recordedPID(t.env.PIDFilePath);
  EXPECT_EQ(r.Status().value(), "frpc 正在运行 (pid=" + std::to_string(pid) + ")");
  auto refused = r.Start();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "检测到 frpc 正在运行 (pid=" + std::to_string(pid) + ")");

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(r.Stop().value(), "process");
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  EXPECT_FALSE(alive(pid));
  EXPECT_FALSE(Exists(t.env.PIDFilePath));
  EXPECT_EQ(r.Status().value(), "frpc 未运行（PID 文件不存在）");
}

}  // namespace
}  // namespace relaydeck::testing
