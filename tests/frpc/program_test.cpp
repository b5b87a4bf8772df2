// Asking frpc itself, here the stand-in and small scripts in its place: its
// verdict on a configuration and its version, within their time limits.
#include "frpc/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::frpc {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::StandinFrpcPath;
using testing::WriteFile;

class ProgramTest : public ::testing::Test {
 protected:
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = sandbox.work() + "/" + name;
    WriteFile(path, "#!/bin/sh\n" + body, 0755);
    return path;
  }

  Sandbox sandbox;
  const std::string config = sandbox.work() + "/frpc.toml";
};

TEST_F(ProgramTest, VerifyGivesFrpcsVerdict) {
  WriteFile(config, "serverAddr = \"x\"\n");
  auto ok = Verify(StandinFrpcPath(), config);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "frpc: the configuration file " + config + " syntax is ok");

  WriteFile(config, "<html>\n");
  auto refused = Verify(StandinFrpcPath(), config);
  ASSERT_FALSE(refused);
  // frpc's words, then relaydeck's reading of the same file.
  EXPECT_EQ(refused.error().message(),
            "frpc 校验未通过：toml: line 1: expected a key\n第 1 行：配置的顶层应是一组“键 = 值”的设置，这里读到的是字符串");
}

TEST_F(ProgramTest, VerifyNeverPassesAnEmptyFileName) {
  auto refused = Verify(StandinFrpcPath(), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frpc 校验未通过：配置文件路径为空");
}

TEST_F(ProgramTest, FrpcsWordsAreEscapedToOneLine) {
  const std::string noisy = script("noisy", "printf 'WARNING: \\033[31mred\\033[0m\\nsecond line\\n'\nexit 1\n");
  auto refused = Verify(noisy, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "frpc 校验未通过：WARNING: \\x1b[31mred\\x1b[0m\\nsecond line");
}

TEST_F(ProgramTest, AFrpcThatCannotBeAskedIsNoVerdict) {
  const std::string silent = script("silent", "exit 3\n");
  auto failed = Verify(silent, config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "运行 frpc 校验失败: exit status 3");

  WriteFile(sandbox.work() + "/plain", "not a program");
  auto notRun = Verify(sandbox.work() + "/plain", config);
  ASSERT_FALSE(notRun);
  EXPECT_TRUE(notRun.error().message().starts_with("运行 frpc 校验失败: ")) << notRun.error().message();
}

// Words followed by a death by signal are no verdict: frpc was cut off, it did not refuse.
TEST_F(ProgramTest, AVerifyKilledAfterPrintingIsAFailureToJudge) {
  const std::string killed = script("killed", "echo 'toml: line 1: expected a key'\nkill -KILL $$\n");
  auto failed = Verify(killed, config);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().Is(ErrRefused()));
  EXPECT_EQ(failed.error().message(), "运行 frpc 校验失败: signal: killed");
}

// A new executable's first run on a Mac waits for its security scan: an
// answer after a second or two still counts.
TEST_F(ProgramTest, VersionWaitsFiveSecondsForAnAnswerOrGivesNone) {
  EXPECT_EQ(Version(StandinFrpcPath()), STANDIN_FRPC_VERSION);
  EXPECT_EQ(Version(script("slow", "sleep 1.5\necho 0.65.0\n")), "0.65.0");
  EXPECT_EQ(Version(script("failing", "echo 0.1.0\nexit 1\n")), std::nullopt);
  EXPECT_EQ(Version(script("empty", "exit 0\n")), std::nullopt);
  EXPECT_EQ(Version(script("odd", "printf '0.9\\033[2J\\nmore\\n'\n")), "0.9\\x1b[2J");

  const std::string hanging = script("hanging", "exec sleep 30\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Version(hanging, 300ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(ProgramTest, InstalledMeansAnExecutableFile) {
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  EXPECT_FALSE(Installed(env));
  WriteFile(env.BinaryPath, "x", 0644);
  EXPECT_FALSE(Installed(env));
  WriteFile(env.BinaryPath, "x", 0755);
  EXPECT_TRUE(Installed(env));
}

}  // namespace
}  // namespace relaydeck::frpc
