// -doctor against the real frpc and a real frps on loopback: the words it
// quotes are frpc's own, and its network checks end within their bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "real/real.h"
#include "support/frp.h"

namespace relaydeck::testing::e2e {
namespace {

class RealDoctor : public RealFrp {
 protected:
  // -doctor, and how long it took.
  RunResult doctor(std::chrono::milliseconds& took) const {
    const auto began = std::chrono::steady_clock::now();
    RunResult r = run({"-doctor"});
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    return r;
  }

  void deploy(const std::string& text) {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    WriteFile(sandbox.work() + "/tunnel.toml", text);
    ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);
  }

  // frpc's admin API on a free port, for the proxies' states.
  static std::string adminAPI() {
    return "webServer.addr = \"127.0.0.1\"\nwebServer.port = " + std::to_string(FreePort()) + "\n";
  }

  static std::string marked(const std::string& mark, const std::string& text, const std::string& advice = "") {
    return mark + " " + text + "\n" + (advice.empty() ? "" : "  → " + advice + "\n");
  }
  static void expectHas(const RunResult& r, const std::string& part) {
    EXPECT_NE(r.out.find(part), std::string::npos) << "missing:\n" << part << "in:\n" << r.out << r.err;
  }
};

TEST_F(RealDoctor, EverythingFineExitsZero) {
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote}, adminAPI()));
  ASSERT_EQ(run({"-start"}).exitCode, 0);
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("✗"), std::string::npos) << r.out;
  expectHas(r, marked("✓", "frpc：已安装，版本 0.65.0，与内置版本相同"));
  expectHas(r, marked("✓", "配置：" + config() + " 通过 frpc 校验"));
  expectHas(r, marked("✓", "服务器：127.0.0.1:" + std::to_string(server.port()) + " 接受 TCP 连接"));
  expectHas(r, marked("✓", "运行：frpc 以后台进程运行 (pid=" + std::to_string(recordedPID()) + ")"));
  expectHas(r, marked("✓", "代理 echo-1（tcp）：running，127.0.0.1:" + std::to_string(echo.port()) + " → 127.0.0.1:" +
                               std::to_string(remote)));
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

TEST_F(RealDoctor, FrpsDownIsNamedWithinTheBound) {
  const int closed = FreePort();
  deploy(ClientConfig("127.0.0.1", closed, server.token(), echo.port(), {FreePort()}));
  EXPECT_EQ(run({"-start"}).exitCode, 1);

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 1);
  const std::string where = "127.0.0.1:" + std::to_string(closed);
  expectHas(r, marked("✗", "服务器：无法连接 " + where + "（connection refused）",
                      "确认 frps 在运行、" + config() + " 中的 serverAddr 与 serverPort 正确，且防火墙放行该端口"));
  expectHas(r, "✗ 日志：frpc 最近一次启动后报错：login to the server failed: dial tcp " + where);
}

TEST_F(RealDoctor, AWrongTokenQuotesFrpcsReason) {
  deploy(ClientConfig("127.0.0.1", server.port(), "not-the-token", echo.port(), {FreePort()}));
  EXPECT_EQ(run({"-start"}).exitCode, 1);

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✗",
                      "日志：frpc 最近一次启动后报错：login to the server failed: token in login doesn't match token "
                      "from configuration. With loginFailExit enabled, no additional retries will be attempted",
                      "编辑 " + config() + " 中的 auth.token，使之与 frps 的一致，再执行 relaydeck -restart"));
  expectHas(r, marked("✗", "运行：frpc 未运行", "执行 relaydeck -start"));
}

// frpc reads a legacy INI file by INI's keys: the advice names those.
TEST_F(RealDoctor, AnINIFilesAdviceNamesINIsKeys) {
  deploy("[common]\nserver_addr = 127.0.0.1\nserver_port = " + std::to_string(server.port()) +
         "\ntoken = not-the-token\n\n[echo]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = " + std::to_string(echo.port()) +
         "\nremote_port = " + std::to_string(FreePort()) + "\n");
  EXPECT_EQ(run({"-start"}).exitCode, 1);

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, "  → 编辑 " + config() + " 中的 token，使之与 frps 的一致，再执行 relaydeck -restart\n");
  expectHas(r, "  → 在 " + config() + " 的 [common] 节中加入 admin_addr = 127.0.0.1、admin_port = 7400、admin_user 与 "
               "admin_pwd（只有你知道的密码），再执行 relaydeck -restart\n");
  EXPECT_EQ(r.out.find("auth.token"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("webServer"), std::string::npos) << r.out;
}

// A legacy INI file logging to a file of its own: its first start's refused
// token, in either log, is history once a later start has logged in, also
// after that frpc was stopped.
TEST_F(RealDoctor, AnINIFilesOldErrorsStayOld) {
  const int remote = FreePort();
  auto ini = [&](const std::string& token) {
    return "[common]\nserver_addr = 127.0.0.1\nserver_port = " + std::to_string(server.port()) + "\ntoken = " + token +
           "\nlog_file = frpc-own.log\n\n[echo]\ntype = tcp\nlocal_ip = 127.0.0.1\nlocal_port = " +
           std::to_string(echo.port()) + "\nremote_port = " + std::to_string(remote) + "\n";
  };
  deploy(ini("not-the-token"));
  EXPECT_EQ(run({"-start"}).exitCode, 1);
  deploy(ini(server.token()));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  ASSERT_EQ(run({"-stop"}).exitCode, 0);

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.out.find("token in login"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("✗ 日志"), std::string::npos) << r.out;
}

// A proxy without remotePort gets its port from frps: the doctor tries the
// port frpc's admin API reports. An stcp proxy has no address on frps: its
// line ends with its local address, and no line ends in an empty advice.
TEST_F(RealDoctor, ProxyLinesUseThePortFrpsGave) {
  const std::string extra = adminAPI() + "\n[[proxies]]\nname = \"any-port\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
                            std::to_string(echo.port()) + "\n\n[[proxies]]\nname = \"secret\"\ntype = \"stcp\"\nsecretKey = \"k3y\"\n"
                            "localIP = \"127.0.0.1\"\nlocalPort = " + std::to_string(echo.port()) + "\n";
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote}, extra));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.out.find("没有设 remotePort"), std::string::npos) << r.out;
  expectHas(r, "✓ 代理 any-port：经 frps 127.0.0.1:");
  expectHas(r, "✓ 代理 secret（stcp）：running，127.0.0.1:" + std::to_string(echo.port()) + "\n");
  EXPECT_EQ(r.out.find("→ \n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" → \n"), std::string::npos) << r.out;
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// A server that takes the connection and never answers (a loopback listener
// that never reads) refused nothing: the start and the doctor say it was silent.
TEST_F(RealDoctor, AServerThatNeverAnswersIsNotARefusal) {
  const HeldPort silent(true);
  deploy(ClientConfig("127.0.0.1", silent.port(), server.token(), echo.port(), {FreePort()}, "loginFailExit = false\n"));
  const RunResult started = run({"-start"});
  const std::string where = "127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_EQ(started.err, "服务器 " + where + " 接受了连接，但没有应答登录：connection write timeout\n"
                         "frpc 仍在运行，会继续重试登录（loginFailExit = false）；隧道尚未建立\n");

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  expectHas(r, marked("✗", "日志：frps 没有应答 frpc 的登录：connection write timeout",
                      "确认 " + config() + " 中的 serverAddr 与 serverPort 指向 frps（而不是别的服务），且 "
                      "transport.tcpMux、transport.tls.enable 与 frps 的设置一致"));
  EXPECT_EQ(r.out.find("拒绝"), std::string::npos) << r.out;
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// The echo service holds the second remote port on 127.0.0.1, so frps cannot take it.
TEST_F(RealDoctor, OneProxyOfTwoWithItsRemotePortTaken) {
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote, echo.port()}, adminAPI()));
  // The start says so itself, and frpc runs on, retrying that proxy.
  const RunResult started = run({"-start"});
  EXPECT_EQ(started.exitCode, 1);
  EXPECT_NE(started.err.find("代理启动失败：echo-2（port unavailable）"), std::string::npos) << started.err;
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✓", "代理 echo-1（tcp）：running，127.0.0.1:" + std::to_string(echo.port()) + " → 127.0.0.1:" +
                               std::to_string(remote)));
  expectHas(r, marked("✗", "代理 echo-2（tcp）：start error：port unavailable",
                      "在 " + config() + " 中为该代理换一个 remotePort（或释放 frps 上的这个端口），再执行 relaydeck -restart"));
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

TEST_F(RealDoctor, TheTemplatesTokenNamesTheKeyToEdit) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(run({"-deploy-config"}).exitCode, 0);
  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  expectHas(r, marked("✓", "配置：" + config() + " 通过 frpc 校验"));
  expectHas(r, marked("!", "配置：auth.token 仍是模板的占位令牌", "编辑 " + config() + " 中的 auth.token，填入 frps 的令牌"));
  expectHas(r, marked("!", "配置：serverAddr 仍是模板的 frps.example.com",
                      "编辑 " + config() + " 中的 serverAddr，填入 frps 的地址"));
  // The placeholder is nobody's server: neither resolved nor dialled.
  EXPECT_EQ(r.out.find("服务器地址"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("服务器："), std::string::npos) << r.out;
}

// While frpc is stopped its admin API has nobody behind it: not a failed query.
TEST_F(RealDoctor, TheAdminAPIIsNotAskedWhileFrpcIsStopped) {
  deploy(ClientConfig(server, echo.port(), {FreePort()}, adminAPI()));
  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✗", "运行：frpc 未运行", "执行 relaydeck -start"));
  EXPECT_EQ(r.out.find("✗ 代理"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("frpc status"), std::string::npos) << r.out;
}

// frpc keeps trying a server that is down (loginFailExit = false): it reports
// no proxy before its login, so the doctor lists the configuration's.
TEST_F(RealDoctor, NotLoggedInTheConfigurationsProxiesAreListed) {
  const int closed = FreePort();
  deploy(ClientConfig("127.0.0.1", closed, server.token(), echo.port(), {FreePort(), FreePort()},
                      "loginFailExit = false\n" + adminAPI()));
  (void)run({"-start"});
  ASSERT_TRUE(WaitFor([&] { return log().find("connect to server error") != std::string::npos; }, 10s)) << log();

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✗", "代理：frpc 还没有登录 frps，配置中的代理都未启动：echo-1（tcp）、echo-2（tcp）",
                      "先按上面的提示让 frpc 登录 frps"));
  expectHas(r, "✗ 日志：frpc 连不上 frps：");
  EXPECT_EQ(r.out.find("[[proxies]]"), std::string::npos) << r.out;
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// A connection through the tunnel to a local service that is not there: a
// warning about the local service, not a fault of frps.
TEST_F(RealDoctor, ALocalServiceThatDoesNotAnswerIsAboutTheLocalService) {
  const int remote = FreePort();
  deploy(ClientConfig(server, FreePort(), {remote}, adminAPI()));
  ASSERT_EQ(run({"-start"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return log().find("start proxy success") != std::string::npos; }, 10s)) << log();
  (void)Exchange(remote, "ping");
  ASSERT_TRUE(WaitFor([&] { return log().find("connect to local service") != std::string::npos; }, 10s)) << log();

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  expectHas(r, "! 日志：代理 echo-1 最近一次连接本地服务失败：");
  expectHas(r, "  → 确认代理 echo-1 的本地服务在运行并接受连接（" + config() + " 中它的 localIP 与 localPort）；这与 frps 无关\n");
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// A configuration deployed while frpc runs: the running tunnel is judged by
// what frpc was started with (it works: exit 0), the new file's server as the
// next start's.
TEST_F(RealDoctor, AConfigurationDeployedWhileFrpcRunsIsTheNextStarts) {
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote}, adminAPI()));
  ASSERT_EQ(run({"-start"}).exitCode, 0);
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  const int closed = FreePort();
  WriteFile(sandbox.work() + "/tunnel.toml", ClientConfig("127.0.0.1", closed, server.token(), echo.port(), {remote}, adminAPI()));
  ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  const std::string record = sandbox.Frpc("frpc.started.toml");
  expectHas(r, marked("!", "配置：frpc 仍在使用旧配置：" + config() + " 在 frpc 启动后修改过，下面对运行中隧道的检查依据它启动时的配置 " + record,
                      "执行 relaydeck -restart，让 frpc 使用新配置"));
  expectHas(r, marked("✓", "服务器：127.0.0.1:" + std::to_string(server.port()) + " 接受 TCP 连接（依据 " + record + "）"));
  expectHas(r, "! 服务器：无法连接 127.0.0.1:" + std::to_string(closed) + "（connection refused）（依据 " + config() + "，下次启动时使用）\n");
  expectHas(r, marked("✓", "代理 echo-1（tcp）：running，127.0.0.1:" + std::to_string(echo.port()) + " → 127.0.0.1:" +
                               std::to_string(remote)));
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// With log.to naming a file frpc's fatal errors still go to its console,
// frpc/frpc.log: the doctor reads both.
TEST_F(RealDoctor, BothOfFrpcsLogsAreRead) {
  deploy(ClientConfig(server, echo.port(), {FreePort()},
                      "log.to = \"frpc-own.log\"\nwebServer.addr = \"127.0.0.1\"\nwebServer.port = " +
                          std::to_string(echo.port()) + "\n"));
  (void)run({"-start"});
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty() && log().find("address already in use") != std::string::npos; }, 10s))
      << log();

  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, "✓ 日志：" + sandbox.Frpc("frpc.log") + "（");
  expectHas(r, "✓ 日志：" + sandbox.work() + "/frpc-own.log（");
  expectHas(r, "✗ 日志：frpc 最近一次启动后报错：");
  expectHas(r, "address already in use\n  → 结束占用该端口的程序，或在 " + config() + " 中换一个端口，再执行 relaydeck -restart\n");
}

// YAML, keys in other letter case and the server's address from the
// environment: the doctor judges the tunnel frpc runs.
TEST_F(RealDoctor, ReadsTheConfigurationAsFrpcDoes) {
  const int remote = FreePort();
  deploy("serverAddr: '{{ .Envs.RD_SERVER }}'\nSERVERPORT: " + std::to_string(server.port()) +
         "\nAuth: {Method: token, Token: " + server.token() + "}\nwebserver:\n  Addr: 127.0.0.1\n  PORT: " +
         std::to_string(FreePort()) + "\nProxies:\n  - {Name: echo-1, Type: tcp, LocalIP: 127.0.0.1, LocalPort: " +
         std::to_string(echo.port()) + ", RemotePort: " + std::to_string(remote) + "}\n");
  const RunOptions withServer{.env = {{"RD_SERVER", "127.0.0.1"}}};
  ASSERT_EQ(run({"-start"}, withServer).exitCode, 0);
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  const RunResult r = run({"-doctor"}, withServer);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  expectHas(r, marked("✓", "服务器：127.0.0.1:" + std::to_string(server.port()) + " 接受 TCP 连接"));
  expectHas(r, marked("✓", "代理 echo-1（tcp）：running，127.0.0.1:" + std::to_string(echo.port()) + " → 127.0.0.1:" +
                               std::to_string(remote)));
  expectHas(r, marked("!", "环境：配置文件用到环境变量 RD_SERVER，自启服务中的 frpc 没有这些变量，会把它们读成 <no value>",
                      "在 " + config() + " 中直接写出这些值"));
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// frpc accepts a template relaydeck cannot follow: the checks that depend on
// the settings say so rather than judge a misreading.
TEST_F(RealDoctor, SettingsItCannotReadAreNotChecked) {
  deploy("{{ if true }}" + ClientConfig(server, echo.port(), {FreePort()}) + "{{ end }}");
  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  const std::string why = "读不出配置：模板 {{ if true }} 不是 {{ .Envs.名称 }}";
  expectHas(r, marked("✓", "配置：" + config() + " 通过 frpc 校验"));
  expectHas(r, marked("!", "服务器：未检查（" + why + "）", "frpc 是否连上服务器：执行 relaydeck -logs 查看"));
  expectHas(r, marked("!", "代理：未检查（" + why + "）", "frpc 的代理是否启动：执行 relaydeck -logs 查看"));
  EXPECT_EQ(r.out.find("服务器：127.0.0.1"), std::string::npos) << r.out;
}

TEST_F(RealDoctor, NothingInstalledPointsToInstall) {
  std::chrono::milliseconds took{};
  const RunResult r = doctor(took);
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✗", "frpc：未安装（" + binary() + " 不存在）", "执行 relaydeck -install"));
}

}  // namespace
}  // namespace relaydeck::testing::e2e
