// What a running frpc was started with: the copy each start keeps, judged
// against the deployed file and the process's start.
#include "frpc/launch_record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::frpc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

TEST(JudgeRunningConfig, TheCopySpeaksOnlyForTheStartThatMadeIt) {
  const Clock::time_point start = Clock::from_time_t(1'800'000'000);
  struct Case {
    const char* name;
    LaunchTimes times;
    RunningConfig expected;
  };
  const std::string deployed = "/w/frpc/frpc.toml", record = "/w/frpc/frpc.started.toml";
  const std::vector<Case> cases = {
      {"the copy of this start holds the deployed text", {start, start + 60s, start - 1s, true}, {false, deployed, true}},
      {"deployed since this start: frpc runs the copy", {start, start + 60s, start - 1s, false}, {true, record, true}},
      {"a start through launchctl that took a while", {start, start + 60s, start - 20s, false}, {true, record, true}},
      // launchd started the agent again (at login, after a crash): from the file deployed then.
      {"an older copy, the file deployed before frpc started", {start, start - 60s, start - 3600s, false}, {false, deployed, true}},
      {"a copy made minutes before frpc started is another start's", {start, start + 60s, start - 600s, false}, {true, deployed, false}},
      {"an older copy, the file deployed after frpc started", {start, start + 60s, start - 3600s, false}, {true, deployed, false}},
      {"no copy, the file deployed after frpc started", {start, start + 60s, std::nullopt, false}, {true, deployed, false}},
      {"no copy, the file as old as frpc's start", {start, start + 1s, std::nullopt, false}, {false, deployed, true}},
      {"no copy and nothing known", {}, {false, deployed, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunningConfig got = JudgeRunningConfig(c.times, deployed, record);
    EXPECT_EQ(got.deployedIsNewer, c.expected.deployedIsNewer);
    EXPECT_EQ(got.path, c.expected.path);
    EXPECT_EQ(got.known, c.expected.known);
  }
}

// launchd started frpc again (at login, after a crash) from the file deployed
// since the last start through relaydeck: the copy of that start, made long
// before this process began, does not speak for it. Judged with the times the
// kernel and the file system give for a real process (this test's own).
TEST(RunningConfigOf, ACopyMadeLongBeforeTheProcessStartedIsNotWhatItRuns) {
  testing::Sandbox sandbox;
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  testing::WriteFile(sandbox.Frpc("frpc.toml"), "serverPort = 1\n", 0600);
  ASSERT_TRUE(RecordLaunch(env));
  testing::WriteFile(sandbox.Frpc("frpc.toml"), "serverPort = 2\n", 0600);
  const auto setBack = [](const std::string& path, std::chrono::seconds by) {
    const time_t at = Clock::to_time_t(Clock::now() - by);
    const timespec times[2] = {{at, 0}, {at, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
  };
  setBack(LaunchRecordPath(env), 2h);
  setBack(env.ConfigPath, 1h);
  const RunningConfig running = RunningConfigOf(env, ::getpid());
  EXPECT_FALSE(running.deployedIsNewer);
  EXPECT_EQ(running.path, env.ConfigPath);
  EXPECT_TRUE(running.known);
}

// A reload whose outcome is unknown: neither file is what frpc is known to
// run until it is settled, either way; a new start forgets it.
TEST(UnknownReload, NeitherFileIsKnownUntilSettled) {
  testing::Sandbox sandbox;
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  testing::WriteFile(sandbox.Frpc("frpc.toml"), "serverPort = 1\n", 0600);
  ASSERT_TRUE(RecordReload(env, ::getpid()));
  testing::WriteFile(sandbox.Frpc("frpc.toml"), "serverPort = 2\n", 0600);
  for (const bool applied : {true, false}) {
    SCOPED_TRACE(applied);
    ASSERT_TRUE(RestoreRecord(env, ::getpid(), "serverPort = 1\n"));
    ASSERT_TRUE(RecordUnknownReload(env, ::getpid(), "serverPort = 2\n"));
    RunningConfig running = RunningConfigOf(env, ::getpid());
    EXPECT_TRUE(running.reloadUnknown);
    EXPECT_TRUE(running.deployedIsNewer);
    EXPECT_FALSE(running.known);
    ASSERT_TRUE(SettleUnknownReload(env, ::getpid(), applied));
    running = RunningConfigOf(env, ::getpid());
    EXPECT_FALSE(running.reloadUnknown);
    EXPECT_TRUE(running.known);
    EXPECT_EQ(running.deployedIsNewer, !applied);
    EXPECT_EQ(testing::ReadFile(LaunchRecordPath(env)), applied ? "serverPort = 2\n" : "serverPort = 1\n");
    EXPECT_FALSE(testing::Exists(UnknownReloadPath(env)));
  }
  ASSERT_TRUE(RecordUnknownReload(env, ::getpid(), "serverPort = 2\n"));
  ASSERT_TRUE(RecordLaunch(env));
  EXPECT_FALSE(testing::Exists(UnknownReloadPath(env)));
}

// The copy is as private as the configuration, and replaced whole.
TEST(RecordLaunch, KeepsAPrivateCopyAndNoStaleOne) {
  testing::Sandbox sandbox;
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  testing::WriteFile(sandbox.Frpc("frpc.toml"), "serverPort = 1\n", 0600);
  ASSERT_TRUE(RecordLaunch(env));
  EXPECT_EQ(LaunchRecordPath(env), sandbox.Frpc("frpc.started.toml"));
  EXPECT_EQ(testing::ReadFile(LaunchRecordPath(env)), "serverPort = 1\n");
  EXPECT_EQ(testing::FileMode(LaunchRecordPath(env)), 0600u);
  // A configuration that cannot be copied leaves no copy of an earlier start.
  ASSERT_EQ(::unlink(sandbox.Frpc("frpc.toml").c_str()), 0);
  EXPECT_FALSE(RecordLaunch(env));
  EXPECT_FALSE(testing::Exists(LaunchRecordPath(env)));
}

}  // namespace
}  // namespace relaydeck::frpc
