// The tunnel as the real frpc and a real frps on loopback make it: -status
// and the menu's header through frps gone and back, -doctor trying each proxy
// through frps, and another frpc that holds one of our proxy names named by
// -start and -doctor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "menu/menu_screens.h"
#include "real/real.h"
#include "support/child.h"
#include "support/frp.h"
#include "support/pty.h"

namespace relaydeck::testing::e2e {
namespace {

class RealConnection : public RealFrp {
 protected:
  void deploy(const std::string& text) {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    WriteFile(sandbox.work() + "/tunnel.toml", text);
    ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);
  }

  void expectHeader(const std::string& frpc) const {
    auto pty = SpawnRelaydeck(sandbox);
    EXPECT_TRUE(pty->ExpectNext(screens::Main(frpc, screens::kNotEnabled)));
    pty->Send("5\n");
  }

  std::string running() const { return "frpc 正在运行 (pid=" + std::to_string(recordedPID()) + ")\n"; }
  std::string frps() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

TEST_F(RealConnection, StatusAndHeaderThroughFrpsGoneAndBack) {
  const int remote = FreePort();
  deploy(ClientConfig(server, echo.port(), {remote}));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log();
  const std::string login = "login to server success";
  RunResult r = run({"-status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, running() + "连接：已连接到 frps " + frps() + "（自 " + timeOf(login, 0) + " 起）\n");
  expectHeader(screens::kGreenRunning);

  // frps gone: frpc writes no "disconnected", only that it tries again, and why it cannot.
  server.Stop();
  // Its first attempt may still meet frps going away ("session shutdown"): then the port refuses.
  ASSERT_TRUE(WaitFor([&] { return countInLog("connect: connection refused") >= 1; }, 10s)) << log();
  r = run({"-status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, running() + "连接：与 frps " + frps() + " 的连接自 " + timeOf("try to connect to server", 1) +
                       " 起中断，frpc 正在重试；最近的错误：dial tcp " + frps() + ": connect: connection refused\n");
  expectHeader("\x1b[33m运行中（未连接）\x1b[0m");

  // frps back: the same frpc logs in again and the tunnel carries bytes.
  ASSERT_TRUE(server.Restart()) << server.log();
  ASSERT_TRUE(WaitFor([&] { return countInLog(login) == 2; }, 30s)) << log();
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log();
  r = run({"-status"});
  EXPECT_EQ(r.out, running() + "连接：已连接到 frps " + frps() + "（自 " + timeOf(login, 1) + " 起）\n");
  expectHeader(screens::kGreenRunning);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// Another directory's frpc logged in first with the proxy name echo-1: frps
// refuses ours, -start names that frpc, and -doctor finds echo-1's remote
// port closed on frps while echo-2 carries to the echo service.
TEST_F(RealConnection, AnotherFrpcWithOurProxyNameIsNamedAndEachProxyTriedThroughFrps) {
  const int theirs = FreePort(), ours = FreePort(), second = FreePort();
  const std::string other = sandbox.root() + "/other";
  WriteFile(other + "/frpc.toml", ClientConfig(server, echo.port(), {theirs}));
  Child otherFrpc;
  otherFrpc.pid = fork();
  if (otherFrpc.pid == 0) {
    // Started in the sandbox, as another directory's frpc on this Mac would be.
    std::vector<std::string> env;
    for (const auto& [key, value] : sandbox.Environment()) env.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string frpc = RealFrpcPath(), config = other + "/frpc.toml", output = other + "/frpc.log";
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    dup2(fd, 1);
    dup2(fd, 2);
    if (chdir(other.c_str()) != 0) _exit(127);
    char* const argv[] = {const_cast<char*>("frpc"), const_cast<char*>("-c"), const_cast<char*>(config.c_str()), nullptr};
    execve(frpc.c_str(), argv, envp.data());
    _exit(127);
  }
  ASSERT_TRUE(WaitForTunnel(theirs, 10s)) << ReadFile(other + "/frpc.log");

  deploy(ClientConfig(server, echo.port(), {ours, second}));
  const RunResult started = run({"-start"});
  EXPECT_EQ(started.exitCode, 1);
  const std::string who = "pid=" + std::to_string(otherFrpc.pid) + "（" + RealFrpcPath() + "，配置 " + other + "/frpc.toml）";
  EXPECT_NE(started.err.find("代理 echo-1 已由另一个 frpc 登录 frps " + frps() + "：" + who +
                             "。relaydeck 不会结束它：不需要它就结束它，或给这些代理换一个 name，再执行 relaydeck -restart\n"),
            std::string::npos)
      << started.err;
  ASSERT_TRUE(WaitForTunnel(second, 10s)) << log();

  const RunResult r = run({"-doctor"});
  EXPECT_EQ(r.exitCode, 1);
  const auto has = [&](const std::string& line) { EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin:\n" << r.out; };
  has("✗ 其他 frpc：" + who + " 也以代理 echo-1 登录 frps " + frps() + "\n");
  // frpc did not start echo-1: its port is not probed, frpc's refusal is the line.
  has("✗ 日志：代理 echo-1 启动失败：");
  EXPECT_EQ(r.out.find("127.0.0.1:" + std::to_string(ours)), std::string::npos) << r.out;
  has("✓ 代理 echo-2：经 frps 127.0.0.1:" + std::to_string(second) + " 连通，frpc 为这个连接连上了本地服务 127.0.0.1:" +
      std::to_string(echo.port()) + "\n");
  has("✓ 连接：已连接到 frps " + frps() + "（自 ");
  EXPECT_TRUE(IsAlive(otherFrpc.pid)) << "never signalled";
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
