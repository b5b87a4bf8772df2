// Whether frpc is connected now, as -status and the menu's header say it,
// through a connection lost and regained (the stand-in's frps goes away while
// a file exists), and other frpcs of this user named by -doctor.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "menu/menu_screens.h"
#include "support/pty.h"

namespace relaydeck::testing::e2e {
namespace {

const std::string kConfig =
    "serverAddr = \"127.0.0.1\"\nserverPort = 7000\nauth.token = \"t\"\n\n[[proxies]]\nname = \"ssh\"\ntype = "
    "\"tcp\"\nlocalPort = 22\nremotePort = 6000\n";

class Connection : public EndToEnd {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    WriteFile(sandbox.work() + "/tunnel.toml", kConfig);
    ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);
  }

  std::string status(long pid, const std::string& connection) const {
    return "frpc 正在运行 (pid=" + std::to_string(pid) + ")\n" + connection + "\n";
  }

  // The menu's main screen, as it shows frpc's state now.
  void expectHeader(const std::string& frpc) const {
    auto pty = SpawnRelaydeck(sandbox);
    EXPECT_TRUE(pty->ExpectNext(screens::Main(frpc, screens::kNotEnabled)));
    pty->Send("5\n");
  }

  const std::string down = sandbox.work() + "/frps-down";
};

TEST_F(Connection, StatusAndHeaderThroughALostConnection) {
  ASSERT_EQ(run({"-start"}, {.env = {{"FRPC_STANDIN_FRPS_DOWN_FILE", down}}}).exitCode, 0);
  const long pid = recordedPID();
  const std::string login = "login to server success";
  expectLine(run({"-status"}), status(pid, "连接：已连接到 frps 127.0.0.1:7000（自 " + timeOf(login, 0) + " 起）"));
  expectHeader(screens::kGreenRunning);

  // frps gone: frpc tries again, and says why it cannot.
  WriteFile(down, "");
  const std::string error = "connect to server error";
  ASSERT_TRUE(WaitFor([&] { return countInLog(error) >= 1; }, 5s)) << log();
  const std::string lost = "连接：与 frps 127.0.0.1:7000 的连接自 " + timeOf("try to connect to server", 1) +
                           " 起中断，frpc 正在重试；最近的错误：dial tcp 127.0.0.1:7000: connect: connection refused";
  expectLine(run({"-status"}), status(pid, lost));
  expectHeader("\x1b[33m运行中（未连接）\x1b[0m");

  // Back: the same run logs in again.
  unlink(down.c_str());
  ASSERT_TRUE(WaitFor([&] { return countInLog(login) == 2; }, 5s)) << log();
  expectLine(run({"-status"}), status(pid, "连接：已连接到 frps 127.0.0.1:7000（自 " + timeOf(login, 1) + " 起）"));
  expectHeader(screens::kGreenRunning);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// The Mac woke a moment ago and frpc lost its connection: it comes back by
// itself, no restart yet; a wake long past the retry ceiling asks for one.
TEST_F(Connection, ALossSoonAfterAWakeNeedsNoRestartYet) {
  ASSERT_EQ(run({"-start"}, {.env = {{"FRPC_STANDIN_FRPS_DOWN_FILE", down}}}).exitCode, 0);
  WriteFile(down, "");
  ASSERT_TRUE(WaitFor([&] { return countInLog("connect to server error") >= 1; }, 5s)) << log();
  const auto woke = [](int ago) {
    return RunOptions{.env = {{"RELAYDECK_TESTBED_WAKE_TIME", std::to_string(time(nullptr) - ago)}}};
  };
  const std::string soon = run({"-status"}, woke(20)).out;
  EXPECT_NE(soon.find("。这台 Mac 于 "), std::string::npos) << soon;
  EXPECT_NE(soon.find(" 从睡眠中唤醒（2"), std::string::npos) << soon;
  EXPECT_NE(soon.find(" 秒前）：frpc 会以同一个 run id 自行重连，通常在唤醒后约 40 秒内，暂时不需要重启\n"), std::string::npos) << soon;
  const RunResult doctor = run({"-doctor"}, woke(20));
  EXPECT_NE(doctor.out.find("! 连接：与 frps 127.0.0.1:7000 的连接自 "), std::string::npos) << doctor.out;
  const std::string late = run({"-status"}, woke(120)).out;
  EXPECT_NE(late.find(" 秒前），frpc 至今没有重新登录：执行 relaydeck -restart\n"), std::string::npos) << late;
  // A wake long before the loss explains nothing.
  EXPECT_EQ(run({"-status"}, woke(3600)).out.find("唤醒"), std::string::npos);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// frpc logged in by its log, and holds no connection to frps: stuck, not connected.
TEST_F(Connection, LoggedInWithoutAConnectionIsStuck) {
  ASSERT_EQ(run({"-start"}, {.env = {{"FRPC_STANDIN_STUCK", "1"}}}).exitCode, 0);
  const std::string stuck = "连接：frpc 与 frps 127.0.0.1:7000 之间已没有连接，也没有在重连；执行 relaydeck -restart 重新连接";
  expectLine(run({"-status"}), status(recordedPID(), stuck));
  expectHeader("\x1b[33m运行中（已断开，不再重连）\x1b[0m");
  const RunResult doctor = run({"-doctor"});
  EXPECT_EQ(doctor.exitCode, 1);
  EXPECT_NE(doctor.out.find("✗ " + stuck + "（据 frpc 的日志与它到 frps 的 TCP 连接）\n  → 执行 relaydeck -restart，frpc 重新登录 frps\n"),
            std::string::npos)
      << doctor.out;
  ASSERT_EQ(run({"-restart"}).exitCode, 0);
  EXPECT_NE(run({"-status"}).out.find("连接：已连接到 frps 127.0.0.1:7000"), std::string::npos);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// frpc is gone: its last words since its last start, beside "frpc 未运行".
TEST_F(Connection, WhyFrpcEndedIsNamed) {
  EXPECT_EQ(run({"-start"}, {.env = {{"FRPC_STANDIN_LOGIN", "refused"}}}).exitCode, 1);
  expectLine(run({"-status"}),
             "frpc 未运行（PID 文件不存在）\nfrpc 退出前最后报错：login to the server failed: token in login doesn't match token from "
             "configuration. With loginFailExit enabled, no additional retries will be attempted\n");
  // A start that ends well has none.
  ASSERT_EQ(run({"-start"}).exitCode, 0);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
  expectLine(run({"-status"}), "frpc 未运行（PID 文件不存在）\n");
}

// At log level warn frpc logs no login: neither connected nor lost is claimed.
TEST_F(Connection, ALogLevelThatHidesTheLoginCannotTell) {
  WriteFile(config(), "log.level = \"warn\"\n" + kConfig);
  // The stand-in's start is confirmed only by its staying up (exit status 1 says so).
  (void)run({"-start"});
  const long pid = recordedPID();
  expectLine(run({"-status"}), status(pid, "连接：无法判断（frpc 的日志级别为 warn，不记录登录）"));
  expectHeader("\x1b[33m运行中（连接未知）\x1b[0m");
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
