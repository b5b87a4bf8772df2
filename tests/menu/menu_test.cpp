// The interactive menu driven through a real pseudo-terminal (and, where the
// end of input matters, through a pipe), in a sandbox.
#include <gtest/gtest.h>

#include <string>

#include "autostart/launchd.h"
#include "menu/menu_screens.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::testing {
namespace {

namespace screens = testing::screens;
using screens::kPause;

// What a running frpc's log holds once it logged in.
const std::string kLoggedInLog =
    "2026-12-18 03:15:45.307 [I] [sub/root.go:149] start frpc service for config file [frpc.toml]\n"
    "2026-12-18 03:15:45.321 [I] [client/service.go:317] [5115f8643486ef09] login to server success, get run id "
    "[5115f8643486ef09]\n";
using screens::kYellowUnknown;

class MenuTest : public ::testing::Test {
 protected:
  // frpc installed and the template deployed, through the command line.
  void Prepare() {
    ASSERT_EQ(sandbox.Relaydeck({"-install"}).exitCode, 0);
    ASSERT_EQ(sandbox.Relaydeck({"-deploy-config"}).exitCode, 0);
    ASSERT_TRUE(Exists(sandbox.Frpc("frpc.toml")));
  }

  std::unique_ptr<Pty> Open() {
    auto pty = SpawnRelaydeck(sandbox);
    EXPECT_TRUE(pty->ExpectNext(screens::FreshMain()));
    return pty;
  }

  void Leave(Pty& pty) {
    pty.Send("5\n");
    EXPECT_TRUE(pty.ExpectNext("已退出。\n"));
    EXPECT_EQ(pty.WaitExit(), 0);
    EXPECT_EQ(pty.Pending(), "");
  }

  Sandbox sandbox;
};

TEST_F(MenuTest, FreshSandboxMainScreenBytes) {
  auto pty = Open();
  EXPECT_EQ(pty->Output(), screens::FreshMain());
  Leave(*pty);
}

TEST_F(MenuTest, InstallThroughItemOne) {
  auto pty = Open();
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 已安装到：" + sandbox.Frpc("frpc") + "（版本：" STANDIN_FRPC_VERSION "）\n" + kPause));
  EXPECT_EQ(FileMode(sandbox.Frpc("frpc")), 0755u);
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext("检测到已存在 frpc，可执行路径：" + sandbox.Frpc("frpc") + "\n" + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  Leave(*pty);
}

TEST_F(MenuTest, MainMenuTrimsThenCompares) {
  auto pty = Open();
  // Blank replies redraw at once: no message, no pause.
  for (const char* blank : {"\n", "  \t \n"}) {
    pty->Send(blank);
    ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  }
  for (const char* unknown : {"05\n", "1 2\n", "quit\n", "6\n", "q q\n"}) {
    pty->Send(unknown);
    ASSERT_TRUE(pty->ExpectNext("未知选项，请重新选择。\n" + kPause)) << unknown;
    pty->Send("\n");
    ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  }
  pty->Send(" 3 \n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));
  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("\t4\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(screens::kNotEnabled)));
  pty->Send("q\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  Leave(*pty);
}

TEST_F(MenuTest, LeavingTheMainMenu) {
  for (const char* reply : {"5\n", "0\n", "q\n", "Q\n", " Q \n"}) {
    auto pty = Open();
    pty->Send(reply);
    EXPECT_TRUE(pty->ExpectNext("已退出。\n")) << reply;
    EXPECT_EQ(pty->WaitExit(), 0);
  }
}

TEST_F(MenuTest, SubMenusLowerCaseThenTrim) {
  auto pty = Open();
  for (const char* leave : {"Q\n", "QUIT\n", "  quit \n", " 0\n", "QuIt\n"}) {
    pty->Send("3\n");
    ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));
    pty->Send(leave);
    ASSERT_TRUE(pty->ExpectNext(screens::FreshMain())) << leave;
  }
  pty->Send("4\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(screens::kNotEnabled)));
  for (const char* invalid : {"5\n", "x\n", "1 2\n", "\n", "00\n"}) {
    pty->Send(invalid);
    ASSERT_TRUE(pty->ExpectNext("无效选择，请重试。\n" + kPause)) << invalid;
    pty->Send("\n");
    ASSERT_TRUE(pty->ExpectNext(screens::Autostart(screens::kNotEnabled)));
  }
  pty->Send(" QUIT\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  Leave(*pty);
}

TEST_F(MenuTest, RuntimeSubMenuStartStatusRestartStop) {
  Prepare();
  auto pty = Open();
  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));

  pty->Send("1\n");
  // The template is still unedited: the start warns on standard error first.
  ASSERT_TRUE(pty->ExpectNext("警告：配置文件 " + sandbox.Frpc("frpc.toml") +
                              " 仍含模板的占位令牌，请先编辑其中的服务器地址与令牌。\n"
                              "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.com:7000", "ssh") + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kGreenRunning)));

  pty->Send("4\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 正在运行 (pid="));
  ASSERT_TRUE(pty->Expect(")\n连接：已连接到 frps frps.example.com:7000（自 "));
  ASSERT_TRUE(pty->Expect(" 起）\n" + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kGreenRunning)));

  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 已重启（模式：process）\n" + LoggedIn("frps.example.com:7000", "ssh") + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kGreenRunning)));

  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 已停止（模式：process）\n" + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.pid")));

  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  Leave(*pty);
}

TEST_F(MenuTest, RuntimeFailureIsTheHandlerLineAndAPause) {
  auto pty = Open();
  pty->Send("3\n1\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning) + "启动失败：未找到 frpc 可执行文件，请先执行 -update-binary\n" +
                              kPause));
  pty->Send("\n0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning) + screens::FreshMain()));
  Leave(*pty);
}

// On a terminal the marks are coloured.
TEST_F(MenuTest, RuntimeSubMenuSixRunsTheChecks) {
  auto pty = Open();
  pty->Send("3\n6\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning) + "\x1b[32m✓\x1b[0m 平台：darwin/arm64\n" +
                              "\x1b[32m✓\x1b[0m 开机自启：当前用户有图形登录会话，可以使用开机自启\n" +
                              "\x1b[31m✗\x1b[0m frpc：未安装（" + sandbox.Frpc("frpc") + " 不存在）\n" +
                              "  → 执行 relaydeck -install\n"));
  ASSERT_TRUE(pty->Expect(" 项故障\n" + kPause));
  pty->Send("\n0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning) + screens::FreshMain()));
  Leave(*pty);
}

TEST_F(MenuTest, AutostartSubMenuEnableAndDisable) {
  Prepare();
  auto pty = Open();
  pty->Send("4\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(screens::kNotEnabled)));

  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext("自启服务已安装（类型：launchd）\n" + LoggedIn("frps.example.com:7000", "ssh") + "macOS 将通知“已添加后台项目”。请保持 系统设置 › 通用 › 登录项 中 frpc 的开关为打开状态，关闭后 frpc 将不会在登录时启动。\n当前状态：" + screens::kGreenEnabled + "\n" + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(screens::kGreenEnabled)));
  // The agent runs frpc now; the main header shows it.
  pty->Send("0\n");
  ASSERT_TRUE(pty->Expect(screens::kClear));
  ASSERT_TRUE(WaitFor(
      [&] {
        pty->Send("\n");
        return pty->Expect(screens::Main(screens::kGreenRunning, screens::kGreenEnabled), std::chrono::milliseconds(500));
      },
      std::chrono::milliseconds(10000)));

  pty->Send("4\n");
  ASSERT_TRUE(pty->Expect(screens::Autostart(screens::kGreenEnabled)));
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext("自启服务已卸载（类型：launchd），frpc 已停止\n当前状态：" + screens::kNotEnabled + "\n" + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(screens::kNotEnabled)));
  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  Leave(*pty);
}

TEST_F(MenuTest, FailedEnablingShowsNoFreshState) {
  // A file where the agent directory belongs: enabling cannot succeed, even as
  // root, and the agent's state cannot be told, which the header says; no
  // agent can be there, so frpc is not running.
  WriteFile(sandbox.home() + "/Library", "not a directory\n");
  const std::string unknown = screens::Main(screens::kNotRunning, kYellowUnknown);
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(unknown));
  pty->Send("4\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(kYellowUnknown)));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext("安装自启服务失败："));
  ASSERT_TRUE(pty->Expect("\n" + kPause));
  EXPECT_EQ(pty->Output().find("当前状态："), std::string::npos);
  pty->Send("\nq\n");
  ASSERT_TRUE(pty->Expect(unknown));
  Leave(*pty);
}

// The header says what launchd's job is (running with a PID, or not), never
// what words stand in the paths of its listing.
TEST_F(MenuTest, HeaderFollowsTheJobNotWordsInItsListing) {
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  WriteFile(sandbox.home() + "/Library/LaunchAgents/com.frpc.client.plist",
            autostart::launchdManager(env, sandbox.home()).renderPlist());
  // The job's frpc logged in: its log says so.
  WriteFile(env.LogFilePath, kLoggedInLog);
  const std::string listing = sandbox.root() + "/listing";
  std::remove((sandbox.bin() + "/launchctl").c_str());
  WriteFile(sandbox.bin() + "/launchctl", "#!/bin/sh\ncat '" + listing + "'\n", 0755);
  const std::string paths =
      "\tstdout path = /Users/demo/dead2/failed/stopped/not running/pid=0/frpc.log\n"
      "\tprogram = /Users/demo/running/state = running/active (running)/frpc\n";
  struct Case {
    std::string pidLine, header;
  };
  for (const Case& c : {Case{"\tpid = 4242\n", screens::kGreenRunning}, Case{"", screens::kNotRunning}}) {
    WriteFile(listing, "gui/0/com.frpc.client = {\n" + paths + c.pidLine + "}\n");
    auto run = sandbox.Relaydeck({}, {.stdinData = "5\n"});
    EXPECT_EQ(run.out, screens::Main(c.header, screens::kGreenEnabled) + "已退出。\n") << c.pidLine;
  }
}

// The main screen fetches both summaries before clearing; a sub-menu clears
// first. A launchctl that writes to the program's terminal makes the order visible.
TEST_F(MenuTest, SummariesAreFetchedBeforeClearingOnlyOnTheMainScreen) {
  if (!HasProcfs()) GTEST_SKIP() << "the launchctl here writes to the program's terminal through /proc/PID/fd/1";
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  WriteFile(sandbox.home() + "/Library/LaunchAgents/com.frpc.client.plist",
            autostart::launchdManager(env, sandbox.home()).renderPlist());
  // The job's frpc logged in: its log says so.
  WriteFile(env.LogFilePath, kLoggedInLog);
  std::remove((sandbox.bin() + "/launchctl").c_str());
  WriteFile(sandbox.bin() + "/launchctl",
            "#!/bin/sh\n"
            "printf '<launchctl %s>' \"$1\" > /proc/$PPID/fd/1\n"
            "printf 'gui/0/com.frpc.client = {\\n\\tpid = 4242\\n}\\n'\n",
            0755);
  auto pty = SpawnRelaydeck(sandbox);
  const std::string listed = "<launchctl print>";
  // One look for frpc's state, one for autostart's.
  ASSERT_TRUE(pty->ExpectNext(listed + listed + screens::Main(screens::kGreenRunning, screens::kGreenEnabled)));
  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext(screens::kClear + listed +
                              screens::Runtime(screens::kGreenRunning).substr(screens::kClear.size())));
  pty->Send("q\n5\n");
  ASSERT_TRUE(
      pty->ExpectNext(listed + listed + screens::Main(screens::kGreenRunning, screens::kGreenEnabled) + "已退出。\n"));
  EXPECT_EQ(pty->WaitExit(), 0);
}

TEST_F(MenuTest, LongReplyAtTheTerminalIsOneInvalidReply) {
  auto pty = Open();
  pty->Send(std::string(10000, '7') + "\n");
  ASSERT_TRUE(pty->ExpectNext("未知选项，请重新选择。\n" + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  Leave(*pty);
}

TEST_F(MenuTest, EndOfFileKeyAtTheTerminal) {
  auto pty = Open();
  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));
  // Typed but never ended by Enter: the sub-menu's read fails and ignores it.
  pty->Send("1");
  pty->SendEOF();
  pty->SendEOF();
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->SendEOF();
  ASSERT_TRUE(pty->ExpectNext("读取输入失败：EOF\n"));
  EXPECT_EQ(pty->WaitExit(), 0);
}

// A blocked read costs nothing: once the prompt waits, the program neither
// runs nor wakes until input comes. (bench/run measures a redraw's CPU time.)
TEST_F(MenuTest, WaitingAtAPromptSleepsUntilInputComes) {
  if (!HasProcfs()) GTEST_SKIP() << "a process's state, CPU time and context switches are read from /proc/PID";
  auto pty = Open();
  const std::string proc = "/proc/" + std::to_string(pty->pid());
  ASSERT_TRUE(WaitFor([&] { return ReadActivity(proc).state == 'S'; }, std::chrono::seconds(10)));
  const Activity before = ReadActivity(proc);
  ASSERT_FALSE(pty->Expect("anything", std::chrono::milliseconds(500)));
  EXPECT_EQ(ReadActivity(proc), before) << "it ran or woke while nothing came";
  Leave(*pty);
}

// Input ending, through a pipe: what a script or a closed terminal gives.
TEST_F(MenuTest, EmptyInputEndsWithTheReadFailure) {
  auto run = sandbox.Relaydeck({});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, screens::FreshMain());
  EXPECT_EQ(run.err, "读取输入失败：EOF\n");
}

TEST_F(MenuTest, InputEndingInsideTheRuntimeSubMenuReturnsToMain) {
  auto run = sandbox.Relaydeck({"-menu"}, {.stdinData = "3\n"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, screens::FreshMain() + screens::Runtime(screens::kNotRunning) + screens::FreshMain());
  EXPECT_EQ(run.err, "读取输入失败：EOF\n");
}

TEST_F(MenuTest, LastReplyWithoutLineFeedIsNotActedUpon) {
  for (const char* input : {"5", "\n5", "q"}) {
    auto run = sandbox.Relaydeck({}, {.stdinData = input});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.find("已退出。"), std::string::npos) << input;
    EXPECT_EQ(run.err, "读取输入失败：EOF\n") << input;
  }
}

TEST_F(MenuTest, TypedAheadRepliesAreAllAnswered) {
  auto run = sandbox.Relaydeck({}, {.stdinData = "3\nx\n\n0\n4\nq\n5\n"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, screens::FreshMain() + screens::Runtime(screens::kNotRunning) + "无效选择，请重试。\n" + kPause +
                         screens::Runtime(screens::kNotRunning) + screens::FreshMain() + screens::Autostart(screens::kNotEnabled) +
                         screens::FreshMain() + "已退出。\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(MenuTest, VeryLongReplyIsReadWholeAndRejectedOnce) {
  const std::string reply(10000, '1');
  auto run = sandbox.Relaydeck({}, {.stdinData = reply + "\n\n5\n"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, screens::FreshMain() + "未知选项，请重新选择。\n" + kPause + screens::FreshMain() + "已退出。\n");
}

}  // namespace
}  // namespace relaydeck::testing
