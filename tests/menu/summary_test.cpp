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

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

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

struct SummaryCase {
  std::string name;
  std::string raw;
  std::string want;
};

TEST(SummarizeStatus, Table) {
  const std::string han20 = repeat("中", 20);
  const std::vector<SummaryCase> cases = {
      {"empty", "", "未知"},
      {"unicode blanks only", " \t\n\u3000\u00a0\u2028\u0085 ", "未知"},
      {"process mode, no pid file", "frpc 未运行（PID 文件不存在）", "未运行"},
      {"process mode, stale pid file", "检测到遗留 PID 文件，已清理。frpc 未运行。", "未运行"},
      {"process mode, running", "frpc 正在运行 (pid=4321)", "运行中"},
      {"launchd listing with PID", launchdListing(true), "运行中"},
      {"launchd listing without PID", launchdListing(false), "未知"},
      {"launchd PID zero", "{\n\t\"PID\" = 0;\n};", "未运行"},
      {"inactive beats active: active", "Active: active\nState: inactive", "未运行"},
      {"json active false", "{\"active\": false}", "未运行"},
      {"json active true", "{\"active\": true}", "运行中"},
      {"upper-case running marker", "SERVICE STATE = RUNNING", "运行中"},
      {"upper-case not running", "FRPC IS NOT RUNNING", "未运行"},
      {"systemd running", "Active: active (running) since Mon", "运行中"},
      {"failed beats running", "state=running\nlast run failed", "未运行"},
      {"pid=0 beats pid=", "pid=0", "未运行"},
      {"pid= nonzero", "pid=7", "运行中"},
      {"pid = nonzero", "pid = 7", "运行中"},
      {"bare running", "Running", "运行中"},
      {"exit status 1", "exit status: 1", "未运行"},
      {"two letters", "ab", "ab"},
      {"braces", "{}", "未知"},
      {"lone brace", "{", "未知"},
      {"three bytes of braces", "{ }", "{ }"},
      {"first line only", "hello\nworld", "hello"},
      {"first line drops CR and unicode blanks", "\u00a0hello\u2028\r\nworld", "hello"},
      {"60 bytes kept", repeat("a", 60), repeat("a", 60)},
      {"61 bytes cut", repeat("a", 61), repeat("a", 60) + "…"},
      {"21 CJK characters", repeat("中", 21), han20 + "…"},
      {"cut inside a CJK character", "a" + repeat("中", 21), "a" + repeat("中", 19) + std::string("中", 2) + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarizeStatus(c.raw), c.want) << c.name;
}

TEST(FormatStatus, OnlyTheKnownWordsShowAsThemselves) {
  EXPECT_EQ(formatFrpcStatus("运行中"), kGreenRunning);
  EXPECT_EQ(formatFrpcStatus("不支持"), "\x1b[33m不支持\x1b[0m");
  for (const char* other : {"未运行", "未知", "未知（boom）", "hello", " 运行中", ""}) {
    EXPECT_EQ(formatFrpcStatus(other), kYellowUnknown) << other;
  }
  EXPECT_EQ(formatAutostartStatus("已启用"), "\x1b[32m已启用\x1b[0m");
  EXPECT_EQ(formatAutostartStatus("不支持"), "\x1b[33m不支持\x1b[0m");
  for (const char* other : {"未启用", "状态未知（boom）", "运行中", "已启用 "}) {
    EXPECT_EQ(formatAutostartStatus(other), kYellowUnknown) << other;
  }
  EXPECT_EQ(green(""), "\x1b[32m\x1b[0m");
  EXPECT_EQ(yellow("x"), "\x1b[33mx\x1b[0m");
}

// The header reads the runner's status texts by the rules it always had.
TEST(SummarizeStatus, EveryRunnerStatusTextReadsAsWhatItSays) {
  using Kind = runner::Record::Kind;
  struct Case {
    const char* name;
    runner::Facts facts;
    std::string summary;
  };
  const autostart::Agent foreign{true, "/Users/demo/other/frpc/frpc", false};
  const Case cases[] = {
      {"running", {"process", {Kind::kOurs, 12, std::nullopt}, std::nullopt, std::nullopt}, "运行中"},
      {"running beside another directory's agent", {"process", {Kind::kOurs, 12, std::nullopt}, std::nullopt, foreign},
       "运行中"},
      {"no PID file beside another directory's agent", {"process", {}, std::nullopt, foreign}, "未运行"},
      {"stale", {"process", {Kind::kStale, 12, std::nullopt}, std::nullopt, std::nullopt}, "未运行"},
      {"agent running", {"service", {}, autostart::Job{true, 40425, 0, launchdListing(true)}, std::nullopt}, "运行中"},
      {"agent exits again and again",
       {"service", {}, autostart::Job{true, 0, 256, launchdListing(false)}, std::nullopt}, "未运行"},
      {"agent not loaded", {"service", {}, autostart::Job{}, std::nullopt}, "未运行"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeStatus(runner::FormatStatus(c.facts)), c.summary) << c.name;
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
  EXPECT_EQ(fetchStatusSummary(env), "未知（无效的 PID 值: \"abc\"）");
  EXPECT_TRUE(testing::Exists(env.PIDFilePath));
}

TEST(FetchSummary, ProcessModeWithoutPIDFileIsNotRunning) {
  testing::Sandbox sandbox;
  util::Environment env = util::EnvironmentFor(sandbox.work());
  env.AutostartKind = "";
  EXPECT_EQ(fetchStatusSummary(env), "未运行");
}

}  // namespace
}  // namespace relaydeck::menu
