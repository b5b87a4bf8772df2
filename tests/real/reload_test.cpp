// -reload against the real frpc and a real frps on loopback: the running frpc
// applies the deployed proxies through its admin API, stays the same process
// and keeps the connections of the proxies that did not change; what a reload
// cannot apply is refused before frpc is asked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "real/real.h"
#include "support/fault_server.h"
#include "support/frp.h"

namespace relaydeck::testing::e2e {
namespace {

class RealReload : public RealFrp {
 protected:
  // Deploys text as a user does, from a file of the working directory.
  RunResult deploy(const std::string& text) const {
    WriteFile(sandbox.work() + "/tunnel.toml", text);
    return run({"-deploy-config", "-config-source", "tunnel.toml"});
  }

  std::string withAdmin(const std::vector<int>& remotes, const std::string& extra = "") const {
    return ClientConfig(server, echo.port(), remotes,
                        "webServer.addr = \"127.0.0.1\"\nwebServer.port = " + std::to_string(admin) +
                            "\nwebServer.user = \"admin\"\nwebServer.password = \"adm1n-s3cret\"\n" + extra);
  }

  static std::string reloaded(long pid) {
    return "frpc 已重新加载配置（pid=" + std::to_string(pid) + "，进程未重启，未改动的代理上的连接不受影响）\n";
  }
  static constexpr const char* kBothRunning = "代理 echo-1（tcp）：running\n代理 echo-2（tcp）：running\n";
  static constexpr const char* kOutcomeUnknown =
      "frpc 可能已经应用了新配置，也可能没有；下次执行 relaydeck -status、-doctor 或 -reload 时会按 frpc 的代理列表确认\n";

  // The pid of the frpc the agent runs, from -status's first line.
  long agentPid() const {
    const std::string out = run({"-status"}).out;
    const std::size_t at = out.find("(pid=");
    return at == std::string::npos ? 0 : std::stol(out.substr(at + 5));
  }

  const int admin = FreePort();
};

TEST_F(RealReload, MovesAProxyWhileFrpcAndAnotherProxysConnectionStay) {
  const int kept = FreePort(), before = FreePort(), after = FreePort();
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(deploy(withAdmin({kept, before})).exitCode, 0);
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  const long pid = recordedPID();
  OpenConnection session(kept);
  ASSERT_EQ(session.Exchange("before\n"), "before\n");

  const RunResult deployed = deploy(withAdmin({kept, after}));
  EXPECT_EQ(deployed.out, "配置已写入：" + config() +
                              "\nfrpc 正在运行，仍在使用之前的配置；执行 relaydeck -reload 重新加载代理（不中断连接），"
                              "或执行 relaydeck -restart 重启后新配置才会生效\n");
  const RunResult r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 0) << r.err << log();
  EXPECT_EQ(r.out, reloaded(pid) + kBothRunning);
  EXPECT_EQ(r.err, "");

  EXPECT_EQ(recordedPID(), pid);
  EXPECT_TRUE(IsAlive(static_cast<pid_t>(pid)));
  EXPECT_TRUE(WaitForTunnel(after, 5s)) << log();
  EXPECT_TRUE(WaitForTunnelDown(before, 5s));
  EXPECT_EQ(session.Exchange("after\n"), "after\n");
  // What frpc runs with is the deployed file now: nothing is called stale.
  const RunResult doctor = run({"-doctor"});
  EXPECT_EQ(doctor.out.find("旧配置"), std::string::npos) << doctor.out;
  EXPECT_NE(doctor.out.find("✓ 代理 echo-2（tcp）：running，127.0.0.1:" + std::to_string(echo.port()) + " → "),
            std::string::npos)
      << doctor.out;
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// Two proxies on one remote port: frpc accepts the file, and the warning
// names the clashing lines after the deployment's verdict and the reload's.
TEST_F(RealReload, TwoProxiesOnOneRemotePortAreWarnedOf) {
  const int port = FreePort();
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(deploy(withAdmin({port})).exitCode, 0);
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  const std::string warning = "警告：第 15 行和第 22 行：代理 echo-1 和代理 echo-2 都用 remotePort " + std::to_string(port) +
                              "，frps 只能把它给其中一个；请改用不同的端口\n";
  EXPECT_EQ(deploy(withAdmin({port, port})).err, warning);
  const RunResult r = run({"-reload"});
  EXPECT_TRUE(r.out.starts_with(reloaded(recordedPID()))) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with(warning)) << r.err;
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

TEST_F(RealReload, RefusedWhileStoppedWithoutTheAdminAPIAndForAChangedServer) {
  const int remote = FreePort();
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(deploy(withAdmin({remote})).exitCode, 0);
  RunResult r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "重新加载失败：frpc 未运行；执行 relaydeck -start 启动 frpc（启动时即使用当前配置）\n");

  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  const long pid = recordedPID();
  OpenConnection session(remote);
  ASSERT_EQ(session.Exchange("one\n"), "one\n");

  // The same server by another name, and another token: frpc would keep the old ones.
  std::string moved = withAdmin({remote});
  moved.replace(moved.find("serverAddr = \"127.0.0.1\""), 24, "serverAddr = \"localhost\"");
  moved.replace(moved.find(server.token()), server.token().size(), "an0ther-t0ken");
  ASSERT_EQ(deploy(moved).exitCode, 0);
  r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "重新加载失败：frpc 启动后修改了重新加载不会应用的设置：auth.token、serverAddr；"
                   "执行 relaydeck -restart 应用（会中断经隧道的连接）\n");
  EXPECT_EQ(r.err.find("an0ther"), std::string::npos);

  ASSERT_EQ(deploy(ClientConfig(server, echo.port(), {remote})).exitCode, 0);
  r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "重新加载失败：配置未开启 frpc 的管理接口。在 " + config() +
                       " 中设置 webServer.addr = \"127.0.0.1\"、webServer.port = 7400、webServer.user 与 "
                       "webServer.password，执行一次 relaydeck -restart 后即可重新加载；或者直接执行 relaydeck -restart "
                       "应用配置（会中断经隧道的连接）\n");

  // Nothing was asked of frpc: the same process, the same connection.
  EXPECT_EQ(recordedPID(), pid);
  EXPECT_EQ(session.Exchange("two\n"), "two\n");
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// Without the copy of what frpc started with, a reload goes ahead with a
// warning; an admin API that refuses the file's password, or never answers,
// is one line within the bound, the password never shown.
TEST_F(RealReload, AnAdminAPIThatRefusesOrKeepsSilentIsOneLine) {
  const int remote = FreePort();
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(deploy(withAdmin({remote})).exitCode, 0);
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  const long pid = recordedPID();
  ASSERT_EQ(unlink(sandbox.Frpc("frpc.started.toml").c_str()), 0);
  const std::string unknown =
      "警告：无法得知运行中的 frpc 启动时的配置，不能确认服务器、认证、传输、日志与管理接口的设置没有改过；"
      "重新加载只应用代理与访问者，这些设置改过的话请执行 relaydeck -restart\n";
  // Written well after frpc started, as its modification time tells.
  auto writeLater = [&](const std::string& text) {
    WriteFile(config(), text, 0600);
    std::filesystem::last_write_time(config(), std::filesystem::file_time_type::clock::now() + 10s);
  };

  std::string wrong = withAdmin({remote});
  wrong.replace(wrong.find("adm1n-s3cret"), 12, "wr0ng-pa55word");
  writeLater(wrong);
  RunResult r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, unknown + "重新加载失败：frpc 的管理接口 127.0.0.1:" + std::to_string(admin) +
                       " 拒绝了配置中的 webServer.user 与 webServer.password（HTTP 401）\n");
  EXPECT_EQ(r.err.find("wr0ng"), std::string::npos);

  UnansweredPort unanswered;
  std::string silent = withAdmin({remote});
  silent.replace(silent.find(std::to_string(admin)), std::to_string(admin).size(), std::to_string(unanswered.port()));
  writeLater(silent);
  const auto began = std::chrono::steady_clock::now();
  r = run({"-reload"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);  // the bound ends the wait; a margin for a loaded machine
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, unknown + "重新加载失败：frpc 的管理接口 127.0.0.1:" + std::to_string(unanswered.port()) +
                       " 在 2 秒内没有回答\n" + kOutcomeUnknown);
  EXPECT_EQ(recordedPID(), pid);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// A reload frpc applied but answered too late, its log level hiding its
// words: neither file is recorded as what frpc runs until its own proxy list
// says which, and the proxy removed on purpose is then no fault.
TEST_F(RealReload, ALateAnswerIsUnknownUntilFrpcsProxyListSettlesIt) {
  const int kept = FreePort(), removed = FreePort();
  const std::string quiet = "log.level = \"warn\"\n";
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(deploy(withAdmin({kept, removed}, quiet)).exitCode, 0);
  // At level warn frpc does not log its login: the start cannot confirm it.
  (void)run({"-start"});
  const long pid = recordedPID();
  ASSERT_TRUE(WaitForTunnel(removed, 10s)) << log();
  // frpc's reload goes through, and its command answers only after the bound.
  const std::string wrapper = sandbox.work() + "/frpc.new";
  WriteFile(wrapper, "#!/bin/sh\nif [ \"$1\" = reload ]; then '" + RealFrpcPath() + "' \"$@\"; sleep 4; exit 0; fi\nexec '" +
                         RealFrpcPath() + "' \"$@\"\n", 0755);
  ASSERT_EQ(rename(wrapper.c_str(), binary().c_str()), 0);

  ASSERT_EQ(deploy(withAdmin({kept}, quiet)).exitCode, 0);
  const RunResult r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "重新加载失败：frpc 的管理接口 127.0.0.1:" + std::to_string(admin) + " 在 2 秒内没有回答\n" +
                       std::string(kOutcomeUnknown));
  EXPECT_TRUE(WaitForTunnelDown(removed, 5s));

  const RunResult doctor = run({"-doctor"});
  EXPECT_EQ(doctor.out.find("旧配置"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("echo-2"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("无法确定"), std::string::npos) << doctor.out;
  EXPECT_EQ(ReadFile(sandbox.Frpc("frpc.started.toml")), ReadFile(config()));
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.reload-unknown.toml")));
  EXPECT_EQ(recordedPID(), pid);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// The agent's frpc answers the same admin API.
TEST_F(RealReload, ServiceModeReloadsTheAgentsFrpc) {
  const int kept = FreePort(), added = FreePort();
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(deploy(withAdmin({kept})).exitCode, 0);
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0) << log();
  const long pid = agentPid();
  ASSERT_NE(pid, 0);
  OpenConnection session(kept);
  ASSERT_EQ(session.Exchange("one\n"), "one\n");

  ASSERT_EQ(deploy(withAdmin({kept, added})).exitCode, 0);
  const RunResult r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 0) << r.err << log();
  EXPECT_EQ(r.out, reloaded(pid) + kBothRunning);
  EXPECT_EQ(agentPid(), pid);
  EXPECT_TRUE(WaitForTunnel(added, 5s));
  EXPECT_EQ(session.Exchange("two\n"), "two\n");
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
