// Real tunnels: the program carrying the real frpc, driven as a user drives
// it, against a real frps on loopback with an echo service behind it. Bytes
// sent to frps's remote port must come back through frpc.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e.h"
#include "support/frp.h"
#include "support/http_server.h"

namespace relaydeck::testing::e2e {
namespace {

class RealTunnel : public EndToEnd {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()) << "frps did not come up:\n" << server.log(); }

  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const {
    return sandbox.Run(RealProgramPath(), args, options);
  }

  std::string installed() const { return "frpc 已安装到：" + binary() + "\n"; }
  std::string written() const { return "配置已写入：" + config() + "\n"; }
  std::string verified() const { return "frpc 校验通过：frpc: the configuration file " + config() + " syntax is ok\n"; }

  // Installs the real frpc and deploys text from a local file of the working directory.
  void installAndDeploy(const std::string& text) {
    expectLine(run({"-install"}), installed());
    WriteFile(sandbox.work() + "/tunnel.toml", text);
    expectLine(run({"-deploy-config", "-config-source", "tunnel.toml"}), written());
  }

  // Bytes that only the echo service sends back.
  static void expectEcho(int port) {
    const std::string bytes = "ping through the tunnel\n";
    EXPECT_EQ(Exchange(port, bytes), bytes);
  }

  Frps server;
  EchoServer echo;
};

TEST_F(RealTunnel, ProcessModeCarriesBytesFromALocalFileAndFromHTTP) {
  const int remote = FreePort();
  installAndDeploy(ClientConfig(server, echo.port(), {remote}));
  expectLine(run({"-verify"}), verified());

  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n");
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  expectEcho(remote);
  const long pid = recordedPID();
  expectLine(run({"-status"}), "frpc 正在运行 (pid=" + std::to_string(pid) + ")\n");
  EXPECT_EQ(frpcs(), std::vector<long>{pid});
  // frpc's own login line, as -logs shows it.
  const RunResult logs = run({"-logs"});
  EXPECT_EQ(logs.exitCode, 0) << logs.err;
  EXPECT_NE(logs.out.find("login to server success"), std::string::npos) << logs.out;
  EXPECT_NE(logs.out.find("[echo-1] start proxy success"), std::string::npos) << logs.out;

  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
  EXPECT_TRUE(frpcs().empty());
  EXPECT_TRUE(WaitForTunnelDown(remote, 5s)) << "the remote port still answers after -stop";

  // The next configuration comes over HTTP and moves the tunnel to another port.
  const int moved = FreePort();
  const std::string www = sandbox.root() + "/www";
  WriteFile(www + "/frpc.toml", ClientConfig(server, echo.port(), {moved}));
  StaticFileServer files(www);
  expectLine(run({"-deploy-config", "-config-source", files.URL("/frpc.toml")}), written());
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n");
  ASSERT_TRUE(WaitForTunnel(moved, 10s)) << log() << server.log();
  expectEcho(moved);
  EXPECT_NE(Exchange(remote, "old port\n", 500ms), "old port\n");
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

}  // namespace
}  // namespace relaydeck::testing::e2e
