// -status against the real frpc and a real frps on loopback: each proxy's
// state as frpc's admin API gives it, and an admin API that refuses or keeps
// silent said in one line within the bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "real/real.h"
#include "support/fault_server.h"
#include "support/frp.h"

namespace relaydeck::testing::e2e {
namespace {

const std::string kPassword = "adm1n-s3cret";

class RealStatus : public RealFrp {
 protected:
  void deploy(const std::string& text) {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    WriteFile(sandbox.work() + "/tunnel.toml", text);
    ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);
  }

  // frpc's admin API on port, behind a user and password.
  static std::string adminAPI(int port, const std::string& password = kPassword) {
    return "webServer.addr = \"127.0.0.1\"\nwebServer.port = " + std::to_string(port) +
           "\nwebServer.user = \"admin\"\nwebServer.password = \"" + password + "\"\n";
  }

  // The status line and, frpc being logged in, the connection's.
  std::string running() const {
    return "frpc 正在运行 (pid=" + std::to_string(recordedPID()) + ")\n" +
           connectedTo("127.0.0.1:" + std::to_string(server.port()));
  }
};

// The echo service holds the second remote port on 127.0.0.1, so frps cannot take it.
TEST_F(RealStatus, EachProxyAfterTheStatusLine) {
  const int remote = FreePort();
  const int admin = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote, echo.port()}, adminAPI(admin)));
  EXPECT_EQ(run({"-start"}).exitCode, 1);
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();

  const RunResult r = run({"-status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, running() + "代理 echo-1（tcp）：running\n代理 echo-2（tcp）：start error（port unavailable）\n");
  EXPECT_EQ(r.err, "");

  // The admin API taken out of the deployed file: frpc still serves it until
  // its next start, and is asked all the same.
  const std::string without = ClientConfig(server, echo.port(), {remote, echo.port()});
  WriteFile(config(), without);
  const RunResult removed = run({"-status"});
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_EQ(removed.out, r.out + "配置中的管理接口设置已修改，执行 relaydeck -restart 后生效\n");
  EXPECT_EQ(removed.err, "");
  ASSERT_EQ(run({"-stop"}).exitCode, 0);

  // Started without the admin API, the status stays one line.
  EXPECT_EQ(run({"-start"}).exitCode, 1);
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  const RunResult plain = run({"-status"});
  EXPECT_EQ(plain.exitCode, 0);
  EXPECT_EQ(plain.out, running());
  EXPECT_EQ(plain.err, "");
  ASSERT_EQ(run({"-stop"}).exitCode, 0);

  // frpc not running: nothing to ask.
  WriteFile(config(), ClientConfig(server, echo.port(), {remote}, adminAPI(admin)));
  const RunResult stopped = run({"-status"});
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_EQ(stopped.out, "frpc 未运行（PID 文件不存在）\n");
}

// frpc is asked with what it runs on: a password deployed since it started
// applies at its next start, and -status says so below the proxies.
TEST_F(RealStatus, ANewAdminPasswordDeployedWhileFrpcRunsWaitsForTheRestart) {
  const int admin = FreePort();
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote}, adminAPI(admin)));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  WriteFile(sandbox.work() + "/tunnel.toml", ClientConfig(server, echo.port(), {remote}, adminAPI(admin, "n3w-pa55word")));
  ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);

  RunResult r = run({"-status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, running() + "代理 echo-1（tcp）：running\n配置中的管理接口设置已修改，执行 relaydeck -restart 后生效\n");
  EXPECT_EQ(r.err, "");

  // After the restart frpc runs on the new password: nothing is left to say.
  ASSERT_EQ(run({"-restart"}).exitCode, 0) << log();
  r = run({"-status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, running() + "代理 echo-1（tcp）：running\n");
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// An admin API that refuses the file's credentials, or does not answer:
// one line within the bound, the password never shown. Without the copy of
// frpc's start, the deployed file is all there is to ask with.
TEST_F(RealStatus, AnAdminAPIThatRefusesOrKeepsSilentIsOneLine) {
  const int admin = FreePort();
  deploy(ClientConfig(server, echo.port(), {FreePort()}, adminAPI(admin)));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  ASSERT_EQ(unlink(sandbox.Frpc("frpc.started.toml").c_str()), 0);
  const std::string wrong = "wr0ng-pa55word";
  const std::string api = "frpc 的管理接口 127.0.0.1:";

  // frpc answers 401 to a password other than the one it runs with.
  WriteFile(config(), ClientConfig(server, echo.port(), {FreePort()}, adminAPI(admin, wrong)));
  RunResult r = run({"-status"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, running());
  EXPECT_EQ(r.err, "查询代理状态失败：" + api + std::to_string(admin) +
                       " 拒绝了配置中的 webServer.user 与 webServer.password（HTTP 401）\n");

  // A port whose listen queue is full, and a server that takes the request and never answers.
  UnansweredPort unanswered;
  FaultServer holding([](FaultConnection& connection) {
    (void)connection.ReadRequest();
    connection.Hold();
  });
  for (const int port : {unanswered.port(), holding.port()}) {
    WriteFile(config(), ClientConfig(server, echo.port(), {FreePort()}, adminAPI(port, wrong)));
    const auto began = std::chrono::steady_clock::now();
    r = run({"-status"});
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, running());
    EXPECT_EQ(r.err, "查询代理状态失败：" + api + std::to_string(port) + " 在 2 秒内没有回答\n");
    // The bound ends the wait; the margin allows for a loaded machine.
    EXPECT_LT(took, 10s);
    EXPECT_EQ((r.out + r.err).find(wrong), std::string::npos);
  }
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
