// frpc's log as relaydeck finds and shows it: log.to read as frpc reads it
// (frpc/settings), the end of a large file read from its end, and rotation.
#include "frpc/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::frpc {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::Sandbox;
using testing::WriteFile;

struct LogToCase {
  const char* name;
  const char* config;
  std::optional<std::string> file;
};

class ConfiguredLogFileTest : public ::testing::TestWithParam<LogToCase> {};

// log.to names a file: nothing for "console", an empty value or no such key.
TEST_P(ConfiguredLogFileTest, ReadsLogTo) {
  auto settings = ReadSettings(GetParam().config);
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->logTo, GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfiguredLogFileTest,
    ::testing::Values(LogToCase{"Table", "serverPort = 7000\n[log]\nto = \"/var/log/frpc.log\"\n", "/var/log/frpc.log"},
                      LogToCase{"DottedKey", "log.to = './logs/frpc.log'\n", "./logs/frpc.log"},
                      LogToCase{"InlineTable", "log = { level = \"info\", to = \"x.log\" }\n", "x.log"},
                      LogToCase{"QuotedKeysAndEscapes", "\"log\".\"to\" = \"dir\\u0020name/frpc.log\"\n", "dir name/frpc.log"},
                      LogToCase{"Console", "[log]\nto = \"console\"\n", std::nullopt},
                      LogToCase{"Empty", "[log]\nto = \"\"\n", std::nullopt},
                      LogToCase{"OtherLogKeys", "[log]\nlevel = \"debug\"\n", std::nullopt},
                      LogToCase{"TopLevelTo", "to = \"z.log\"\n[log]\nlevel = \"info\"\n", std::nullopt},
                      LogToCase{"ToOfAnotherTable", "[webServer]\nto = \"z.log\"\n", std::nullopt},
                      LogToCase{"InsideAString", "note = \"\"\"\n[log]\nto = \"fake.log\"\n\"\"\"\n", std::nullopt},
                      LogToCase{"Json", "{\"Log\": {\"To\": \"x.log\"}}", "x.log"},
                      LogToCase{"Yaml", "log:\n  to: y.log\n", "y.log"},
                      LogToCase{"Ini", "[common]\nlog_file = z.log\n", "z.log"},
                      LogToCase{"NoConfiguration", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfiguredLogFile, TextFrpcWouldRefuseIsAnError) {
  for (const char* text : {"[log]\nto = 5\n", "{\"log\": {\"to\": \"x\"}", "[log]\nto = \"open\n"}) {
    EXPECT_FALSE(ReadSettings(text)) << text;
  }
}

TEST(FindLog, FollowsTheDeployedConfiguration) {
  Sandbox sandbox;
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  const LogLocation fallback{env.LogFilePath, false};
  // No configuration, then one that frpc itself would refuse: frpc.log.
  EXPECT_EQ(FindLog(env).path, fallback.path);
  WriteFile(env.ConfigPath, "[log\n");
  EXPECT_FALSE(FindLog(env).configured);
  EXPECT_EQ(FindLog(env).path, fallback.path);

  // Relative to the working directory as the system resolves it, the way frpc
  // running there opens it: "logs/.." is the parent of where the link leads.
  WriteFile(sandbox.root() + "/elsewhere/deeper/.keep", "");
  ASSERT_EQ(symlink((sandbox.root() + "/elsewhere/deeper").c_str(), (sandbox.work() + "/logs").c_str()), 0);
  WriteFile(sandbox.root() + "/elsewhere/frpc-own.log", "through the link\n");
  WriteFile(sandbox.work() + "/frpc-own.log", "cleaned as text\n");
  WriteFile(env.ConfigPath, "[log]\nto = \"logs/../frpc-own.log\"\n");
  EXPECT_TRUE(FindLog(env).configured);
  EXPECT_EQ(FindLog(env).path, sandbox.work() + "/logs/../frpc-own.log");
  EXPECT_EQ(ReadFile(FindLog(env).path), "through the link\n");
  WriteFile(env.ConfigPath, "[log]\nto = \"/var//log/frpc.log\"\n");
  EXPECT_EQ(FindLog(env).path, "/var//log/frpc.log");
}

class TailLinesTest : public ::testing::Test {
 protected:
  std::vector<std::string> tail(const std::string& content, std::size_t n) {
    WriteFile(path, content);
    auto lines = TailLines(path, n);
    EXPECT_TRUE(lines) << lines.error().message();
    return lines ? *lines : std::vector<std::string>{"<error>"};
  }

  Sandbox sandbox;
  const std::string path = sandbox.work() + "/frpc.log";
};

TEST_F(TailLinesTest, ShortFilesAndLineEnds) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(tail("", 3), Lines{});
  EXPECT_EQ(tail("\n", 3), Lines{""});
  EXPECT_EQ(tail("one\ntwo", 3), (Lines{"one", "two"}));
  EXPECT_EQ(tail("one\r\ntwo\r\n", 3), (Lines{"one", "two"}));
  EXPECT_EQ(tail("a\nb\nc\nd\n", 3), (Lines{"b", "c", "d"}));
  EXPECT_EQ(tail("a\n\n\nd\n", 3), (Lines{"", "", "d"}));
}

TEST_F(TailLinesTest, LastLinesOfALargeFileAcrossReadChunks) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += "line " + std::to_string(i) + " " + std::string(i % 97, 'x') + "\n";
  ASSERT_GT(content.size(), 8u << 20);
  auto lines = tail(content, 50);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "line 199950 " + std::string(199950 % 97, 'x'));
  EXPECT_EQ(lines.back(), "line 199999 " + std::string(199999 % 97, 'x'));
}

TEST_F(TailLinesTest, AnEndlessLineIsCutAtTheReadLimit) {
  auto lines = tail(std::string(3 << 20, 'x') + "\nlast\n", 50);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("…x"));
  EXPECT_LT(lines[0].size(), 2u << 20);
  EXPECT_EQ(lines[1], "last");
}

// What one start appended: nothing before it, and no "…" for the line it begins with.
TEST_F(TailLinesTest, NeverReadsBeforeTheGivenOffset) {
  using Lines = std::vector<std::string>;
  const std::string earlier = "an earlier run\nits last words\n";
  WriteFile(path, earlier + "started\nfailed\n");
  EXPECT_EQ(TailLines(path, 50, earlier.size()).value(), (Lines{"started", "failed"}));
  EXPECT_EQ(TailLines(path, 1, earlier.size()).value(), Lines{"failed"});
  WriteFile(path, earlier);
  EXPECT_EQ(TailLines(path, 1, earlier.size()).value(), Lines{}) << "nothing was appended";
  EXPECT_EQ(TailLines(path, 1, earlier.size() + 10).value(), Lines{}) << "the file shrank since";
}

TEST_F(TailLinesTest, WhatIsNoRegularFileIsRefused) {
  EXPECT_FALSE(TailLines(sandbox.work() + "/missing.log", 50));
  auto directory = TailLines(sandbox.work(), 50);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), sandbox.work() + ": 不是普通文件");
}

TEST(RotateLog, RenamesOnlyWhatIsOverTheLimit) {
  Sandbox sandbox;
  const std::string log = sandbox.work() + "/frpc.log";
  auto missing = RotateLog(log, 10);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  WriteFile(log, std::string(10, 'a'));
  auto atLimit = RotateLog(log, 10);
  ASSERT_TRUE(atLimit);
  EXPECT_FALSE(*atLimit);
  EXPECT_EQ(ReadFile(log), std::string(10, 'a'));

  // One generation: the older .1 is replaced.
  WriteFile(log + ".1", "older generation");
  WriteFile(log, std::string(11, 'b'));
  auto over = RotateLog(log, 10);
  ASSERT_TRUE(over);
  EXPECT_TRUE(*over);
  EXPECT_FALSE(Exists(log));
  EXPECT_EQ(ReadFile(log + ".1"), std::string(11, 'b'));
  EXPECT_FALSE(Exists(log + ".2"));
}

TEST(PrintableLine, DropsColoursAndEscapesEveryOtherControl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024/01/01 12:00:00 [I] [service.go:1] login to server success", "2024/01/01 12:00:00 [I] [service.go:1] login to server success"},
      {"\x1b[1;34m[I]\x1b[0m start proxy success", "[I] start proxy success"},
      {"\x1b]0;title\x07 and \x1b[2J", "\\x1b]0;title\\a and \\x1b[2J"},
      {"tab\there\rcarriage", "tab\\there\\rcarriage"},
      {"登录成功 \"quoted\" C:\\path", "登录成功 \"quoted\" C:\\\\path"},
      {"bad \xff byte", "bad \\xff byte"},
      {"\x1b[31", "\\x1b[31"},
      {"[W] proxy http://u:pw@proxy:8080 or https://TOKEN@h failed", "[W] proxy http://u:***@proxy:8080 or https://***@h failed"},
  };
  for (const auto& [line, shown] : cases) EXPECT_EQ(PrintableLine(line), shown) << line;
}

}  // namespace
}  // namespace relaydeck::frpc
