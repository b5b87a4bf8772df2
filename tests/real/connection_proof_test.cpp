// "Connected" needs frpc's own connection to frps, and a probe needs the way
// to the local service, with the real frpc 0.65.0 and a real frps on loopback:
// more than 100 proxies and frps started again (frpc stops reconnecting), a
// frozen frps, a taken remote port, a refused token, and the log frpc shares,
// outgrows, loses or cannot keep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "menu/menu_screens.h"
#include "real/real.h"
#include "support/frp.h"
#include "support/portable.h"
#include "support/pty.h"

namespace relaydeck::testing::e2e {
namespace {

class RealProof : public RealFrp {
 protected:
  void deploy(const std::string& text) {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    WriteFile(sandbox.work() + "/tunnel.toml", text);
    deployed = run({"-deploy-config", "-config-source", "tunnel.toml"});
    ASSERT_EQ(deployed.exitCode, 0) << deployed.err;
  }

  static std::vector<int> ports(int n) {
    std::vector<int> ports;
    for (int i = 0; i < n; ++i) ports.push_back(FreePort());
    return ports;
  }

  void expectHeader(const std::string& frpc) const {
    auto pty = SpawnRelaydeck(sandbox);
    EXPECT_TRUE(pty->ExpectNext(screens::Main(frpc, screens::kNotEnabled)));
    pty->Send("5\n");
  }

  std::string frps() const { return "127.0.0.1:" + std::to_string(server.port()); }
  std::string connectionLine() const {
    const std::string out = run({"-status"}).out;
    const auto at = out.find("连接：");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  }
  static std::string has(const RunResult& r, const std::string& part) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\nin:\n" << r.out;
    return part;
  }

  RunResult deployed;
};

// frpc 0.65.0 with 101 proxies and its admin API never reconnects once frps is
// gone: its log still says logged in, its sockets say otherwise.
TEST_F(RealProof, MoreThanAHundredProxiesStuckAfterFrpsCameBackAndARestartRecovers) {
  const std::vector<int> remotes = ports(101);
  const std::string admin = "webServer.addr = \"127.0.0.1\"\nwebServer.port = " + std::to_string(FreePort()) +
                            "\nwebServer.user = \"u\"\nwebServer.password = \"p\"\n";
  deploy(ClientConfig(server, echo.port(), remotes, admin));
  EXPECT_NE(deployed.err.find("警告：配置有 101 个代理，超过 100 个：frpc 0.65.0 第一次断线后就不再重连"), std::string::npos)
      << deployed.err;
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  ASSERT_TRUE(WaitForTunnel(remotes.back(), 20s)) << log();

  ASSERT_TRUE(server.Restart()) << server.log();
  const std::string stuck = "连接：frpc 与 frps " + frps() +
                            " 之间已没有连接，也没有在重连（配置有 101 个代理：代理超过 100 个时，frpc 0.65.0 断线后不再重连）；执行 "
                            "relaydeck -restart 重新连接";
  ASSERT_TRUE(WaitFor([&] { return connectionLine() == stuck; }, 15s)) << connectionLine() << "\n" << log();
  expectHeader("\x1b[33m运行中（已断开，不再重连）\x1b[0m");

  // The doctor says so, and 101 proxies frps no longer serves are one line: a screenful in all.
  const RunResult doctor = run({"-doctor"});
  EXPECT_EQ(doctor.exitCode, 1);
  has(doctor, "✗ " + stuck + "（据 frpc 的日志与它到 frps 的 TCP 连接）\n  → 执行 relaydeck -restart，frpc 重新登录 frps；以后要避免：把代理减到 100 个以内，或分到两份配置\n");
  has(doctor, "✗ 101 个代理的远程端口上，frps 没有接受连接：echo-1、echo-2、echo-3 等\n");
  EXPECT_LE(std::count(doctor.out.begin(), doctor.out.end(), '\n'), 50) << doctor.out;

  ASSERT_EQ(run({"-restart"}).exitCode, 0) << log();
  ASSERT_TRUE(WaitForTunnel(remotes.front(), 20s)) << log();
  EXPECT_TRUE(connectionLine().starts_with("连接：已连接到 frps " + frps())) << connectionLine();
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// With 100 frpc reconnects by itself, and the doctor, proving each proxy by
// frpc's connection to the local service, finds nothing wrong.
TEST_F(RealProof, AHundredProxiesReconnectAndTheDoctorAgrees) {
  const std::vector<int> remotes = ports(100);
  deploy(ClientConfig(server, echo.port(), remotes));
  EXPECT_EQ(deployed.err.find("警告：配置有"), std::string::npos) << deployed.err;
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  ASSERT_TRUE(WaitForTunnel(remotes.back(), 20s)) << log();
  ASSERT_TRUE(server.Restart()) << server.log();
  ASSERT_TRUE(WaitFor([&] { return countInLog("login to server success") == 2; }, 30s)) << log();
  ASSERT_TRUE(WaitForTunnel(remotes.back(), 20s)) << log();
  EXPECT_TRUE(connectionLine().starts_with("连接：已连接到 frps " + frps())) << connectionLine();
  const RunResult doctor = run({"-doctor"});
  EXPECT_EQ(doctor.exitCode, 0) << doctor.out;
  has(doctor, "✓ 100 个代理经 frps 连通，frpc 为每个连接连上了本地服务：echo-1、echo-2、echo-3 等\n");
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// A frozen frps's kernel still takes connections: that is no tunnel. A remote
// port another program holds answers for that program, not for the proxy.
TEST_F(RealProof, AFrozenFrpsAndATakenRemotePortAreNotTheWayThrough) {
  const std::vector<int> remotes = ports(2);
  // Another program listens on echo-2's remote port before frps could.
  const int taken = SocketCloexec(AF_INET, SOCK_STREAM);
  sockaddr_in at = Loopback(remotes[1]);
  const int on = 1;
  setsockopt(taken, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(taken, 8), 0);
  deploy(ClientConfig(server, echo.port(), remotes));
  run({"-start"});
  ASSERT_TRUE(WaitForTunnel(remotes[0], 10s)) << log();
  const std::string one = "127.0.0.1:" + std::to_string(remotes[0]), two = "127.0.0.1:" + std::to_string(remotes[1]);
  RunResult doctor = run({"-doctor"});
  has(doctor, "✓ 代理 echo-1：经 frps " + one + " 连通，frpc 为这个连接连上了本地服务 127.0.0.1:" + std::to_string(echo.port()) + "\n");
  has(doctor, "! 代理 echo-2：frpc 报告它没有启动（");
  has(doctor, "），而 " + two + " 上接受连接的是别的程序\n");

  ASSERT_EQ(kill(server.pid(), SIGSTOP), 0);
  doctor = run({"-doctor"});
  kill(server.pid(), SIGCONT);
  has(doctor, "! 代理 echo-1：frps 接受了 " + one + " 上的连接，但 1 秒内既没有本地服务的应答，也不见 frpc 连接本地服务 127.0.0.1:" +
                  std::to_string(echo.port()) + "\n");
  close(taken);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// frps that now refuses the token: no waiting brings the login back.
TEST_F(RealProof, ARefusedTokenGetsNoAdviceToWait) {
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote}));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log();
  server.SetToken("another-token");
  ASSERT_TRUE(server.Restart()) << server.log();
  ASSERT_TRUE(WaitFor([&] { return countInLog("token in login doesn't match") >= 1; }, 20s)) << log();
  const RunResult doctor = run({"-doctor"});
  EXPECT_EQ(doctor.exitCode, 1);
  has(doctor, "✗ 连接：与 frps " + frps() + " 的连接自 ");
  has(doctor, "  → frps 拒绝了 frpc 的登录，等待不会好转：编辑 " + sandbox.Frpc("frpc.toml") +
                  " 中的 auth.token，使之与 frps 的一致，再执行 relaydeck -restart\n");
  EXPECT_EQ(doctor.out.find("通常等一会儿即可"), std::string::npos) << doctor.out;
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// Our frpc's lines, all of them and only them: found from where its start
// began, past a megabyte of other lines, beside another frpc's refused login,
// and a truncated log said to be one.
TEST_F(RealProof, OurLinesInALogThatGrowsIsSharedAndIsTruncated) {
  const int remote = FreePort();
  const std::string shared = sandbox.Frpc("shared.log");
  deploy(ClientConfig(server, echo.port(), {remote}, "log.to = \"" + shared + "\"\n"));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << ReadFile(shared);
  const std::string connected = "连接：已连接到 frps " + frps();
  ASSERT_TRUE(connectionLine().starts_with(connected)) << connectionLine();

  // Another frpc started by hand with the same log.to, refused by frps.
  const std::string other = sandbox.root() + "/other.toml";
  WriteFile(other, ClientConfig("127.0.0.1", server.port(), "wrong", echo.port(), {FreePort()}, "log.to = \"" + shared + "\"\n"));
  const pid_t hand = fork();
  if (hand == 0) {
    execl(RealFrpcPath().c_str(), "frpc", "-c", other.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  waitpid(hand, nullptr, 0);
  ASSERT_NE(ReadFile(shared).find("token in login doesn't match"), std::string::npos) << ReadFile(shared);
  EXPECT_TRUE(connectionLine().starts_with(connected)) << connectionLine();

  // More than the old read bound of lines since the start.
  {
    FILE* log = std::fopen(shared.c_str(), "a");
    ASSERT_NE(log, nullptr);
    const std::string line = std::string(1100, 'x') + "\n";
    for (int i = 0; i < 1100; ++i) std::fputs(line.c_str(), log);
    std::fclose(log);
  }
  EXPECT_TRUE(connectionLine().starts_with(connected)) << connectionLine();

  ASSERT_EQ(truncate(shared.c_str(), 0), 0);
  // frpc wrote its start line at once: once that moment is past, a log without it was cut.
  const std::string cut = "连接：无法判断（frpc 启动后，日志 " + shared + " 被截断或轮转过）";
  EXPECT_TRUE(WaitFor([&] { return connectionLine() == cut; }, 10s)) << connectionLine();
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// log.to naming frpc's standard output is its console; a FIFO is no log to read.
TEST_F(RealProof, StandardOutputIsTheConsoleAndAFifoIsSaidAtOnce) {
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote}, "log.to = \"/dev/stdout\"\n"));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  EXPECT_TRUE(connectionLine().starts_with("连接：已连接到 frps " + frps())) << connectionLine();
  ASSERT_EQ(run({"-stop"}).exitCode, 0);

  const std::string fifo = sandbox.Frpc("fifo.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(sandbox.work() + "/tunnel.toml", ClientConfig(server, echo.port(), {remote}, "log.to = \"" + fifo + "\"\n"));
  ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);
  const auto started = std::chrono::steady_clock::now();
  const RunResult start = run({"-start"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_NE(start.err.find("frpc 的日志 " + fifo + " 不是普通文件，读不出登录结果：已运行 "), std::string::npos) << start.err;
  EXPECT_EQ(connectionLine(), "连接：无法判断（frpc 的日志 " + fifo + " 不是普通文件）");
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
