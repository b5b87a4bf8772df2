// Real tunnels: the program carrying the real frpc, driven as a user drives
// it, against a real frps on loopback with an echo service behind it. Bytes
// sent to frps's remote port must come back through frpc.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "real/real.h"
#include "support/delay_relay.h"
#include "support/frp.h"
#include "support/http_server.h"

namespace relaydeck::testing::e2e {
namespace {

class RealTunnel : public RealFrp {
 protected:
  std::string installed() const { return "frpc 已安装到：" + binary() + "（版本：0.65.0）\n"; }
  std::string written() const { return "配置已写入：" + config() + "\n"; }
  std::string verified() const { return "frpc 校验通过：frpc: the configuration file " + config() + " syntax is ok\n"; }

  // Installs the real frpc and deploys text from a local file of the working directory.
  void installAndDeploy(const std::string& text) {
    expectLine(run({"-install"}), installed());
    WriteFile(sandbox.work() + "/tunnel.toml", text);
    expectLine(run({"-deploy-config", "-config-source", "tunnel.toml"}), written());
  }

  // What -start says once frpc has logged in to server and started proxies.
  static std::string loggedIn(const Frps& server, const std::string& proxies) {
    return "已登录服务器 127.0.0.1:" + std::to_string(server.port()) + "，代理已启动：" + proxies + "\n";
  }

  // Bytes that only the echo service sends back.
  static void expectEcho(int port) {
    const std::string bytes = "ping through the tunnel\n";
    EXPECT_EQ(Exchange(port, bytes), bytes);
  }
};

TEST_F(RealTunnel, ProcessModeCarriesBytesFromALocalFileAndFromHTTP) {
  const int remote = FreePort();
  installAndDeploy(ClientConfig(server, echo.port(), {remote}));
  expectLine(run({"-verify"}), verified());

  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + loggedIn(server, "echo-1"));
  // Said once frps has started the proxy: the tunnel carries bytes at once.
  expectEcho(remote);
  const long pid = recordedPID();
  expectLine(run({"-status"}), "frpc 正在运行 (pid=" + std::to_string(pid) + ")\n" +
                                   connectedTo("127.0.0.1:" + std::to_string(server.port())));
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
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + loggedIn(server, "echo-1"));
  ASSERT_TRUE(WaitForTunnel(moved, 10s)) << log() << server.log();
  expectEcho(moved);
  EXPECT_NE(Exchange(remote, "old port\n", 500ms), "old port\n");
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

// Autostart through the launchd stand-in: the agent's frpc carries the
// tunnel, and frps never sees two frpc of this directory logged in at once.
TEST_F(RealTunnel, ServiceModeTakesOverFromTheBackgroundFrpcWithoutTwoLogins) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  const int remote = FreePort();
  installAndDeploy(ClientConfig(server, echo.port(), {remote}));
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + loggedIn(server, "echo-1"));
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  const long background = recordedPID();

  std::atomic<bool> watching = true;
  std::atomic<int> most = 0;
  std::thread watcher([&] {
    while (watching) {
      if (const auto n = server.clients(); n && *n > most) most = *n;
      std::this_thread::sleep_for(5ms);
    }
  });

  expectLine(run({"-enable-service"}), ServiceEnabled(loggedIn(server, "echo-1")));
  EXPECT_FALSE(IsAlive(background));
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  expectEcho(remote);
  const long agent = waitForOneFrpc(background);
  EXPECT_NE(agent, 0);
  EXPECT_EQ(CommandLine(agent), (std::vector<std::string>{binary(), "-c", config()}));

  expectLine(run({"-disable-service"}), "自启服务已卸载（类型：launchd），frpc 已停止\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  EXPECT_TRUE(WaitForTunnelDown(remote, 5s)) << "the remote port still answers after -disable-service";
  EXPECT_TRUE(WaitFor([&] { return server.clients() == 0; }, 5s));

  watching = false;
  watcher.join();
  EXPECT_EQ(most, 1) << "frps saw " << most << " frpc logged in at once";
}

// A Mac nobody is logged in at, reached over SSH: launchd has no graphical
// session (112), and frpc runs in the background and carries the tunnel.
TEST_F(RealTunnel, WithNoGraphicalLoginTheBackgroundFrpcCarriesBytes) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  const RunOptions overSsh{.env = {{"TESTBED_LAUNCHCTL_SSH", "1"}, {"TESTBED_LAUNCHD_NO_GUI_SESSION", "1"}}};
  const int remote = FreePort();
  installAndDeploy(ClientConfig(server, echo.port(), {remote}));
  expectLine(run({"-status"}, overSsh), "frpc 未运行（PID 文件不存在）\n");
  expectLine(run({"-start"}, overSsh), "frpc 已启动（模式：process）\n" + loggedIn(server, "echo-1"));
  expectEcho(remote);
  const long pid = recordedPID();
  expectLine(run({"-status"}, overSsh), "frpc 正在运行 (pid=" + std::to_string(pid) + ")\n" +
                                            connectedTo("127.0.0.1:" + std::to_string(server.port())));
  expectLine(run({"-restart"}, overSsh), "frpc 已重启（模式：process）\n" + loggedIn(server, "echo-1"));
  ASSERT_TRUE(WaitForTunnel(remote, 10s)) << log() << server.log();
  expectEcho(remote);
  expectLine(run({"-stop"}, overSsh), "frpc 已停止（模式：process）\n");
  EXPECT_TRUE(frpcs().empty());
  EXPECT_TRUE(WaitForTunnelDown(remote, 5s)) << "the remote port still answers after -stop";
}

// What only a real frpc shows: a refused login, a key it does not know, a
// server that is not there.
TEST_F(RealTunnel, FailuresAreFrpcsOwnWords) {
  const int remote = FreePort();
  installAndDeploy(ClientConfig("127.0.0.1", server.port(), "not-the-token", echo.port(), {remote}));
  expectLine(run({"-verify"}), verified());
  const std::string refused = "login to the server failed: token in login doesn't match token from configuration. "
                              "With loginFailExit enabled, no additional retries will be attempted";
  expectLine(run({"-start"}), "", "启动失败：frpc 启动后立即退出（exit status 1），日志最后一行：" + refused + "\n");
  EXPECT_TRUE(frpcs().empty());
  EXPECT_FALSE(Exists(pidFile()));
  EXPECT_EQ(Exchange(remote, "x", 500ms), std::nullopt);

  // A key frpc does not know: refused by frpc verify, nothing replaced.
  // The same again changes nothing; another version is deployed behind a backup.
  expectLine(run({"-deploy-config", "-config-source", "tunnel.toml"}),
             "配置未变化，未重新写入（备份保持不变）：" + config() + "\n");
  EXPECT_FALSE(Exists(config() + ".bak"));
  WriteFile(sandbox.work() + "/tunnel.toml", ReadFile(sandbox.work() + "/tunnel.toml") + "# edited\n");
  expectLine(run({"-deploy-config", "-config-source", "tunnel.toml"}), written());
  ASSERT_TRUE(Exists(config() + ".bak"));
  const std::string deployed = ReadFile(config()), backup = ReadFile(config() + ".bak");
  WriteFile(sandbox.work() + "/unknown.toml", ClientConfig(server, echo.port(), {remote}, "serverName = \"x\"\n"));
  expectLine(run({"-deploy-config", "-config-source", "unknown.toml"}), "",
             "部署配置失败：frpc 校验未通过：json: unknown field \"serverName\"\n"
             "第 5 行：serverName 是访问者的设置，不能写在顶层；请把它写进对应的 [[visitors]] 中\n");
  EXPECT_EQ(ReadFile(config()), deployed);
  EXPECT_EQ(ReadFile(config() + ".bak"), backup);

  // Nothing listens where the configuration points.
  const int nowhere = FreePort();
  WriteFile(sandbox.work() + "/nowhere.toml", ClientConfig("127.0.0.1", nowhere, server.token(), echo.port(), {remote}));
  expectLine(run({"-deploy-config", "-config-source", "nowhere.toml"}), written());
  expectLine(run({"-start"}), "",
             "启动失败：frpc 启动后立即退出（exit status 1），日志最后一行：login to the server failed: dial tcp 127.0.0.1:" +
                 std::to_string(nowhere) +
                 ": connect: connection refused. With loginFailExit enabled, no additional retries will be attempted\n");
  EXPECT_TRUE(frpcs().empty());
}

// Every outcome of a start, in the real frpc's words: a refusal from a
// server 150 ms away is waited for, a server that is down with loginFailExit
// = false leaves frpc retrying, a taken remote port leaves that proxy down.
TEST_F(RealTunnel, AStartWaitsForFrpcsVerdict) {
  const int remote = FreePort();
  DelayRelay far(server.port(), 150ms);
  installAndDeploy(ClientConfig("127.0.0.1", far.port(), "not-the-token", echo.port(), {remote}));
  const std::string refused = "login to the server failed: token in login doesn't match token from configuration. "
                              "With loginFailExit enabled, no additional retries will be attempted";
  expectLine(run({"-start"}), "", "启动失败：frpc 启动后立即退出（exit status 1），日志最后一行：" + refused + "\n");
  EXPECT_TRUE(frpcs().empty());
  EXPECT_FALSE(Exists(pidFile()));

  // A restart from a good configuration, past another deployed meanwhile, to
  // one frps refuses: the tunnel is down, and the way back is what ran, not
  // the file deployed before the last.
  const std::string good = ClientConfig(server, echo.port(), {remote});
  WriteFile(sandbox.work() + "/good.toml", good);
  expectLine(run({"-deploy-config", "-config-source", "good.toml"}), written());
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + loggedIn(server, "echo-1"));
  const std::string stillOld = "frpc 正在运行，仍在使用之前的配置；执行 relaydeck -restart 后新配置才会生效\n";
  WriteFile(sandbox.work() + "/between.toml", good + "# deployed in between\n");
  expectLine(run({"-deploy-config", "-config-source", "between.toml"}), written() + stillOld);
  expectLine(run({"-deploy-config", "-config-source", "tunnel.toml"}), written() + stillOld);
  const std::string lastGood = config() + ".last-good";
  expectLine(run({"-restart"}), "",
             "重启失败：frpc 启动后立即退出（exit status 1），日志最后一行：" + refused +
                 "\n之前运行的 frpc 已停止，隧道现已中断。它运行的配置已保存在 " + lastGood + "，用它恢复：\n  cp '" +
                 lastGood + "' '" + config() + "'\n  relaydeck -restart\n");
  EXPECT_EQ(ReadFile(lastGood), good);
  EXPECT_EQ(FileMode(lastGood), 0600u);
  EXPECT_EQ(ReadFile(config() + ".bak"), good + "# deployed in between\n");
  EXPECT_TRUE(WaitForTunnelDown(remote, 5s));
  sandbox.Run("/bin/cp", {lastGood, config()});
  expectLine(run({"-restart"}), "frpc 已重启（模式：process）\n" + loggedIn(server, "echo-1"));
  expectEcho(remote);
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");

  // frps is not there, and frpc does not give up.
  const HeldPort down(false);
  const int nowhere = down.port();
  WriteFile(sandbox.work() + "/retry.toml",
            ClientConfig("127.0.0.1", nowhere, server.token(), echo.port(), {remote}, "loginFailExit = false\n"));
  expectLine(run({"-deploy-config", "-config-source", "retry.toml"}), written());
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n",
             "无法连接服务器 127.0.0.1:" + std::to_string(nowhere) + "：dial tcp 127.0.0.1:" + std::to_string(nowhere) +
                 ": connect: connection refused\nfrpc 仍在运行，会继续重试登录（loginFailExit = false）；隧道尚未建立\n");
  const long retrying = recordedPID();
  expectLine(run({"-status"}), "frpc 正在运行 (pid=" + std::to_string(retrying) + ")\n连接：frpc 自 " +
                                   lastTimeOf("start frpc service") + " 启动以来没有登录过 frps 127.0.0.1:" +
                                   std::to_string(nowhere) + "；最近的错误：dial tcp 127.0.0.1:" + std::to_string(nowhere) +
                                   ": connect: connection refused\n");
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");

  // A remote port another program holds on frps's side.
  const HeldPort taken(true);
  const int held = taken.port();
  const int free = FreePort();
  WriteFile(sandbox.work() + "/held.toml", ClientConfig(server, echo.port(), {free, held}));
  expectLine(run({"-deploy-config", "-config-source", "held.toml"}), written());
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n",
             loggedIn(server, "echo-1") + "代理启动失败：echo-2（port unavailable）；frpc 仍在运行，会定时重试启动这些代理\n");
  expectEcho(free);
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

// The version relaydeck reports is the one the real frpc answers.
// Names frpc accepts, with a blank, brackets, "] " inside and letters beyond
// ASCII: the start waits for each by its whole name and is up at once.
TEST_F(RealTunnel, ProxyNamesWithBlanksBracketsAndAnyLettersStart) {
  const std::vector<std::string> names = {"my ssh", "web[1]", "远程桌面", "web] [x"};
  std::string text = "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(server.port()) + "\nauth.token = \"" +
                     server.token() + "\"\n";
  std::vector<int> remotes;
  for (const std::string& name : names) {
    remotes.push_back(FreePort());
    text += "\n[[proxies]]\nname = \"" + name + "\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = " +
            std::to_string(echo.port()) + "\nremotePort = " + std::to_string(remotes.back()) + "\n";
  }
  installAndDeploy(text);
  const RunResult started = run({"-start"});
  EXPECT_EQ(started.exitCode, 0) << started.out << started.err;
  EXPECT_EQ(started.err, "");
  // frpc starts the proxies together: they are named in the order frps answered.
  const std::string prefix = "frpc 已启动（模式：process）\n已登录服务器 127.0.0.1:" + std::to_string(server.port()) + "，代理已启动：";
  EXPECT_TRUE(started.out.starts_with(prefix)) << started.out;
  for (const std::string& name : names) EXPECT_NE(started.out.find(name), std::string::npos) << started.out;
  for (const int remote : remotes) expectEcho(remote);
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

TEST_F(RealTunnel, InstallAndUpdateReportTheRealVersion) {
  expectLine(run({"-update-binary"}), "frpc 已安装到：" + binary() + "（版本：0.65.0）\n");
  expectLine(run({"-update-binary"}), "frpc 已是内置版本（0.65.0），无需更新：" + binary() + "\n");
  EXPECT_EQ(ReadFile(binary()), ReadFile(RealFrpcPath()));
  // An older frpc in its place is replaced, both versions named.
  WriteFile(binary(), ReadFile(StandinPreviousFrpcPath()), 0755);
  expectLine(run({"-install"}), "检测到已存在 frpc，可执行路径：" + binary() +
                                    "\n已安装的 frpc 与内置版本不同，可执行 -update-binary 更新。\n");
  expectLine(run({"-update-binary"}), "frpc 已更新：" + binary() + "（版本：0.64.0 → 0.65.0）\n");
  EXPECT_EQ(sandbox.Run(binary(), {"-v"}).out, "0.65.0\n");
}

// The new frpc judges the deployed file before the running one is stopped:
// a key it does not know keeps the old executable and the frpc running on it.
TEST_F(RealTunnel, AnUpdateTheNewFrpcRefusesStopsNothing) {
  WriteFile(binary(), ReadFile(StandinPreviousFrpcPath()), 0755);
  // In the last proxy's table: the stand-in checks only the top level, and runs it.
  WriteFile(config(), ClientConfig(server, echo.port(), {FreePort()}) + "bogusKey = 1\n", 0600);
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  const long running = recordedPID();

  const RunResult r = run({"-update-binary"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("更新 frpc 失败：frpc 校验未通过：")) << r.err;
  EXPECT_NE(r.err.find("bogusKey"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("；未替换 frpc，运行中的 frpc 不受影响\n")) << r.err;
  EXPECT_EQ(ReadFile(binary()), ReadFile(StandinPreviousFrpcPath()));
  EXPECT_EQ(frpcs(), std::vector<long>{running});
  EXPECT_EQ(recordedPID(), running);
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

// A configuration deployed and not applied yet is what a restart after the
// update would start: the update refuses before it stops anything. Applied,
// the update goes through and leaves no way back behind.
TEST_F(RealTunnel, AnUpdateWaitsForTheDeployedFileToBeApplied) {
  WriteFile(binary(), ReadFile(StandinPreviousFrpcPath()), 0755);
  const int remote = FreePort();
  WriteFile(config(), ClientConfig(server, echo.port(), {remote}), 0600);
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  const long running = recordedPID();
  std::string wrong = ClientConfig(server, echo.port(), {remote});
  wrong.replace(wrong.find(server.token()), server.token().size(), "wr0ng-t0ken");
  WriteFile(sandbox.work() + "/tunnel.toml", wrong);
  ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);

  RunResult r = run({"-update-binary"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "更新 frpc 失败：部署的配置还没有应用到运行中的 frpc：请先执行 relaydeck -restart 应用它（或恢复之前的配置），"
                   "再更新 frpc；未替换 frpc，运行中的 frpc 不受影响\n");
  EXPECT_EQ(ReadFile(binary()), ReadFile(StandinPreviousFrpcPath()));
  EXPECT_EQ(frpcs(), std::vector<long>{running});

  WriteFile(sandbox.work() + "/tunnel.toml", ClientConfig(server, echo.port(), {remote}));
  ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);
  ASSERT_EQ(run({"-restart"}).exitCode, 0) << log();
  r = run({"-update-binary"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("frpc 已更新并重新启动（模式：process）：" + binary() + "（版本：0.64.0 → 0.65.0）\n")) << r.out;
  EXPECT_FALSE(Exists(config() + ".last-good"));
  expectEcho(remote);
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

// The working directory removed and made again under a running frpc: its
// files are gone, and it is still found by the executable it was started as
// and its configuration argument, named and stopped.
TEST_F(RealTunnel, AFrpcWhoseDirectoryWasDeletedIsFoundAndStopped) {
  const int remote = FreePort();
  installAndDeploy(ClientConfig(server, echo.port(), {remote}));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  const long pid = recordedPID();
  std::filesystem::remove_all(sandbox.work());
  std::filesystem::create_directory(sandbox.work());
  expectEcho(remote);

  const RunResult status = run({"-status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_TRUE(status.out.starts_with("frpc 正在运行 (pid=" + std::to_string(pid) +
                                     ")\n它的可执行文件与 PID 文件已被删除（本目录被删除过），它仍在运行；执行 relaydeck -stop 可停止它\n"))
      << status.out;
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
  EXPECT_TRUE(WaitFor([&] { return !IsAlive(static_cast<pid_t>(pid)); }, 5s));
  EXPECT_TRUE(WaitForTunnelDown(remote, 5s));
}

// -logs shows the log the running frpc writes; a deployment that names
// another is the next start's, and said so.
TEST_F(RealTunnel, LogsShowTheLogInUse) {
  installAndDeploy(ClientConfig(server, echo.port(), {FreePort()}));
  ASSERT_EQ(run({"-start"}).exitCode, 0) << log();
  WriteFile(sandbox.work() + "/tunnel.toml", ClientConfig(server, echo.port(), {FreePort()}, "log.to = \"frpc-own.log\"\n"));
  ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);

  const RunResult r = run({"-logs"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("login to server success"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("frpc-own.log 不存在"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("已部署的配置把 frpc 的日志写到 " + sandbox.work() + "/frpc-own.log，下次启动 frpc 后生效\n")) << r.out;
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

// The real frpc started by hand from this directory's executable: a start
// refuses beside it, naming it as -status does, and one frpc runs.
TEST_F(RealTunnel, NoStartBesideAnFrpcStartedByHand) {
  const int remote = FreePort();
  installAndDeploy(ClientConfig(server, echo.port(), {remote}));
  const RunResult started = sandbox.Run("/bin/sh", {"-c", "frpc/frpc -c frpc/frpc.toml >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const long pid = std::stol(started.out);
  ASSERT_TRUE(WaitFor([&] { return frpcs() == std::vector<long>{pid}; }, 5s));
  const std::string id = std::to_string(pid);
  const std::string named = "frpc 正在运行 (pid=" + id + ")，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）\n"
                            "relaydeck 不会停止或重启它：请自行结束它（kill " + id + "），再执行 relaydeck -start\n";
  expectLine(run({"-status"}), named);
  expectLine(run({"-start"}), "", "启动失败：" + named);
  EXPECT_EQ(frpcs(), std::vector<long>{pid});
  EXPECT_FALSE(Exists(pidFile()));
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
}

}  // namespace
}  // namespace relaydeck::testing::e2e
