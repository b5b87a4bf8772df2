// -status -json with the real frpc against a real frps on loopback: not
// running, connected with its proxies through the admin API, frps gone, and
// the agent (the launchd stand-in) running it; each field read back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <string>

#include "real/real.h"
#include "support/frp.h"

namespace relaydeck::testing::e2e {
namespace {

using Json = nlohmann::json;

const std::string kPassword = "adm1n-s3cret";

class RealStatusJson : public RealFrp {
 protected:
  void deploy(const std::string& text) {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    WriteFile(sandbox.work() + "/tunnel.toml", text);
    ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);
  }

  // The document and its raw text, -status's exit status and nothing on standard error.
  Json status(int exitCode = 0) {
    const RunResult r = run({"-status", "-json"});
    EXPECT_EQ(r.exitCode, exitCode) << r.err;
    EXPECT_EQ(r.err, "");
    text = r.out;
    return Json::accept(r.out) ? Json::parse(r.out) : Json();
  }

  static std::string adminAPI(int port, const std::string& password = kPassword) {
    return "webServer.addr = \"127.0.0.1\"\nwebServer.port = " + std::to_string(port) +
           "\nwebServer.user = \"admin\"\nwebServer.password = \"" + password + "\"\n";
  }

  std::string frps() const { return "127.0.0.1:" + std::to_string(server.port()); }

  // Secrets of the configuration never appear in the document.
  void expectNoSecret() const {
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(server.token()), std::string::npos) << text;
  }

  std::string text;
};

// The echo service holds the second remote port, so frps cannot take it.
TEST_F(RealStatusJson, NotRunningConnectedWithProxiesThenFrpsGone) {
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote, echo.port()}, adminAPI(FreePort())));
  Json d = status();
  EXPECT_EQ(d["frpc"]["installed"], true);
  EXPECT_EQ(d["frpc"]["version"], "0.65.0");
  EXPECT_EQ(d["frpc"]["running"], false);
  EXPECT_TRUE(d["connection"].is_null());
  EXPECT_EQ(d["proxiesWhy"], "frpc 未运行");

  EXPECT_EQ(run({"-start"}).exitCode, 1);  // echo-2 cannot start
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  d = status();
  EXPECT_EQ(d["frpc"]["running"], true);
  EXPECT_EQ(d["frpc"]["pid"], recordedPID());
  EXPECT_EQ(d["frpc"]["ours"], true);
  EXPECT_EQ(d["frpc"]["mode"], "process");
  EXPECT_EQ(d["connection"]["state"], "connected");
  EXPECT_EQ(d["connection"]["server"], frps());
  EXPECT_TRUE(d["connection"]["since"].is_string()) << d["connection"];
  EXPECT_TRUE(d["connection"]["lastError"].is_null());
  const Json proxies = Json::parse(R"([
      {"name": "echo-1", "type": "tcp", "status": "running", "remote": "127.0.0.1:)" + std::to_string(remote) +
                                   R"(", "error": null},
      {"name": "echo-2", "type": "tcp", "status": "start error", "remote": null, "error": "port unavailable"}])");
  EXPECT_EQ(d["proxies"], proxies);
  EXPECT_TRUE(d["proxiesWhy"].is_null());
  EXPECT_EQ(d["config"]["changedSinceStart"], false);
  expectNoSecret();

  // frps gone: frpc tries again, and says why it cannot.
  server.Stop();
  ASSERT_TRUE(WaitFor([&] { return countInLog("connect: connection refused") >= 1; }, 10s)) << log();
  d = status();
  EXPECT_EQ(d["frpc"]["running"], true);
  EXPECT_EQ(d["connection"]["state"], "lost");
  EXPECT_EQ(d["connection"]["lastError"], "dial tcp " + frps() + ": connect: connection refused");
  EXPECT_TRUE(d["connection"]["since"].is_string());
  // The admin API still answers for the proxies frpc keeps.
  EXPECT_TRUE(d["proxies"].is_array()) << d;
  expectNoSecret();
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
  EXPECT_EQ(status()["frpc"]["running"], false);
}

// An admin API that refuses the file's password: -status's exit status, and the reason where the proxies would be.
TEST_F(RealStatusJson, AnAdminApiThatRefusesIsNullWithItsReason) {
  const int admin = FreePort();
  deploy(ClientConfig(server, echo.port(), {FreePort()}, adminAPI(admin)));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  ASSERT_EQ(unlink(sandbox.Frpc("frpc.started.toml").c_str()), 0);
  // Without the copy of frpc's start, the deployed file is all there is to ask with.
  WriteFile(config(), ClientConfig(server, echo.port(), {FreePort()}, adminAPI(admin, "wr0ng-pa55word")));
  const Json d = status(1);
  EXPECT_TRUE(d["proxies"].is_null());
  EXPECT_EQ(d["proxiesWhy"], "查询代理状态失败：frpc 的管理接口 127.0.0.1:" + std::to_string(admin) +
                                 " 拒绝了配置中的 webServer.user 与 webServer.password（HTTP 401）");
  EXPECT_EQ(text.find("wr0ng-pa55word"), std::string::npos);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

TEST_F(RealStatusJson, TheAgentRunsIt) {
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote}, adminAPI(FreePort())));
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0) << log();
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  const long agent = waitForOneFrpc();
  ASSERT_NE(agent, 0);
  Json d = status();
  EXPECT_EQ(d["frpc"]["mode"], "service");
  EXPECT_EQ(d["frpc"]["pid"], agent);
  EXPECT_EQ(d["frpc"]["ours"], true);
  EXPECT_EQ(d["autostart"]["installed"], true);
  EXPECT_EQ(d["autostart"]["loaded"], true);
  EXPECT_EQ(d["autostart"]["disabled"], false);
  EXPECT_EQ(d["autostart"]["elsewhere"], false);
  EXPECT_EQ(d["connection"]["state"], "connected");
  ASSERT_TRUE(d["proxies"].is_array()) << d;
  ASSERT_EQ(d["proxies"].size(), 1u);
  EXPECT_EQ(d["proxies"][0]["status"], "running");
  expectNoSecret();
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
}

}  // namespace
}  // namespace relaydeck::testing::e2e
