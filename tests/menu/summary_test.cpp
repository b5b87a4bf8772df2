#include "menu/summary.h"

#include <gtest/gtest.h>

#include <string>

#include "runner/runner.h"
#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::menu {
namespace {

const std::string kGreenRunning = "\x1b[32m运行中\x1b[0m";
const std::string kYellowUnknown = "\x1b[33m未知\x1b[0m";

// What `launchctl list com.frpc.client` prints for a loaded job.
std::string launchdListing(bool withPID) {
  std::string listing =
      "{\n"
      "\t\"StandardOutPath\" = \"/Users/demo/edge/frpc/frpc.log\";\n"
      "\t\"LimitLoadToSessionType\" = \"Aqua\";\n"
      "\t\"StandardErrorPath\" = \"/Users/demo/edge/frpc/frpc.log\";\n"
      "\t\"Label\" = \"com.frpc.client\";\n"
      "\t\"OnDemand\" = false;\n"
      "\t\"LastExitStatus\" = 15;\n";
  if (withPID) listing += "\t\"PID\" = 40425;\n";
  listing +=
      "\t\"Program\" = \"/Users/demo/edge/frpc/frpc\";\n"
      "\t\"ProgramArguments\" = (\n"
      "\t\t\"/Users/demo/edge/frpc/frpc\";\n"
      "\t\t\"-c\";\n"
      "\t\t\"/Users/demo/edge/frpc/frpc.toml\";\n"
      "\t);\n"
      "};";
  return listing;
}

// frpc's colour comes from the facts, never from the words of a summary.
TEST(FormatStatus, OnlyTheKnownWordsShowAsThemselves) {
  using State = frpc::Connection::State;
  struct Case {
    FrpcSummary summary;
    std::string shown;
  };
  const Case cases[] = {
      {{runner::Running::kYes, State::kConnected, "运行中"}, kGreenRunning},
      {{runner::Running::kYes, std::nullopt, "运行中"}, kGreenRunning},  // another directory's agent
      {{runner::Running::kYes, State::kLost, std::string(kRunningDisconnected)}, "\x1b[33m运行中（未连接）\x1b[0m"},
      {{runner::Running::kYes, State::kNeverLoggedIn, std::string(kRunningDisconnected)}, "\x1b[33m运行中（未连接）\x1b[0m"},
      {{runner::Running::kYes, State::kUnknown, std::string(kRunningConnectionUnknown)}, "\x1b[33m运行中（连接未知）\x1b[0m"},
      {{runner::Running::kNo, std::nullopt, "未运行"}, "未运行"},
      {{runner::Running::kUnknown, std::nullopt, "未知（boom）"}, kYellowUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(formatFrpcStatus(c.summary), c.shown) << c.summary.text;
  EXPECT_EQ(formatAutostartStatus("已启用"), "\x1b[32m已启用\x1b[0m");
  EXPECT_EQ(formatAutostartStatus("未启用"), "未启用");
  EXPECT_EQ(formatAutostartStatus("已在登录项中关闭"), "\x1b[33m已在登录项中关闭\x1b[0m");
  EXPECT_EQ(formatAutostartStatus("已被 launchd 禁用"), "\x1b[33m已被 launchd 禁用\x1b[0m");
  EXPECT_EQ(formatAutostartStatus("不支持"), "\x1b[33m不支持\x1b[0m");
  EXPECT_EQ(formatAutostartStatus("未启用（当前未登录这台 Mac）"), "未启用（当前未登录这台 Mac）");
  EXPECT_EQ(formatAutostartStatus("已启用（登录这台 Mac 后加载）"), "\x1b[33m已启用（登录这台 Mac 后加载）\x1b[0m");
  for (const char* other : {"状态未知（boom）", "运行中", "未运行", "已启用 "}) {
    EXPECT_EQ(formatAutostartStatus(other), kYellowUnknown) << other;
  }
  EXPECT_EQ(green(""), "\x1b[32m\x1b[0m");
  EXPECT_EQ(yellow("x"), "\x1b[33mx\x1b[0m");
}

// The header says what the runner found, whatever words launchd's listing
// holds: paths with "dead", "failed" or "stopped" in them describe no state.
TEST(SummarizeRunning, ComesFromTheFactsNeverFromTheListing) {
  using Kind = runner::Record::Kind;
  struct Case {
    const char* name;
    runner::Facts facts;
    std::string summary;
  };
  const autostart::Agent foreign{true, "/Users/demo/other/frpc/frpc", false};
  std::string misleading = launchdListing(true);
  for (const char* word : {"dead", "failed", "stopped", "disabled", "inactive", "not running", "pid=0"}) {
    misleading.insert(misleading.find("edge"), std::string(word) + "2/");
  }
  std::string cheerful = launchdListing(false);
  cheerful.insert(cheerful.find("edge"), "running/state = running/");
  const Case cases[] = {
      {"running", {"process", {Kind::kOurs, 12, std::nullopt}, std::nullopt, std::nullopt}, "运行中"},
      {"running beside another directory's agent", {"process", {Kind::kOurs, 12, std::nullopt}, std::nullopt, foreign},
       "运行中"},
      {"no PID file beside another directory's agent", {"process", {}, std::nullopt, foreign}, "未运行"},
      {"stale", {"process", {Kind::kStale, 12, std::nullopt}, std::nullopt, std::nullopt}, "未运行"},
      {"unverified", {"process", {Kind::kUnverified, 12, std::nullopt}, std::nullopt, std::nullopt}, "未知"},
      {"agent running", {"service", {}, autostart::Job{true, 40425, 0, launchdListing(true)}, std::nullopt}, "运行中"},
      {"agent running, its paths full of words", {"service", {}, autostart::Job{true, 40425, 0, misleading}, std::nullopt},
       "运行中"},
      {"agent exits again and again",
       {"service", {}, autostart::Job{true, 0, 256, launchdListing(false)}, std::nullopt}, "未运行"},
      {"agent down, its paths full of cheerful words", {"service", {}, autostart::Job{true, 0, 256, cheerful}, std::nullopt},
       "未运行"},
      {"agent not loaded", {"service", {}, autostart::Job{}, std::nullopt}, "未运行"},
      {"agent not loaded, our background frpc runs",
       {"service", {Kind::kOurs, 12, std::nullopt}, autostart::Job{}, std::nullopt}, "运行中"},
      {"agent never asked", {"service", {}, std::nullopt, std::nullopt}, "未知"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeRunning(runner::RunningOf(c.facts)), c.summary) << c.name;
}

// The header's word on frpc from a Look: the connection of our running frpc
// decides between "运行中" and its yellow variants.
TEST(SummarizeFrpc, RunningAndTheConnectionFromTheLook) {
  using Kind = runner::Record::Kind;
  using State = frpc::Connection::State;
  struct Case {
    const char* name;
    std::optional<frpc::Connection::State> connection;
    std::string text;
  };
  const Case cases[] = {
      {"connected", State::kConnected, "运行中"},
      {"stuck", State::kStuck, std::string(kRunningStuck)},
      {"lost", State::kLost, std::string(kRunningDisconnected)},
      {"never logged in", State::kNeverLoggedIn, std::string(kRunningDisconnected)},
      {"unknown", State::kUnknown, std::string(kRunningConnectionUnknown)},
      {"no connection read (another directory's agent)", std::nullopt, "运行中"},
  };
  for (const Case& c : cases) {
    runner::Facts facts{"process", {Kind::kOurs, 12, std::nullopt}};
    if (c.connection) facts.connection = frpc::Connection{*c.connection};
    const FrpcSummary summary = SummarizeFrpc(facts);
    EXPECT_EQ(summary.text, c.text) << c.name;
    EXPECT_EQ(summary.running, runner::Running::kYes) << c.name;
    EXPECT_EQ(summary.connection, c.connection) << c.name;
  }
  const FrpcSummary stopped = SummarizeFrpc(runner::Facts{});
  EXPECT_EQ(stopped.text, "未运行");
  const FrpcSummary failed = SummarizeFrpc(util::Result<runner::Facts>(util::Fail(util::Error("boom"))));
  EXPECT_EQ(failed.text, "未知（boom）");
  EXPECT_EQ(failed.running, runner::Running::kUnknown);
}

TEST(FetchSummary, NoAutostartManagerIsUnsupported) {
  testing::Sandbox sandbox;
  util::Environment env = util::EnvironmentFor(sandbox.work());
  env.AutostartKind = "systemd";
  EXPECT_EQ(fetchAutostartSummary(env), "不支持");
}

TEST(FetchSummary, FailedStatusQueryIsUnknownWithTheError) {
  testing::Sandbox sandbox;
  util::Environment env = util::EnvironmentFor(sandbox.work());
  env.AutostartKind = "";  // process mode without consulting HOME
  testing::WriteFile(env.PIDFilePath, "abc\n");
  const FrpcSummary summary = fetchStatusSummary(env);
  EXPECT_EQ(summary.text, "未知（无效的 PID 值: \"abc\"）");
  EXPECT_EQ(summary.running, runner::Running::kUnknown);
  EXPECT_TRUE(testing::Exists(env.PIDFilePath));
}

TEST(FetchSummary, ProcessModeWithoutPIDFileIsNotRunning) {
  testing::Sandbox sandbox;
  util::Environment env = util::EnvironmentFor(sandbox.work());
  env.AutostartKind = "";
  const FrpcSummary summary = fetchStatusSummary(env);
  EXPECT_EQ(summary.text, "未运行");
  EXPECT_EQ(summary.running, runner::Running::kNo);
}

}  // namespace
}  // namespace relaydeck::menu
