// Finding out what is wrong, as a user does: the end of frpc's log and frpc's
// own verdict on the configuration, from the command line and the menu.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "menu/menu_screens.h"
#include "support/pty.h"
#include "support/strace.h"

namespace relaydeck::testing::e2e {
namespace {

using screens::kPause;
using screens::kYellowUnknown;

const std::string kFollowQuestion = "是否持续显示新写入的日志？(y/N): ";
const std::string kFollowing = "—— 持续显示 frpc 新写入的日志，按 Ctrl-C 结束 ——\n";
const std::string kFollowingInMenu = "—— 持续显示 frpc 新写入的日志，按 Ctrl-C 或输入 q 并回车返回菜单 ——\n";

void AppendFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << data;
}

class Diagnostics : public EndToEnd {
 protected:
  std::string logFile() const { return sandbox.Frpc("frpc.log"); }
  void install() { ASSERT_EQ(run({"-install"}).exitCode, 0); }
};

TEST_F(Diagnostics, LogsOfAMissingAnEmptyAndAShortLog) {
  expectLine(run({"-logs"}), "暂无日志：" + logFile() + " 不存在\n");
  WriteFile(logFile(), "");
  expectLine(run({"-logs"}), "日志为空：" + logFile() + "\n");
  // What frpc printed reaches the terminal without its colours and controls.
  WriteFile(logFile(), "first\n\x1b[1;34m[I]\x1b[0m login ok\r\nbell\x07 and \x1b]0;title\x07\nno line feed");
  expectLine(run({"-logs"}), "first\n[I] login ok\nbell\\a and \\x1b]0;title\\a\nno line feed\n");
}

TEST_F(Diagnostics, LogsOfA20MiBLogReadOnlyItsEnd) {
  std::string content;
  for (int i = 0; content.size() < (20u << 20); ++i) content += std::to_string(i) + " " + std::string(200, 'x') + "\n";
  WriteFile(logFile(), content);

  std::size_t from = content.size() - 1;
  for (int lines = 0; lines < 50; ++lines) from = content.rfind('\n', from - 1);
  expectLine(run({"-logs"}), content.substr(from + 1));

  if (access(kStrace.c_str(), X_OK) != 0) FAIL() << kStrace << " is missing: scripts/deps.sh installs it";
  const Trace trace = TraceRelaydeck(sandbox, {"-logs"}, "trace=read,pread64,readv,preadv,preadv2");
  ASSERT_EQ(trace.run.exitCode, 0) << trace.run.err;
  long long bytes = 0;
  for (const Syscall& call : trace.calls) {
    if (call.fdPath == logFile() && call.result > 0) bytes += call.result;
  }
  EXPECT_GT(bytes, 0) << "strace saw no read of the log";
  EXPECT_LT(bytes, 1 << 20) << "the whole file was read";
}

TEST_F(Diagnostics, LogsFollowLogToInTheConfiguration) {
  WriteFile(sandbox.Frpc("frpc.toml"), "serverAddr = \"x\"\n[log]\nto = \"logs/own.log\"\n");
  WriteFile(logFile(), "console output\n");
  WriteFile(sandbox.work() + "/logs/own.log", "from log.to\n");
  // frpc's console log holds what it printed before its logger started, and its fatal errors.
  expectLine(run({"-logs"}), "配置的 log.to 指定了 frpc 的日志文件：" + sandbox.work() +
                                 "/logs/own.log\nfrom log.to\nfrpc 的控制台输出（启动错误在这里）：" + logFile() +
                                 "\nconsole output\n");
  WriteFile(logFile(), "");
  // Read where frpc, working here, writes it: "logs/.." after a link is the
  // parent of the link's target. The name is shown as it always was.
  std::filesystem::create_directories(sandbox.root() + "/elsewhere/deeper");
  std::filesystem::remove_all(sandbox.work() + "/logs");
  std::filesystem::create_directory_symlink(sandbox.root() + "/elsewhere/deeper", sandbox.work() + "/logs");
  WriteFile(sandbox.root() + "/elsewhere/other.log", "where frpc writes\n");
  WriteFile(sandbox.work() + "/other.log", "cleaned as text\n");
  WriteFile(sandbox.Frpc("frpc.toml"), "[log]\nto = \"logs/../other.log\"\n");
  expectLine(run({"-logs"}),
             "配置的 log.to 指定了 frpc 的日志文件：" + sandbox.work() + "/other.log\nwhere frpc writes\n");
  // A name from the configuration reaches the terminal escaped.
  WriteFile(sandbox.Frpc("frpc.toml"), "[log]\nto = \"/nowhere/\\u001b[2J.log\"\n");
  expectLine(run({"-logs"}),
             "配置的 log.to 指定了 frpc 的日志文件：/nowhere/\\x1b[2J.log\n暂无日志：/nowhere/\\x1b[2J.log 不存在\n");
}

// -logs -follow waits for a log that is not there yet, then keeps printing
// what is written, through a start's rotation and a truncation, until Ctrl-C.
TEST_F(Diagnostics, LogsFollowUntilCtrlC) {
  auto pty = SpawnRelaydeck(sandbox, {"-logs", "-follow"});
  ASSERT_TRUE(pty->ExpectNext("暂无日志：" + logFile() + " 不存在\n" + kFollowing));
  WriteFile(logFile(), "first\n\x1b[1;34m[I]\x1b[0m login ok\r\nbell\x07 and ");
  ASSERT_TRUE(pty->ExpectNext("first\n[I] login ok\n"));
  AppendFile(logFile(), "more\n");
  ASSERT_TRUE(pty->ExpectNext("bell\\a and more\n"));
  // A start renames the log away and frpc writes a new one.
  std::filesystem::rename(logFile(), logFile() + ".1");
  WriteFile(logFile(), "after the rotation, a line longer than what follows the truncation\n");
  ASSERT_TRUE(pty->ExpectNext("after the rotation, a line longer than what follows the truncation\n"));
  WriteFile(logFile(), "truncated\n");
  ASSERT_TRUE(pty->ExpectNext("truncated\n"));
  EXPECT_EQ(pty->Pending(), "");

  ASSERT_EQ(kill(pty->pid(), SIGINT), 0);
  EXPECT_EQ(pty->WaitExit(), 0);
  EXPECT_EQ(pty->Pending(), "");
}

// With log.to, both files are followed, each run of lines headed by its file.
TEST_F(Diagnostics, LogsFollowBothFilesWithLogTo) {
  WriteFile(sandbox.Frpc("frpc.toml"), "serverAddr = \"x\"\n[log]\nto = \"own.log\"\n");
  WriteFile(sandbox.work() + "/own.log", "old\n");
  auto pty = SpawnRelaydeck(sandbox, {"-logs", "-follow"});
  ASSERT_TRUE(pty->ExpectNext("配置的 log.to 指定了 frpc 的日志文件：" + sandbox.work() + "/own.log\nold\n" + kFollowing));
  AppendFile(sandbox.work() + "/own.log", "logged\n");
  ASSERT_TRUE(pty->ExpectNext("—— " + sandbox.work() + "/own.log ——\nlogged\n"));
  WriteFile(logFile(), "panic: on the console\n");
  ASSERT_TRUE(pty->ExpectNext("—— " + logFile() + " ——\npanic: on the console\n"));
  ASSERT_EQ(kill(pty->pid(), SIGINT), 0);
  EXPECT_EQ(pty->WaitExit(), 0);
}

TEST_F(Diagnostics, LogsThatCannotBeReadFail) {
  ASSERT_TRUE(std::filesystem::create_directories(logFile()));
  const RunResult r = run({"-logs"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "读取日志失败：" + logFile() + ": 不是普通文件\n");
}

TEST_F(Diagnostics, VerifyGivesFrpcsVerdictOnTheDeployedFile) {
  const RunResult noFrpc = run({"-verify"});
  EXPECT_EQ(noFrpc.exitCode, 1);
  EXPECT_EQ(noFrpc.err, "校验失败：未找到 frpc 可执行文件，请先执行 -update-binary\n");
  install();
  const RunResult noConfig = run({"-verify"});
  EXPECT_EQ(noConfig.exitCode, 1);
  EXPECT_EQ(noConfig.err, "校验失败：未找到配置文件，请先执行 -deploy-config\n");

  WriteFile(config(), "serverAddr = \"x\"\n");
  expectLine(run({"-verify"}), "frpc 校验通过：frpc: the configuration file " + config() + " syntax is ok\n");

  WriteFile(config(), "serverAddr: x\n");
  const RunResult refused = run({"-verify"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "frpc 校验未通过：toml: line 1: expected '=' after a key\nrelaydeck 未能在配置中找到这一错误的位置，请以 frpc 的提示为准\n");
}

TEST_F(Diagnostics, MenuItemsForTheLogAndTheCheck) {
  install();
  WriteFile(config(), "serverAddr: x\n");
  WriteFile(logFile(), "one\ntwo\n");
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));

  // 3, 5: the log, under the runtime items.
  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));
  pty->Send("5\n");
  ASSERT_TRUE(pty->ExpectNext("one\ntwo\n" + kFollowQuestion));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));

  // Following it: "q" and Enter, or Ctrl-C, returns to the menu; the program stays.
  for (const std::string_view end : {"q\n", "\x03"}) {
    pty->Send("5\n");
    ASSERT_TRUE(pty->Expect("two\n"));
    ASSERT_TRUE(pty->Expect(kFollowQuestion));
    pty->Send("y\n");
    ASSERT_TRUE(pty->ExpectNext(kFollowingInMenu));
    AppendFile(logFile(), "new \x1b[31mred\x1b[0m\n");
    ASSERT_TRUE(pty->ExpectNext("new red\n"));
    pty->Send("anything else\n");  // only "q" ends it
    AppendFile(logFile(), "more\n");
    ASSERT_TRUE(pty->ExpectNext("more\n"));
    pty->Send(end);
    ASSERT_TRUE(pty->ExpectNext("已停止显示日志。\n" + kPause));
    pty->Send("\n");
    ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));
  }
  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));

  // 2, 3: the check of the deployed file, which stays as it was; nothing asks about overwriting it.
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 校验未通过：toml: line 1: expected '=' after a key\nrelaydeck 未能在配置中找到这一错误的位置，请以 frpc 的提示为准\n" + kPause));
  EXPECT_EQ(ReadFile(config()), "serverAddr: x\n");
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("5\n");
  ASSERT_TRUE(pty->ExpectNext("已退出。\n"));
}

}  // namespace
}  // namespace relaydeck::testing::e2e
