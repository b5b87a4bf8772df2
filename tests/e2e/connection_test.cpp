// Whether frpc is connected now, as -status and the menu's header say it,
// through a connection lost and regained (the stand-in's frps goes away while
// a file exists), and other frpcs of this user named by -doctor.
#include <gtest/gtest.h>
#include <unistd.h>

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
