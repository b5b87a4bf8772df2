// -doctor run as a user would, against the stand-in frpc and launchctl.
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "support/portable.h"
#include "e2e/e2e.h"

namespace relaydeck::testing::e2e {
namespace {

const std::string kConfig =
    "serverAddr = \"127.0.0.1\"\n"
    "serverPort = 1\n"
    "[[proxies]]\n"
    "name = \"ssh\"\n"
    "type = \"tcp\"\n"
    "localPort = 22\n";

// A port that takes no connection and refuses none: a listener whose one
// place in its queue is taken, as a server behind a firewall that drops.
class SilentPort {
 public:
  SilentPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    listener_ = SocketCloexec(AF_INET, SOCK_STREAM);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listener_, 0), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    filler_ = SocketCloexec(AF_INET, SOCK_STREAM);
    EXPECT_EQ(connect(filler_, reinterpret_cast<sockaddr*>(&address), length), 0);
  }
  ~SilentPort() {
    close(filler_);
    close(listener_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1, filler_ = -1, port_ = 0;
};

class Doctor : public EndToEnd {
 protected:
  // The line of a check and the advice below it, as printed.
  static std::string marked(const std::string& mark, const std::string& text, const std::string& advice = "") {
    return mark + " " + text + "\n" + (advice.empty() ? "" : "  → " + advice + "\n");
  }
  void expectHas(const RunResult& r, const std::string& part) const {
    EXPECT_NE(r.out.find(part), std::string::npos) << "missing:\n" << part << "in:\n" << r.out << r.err;
  }
  std::string launchctl() const { return sandbox.bin() + "/launchctl"; }
};

TEST_F(Doctor, NothingInstalledPointsToInstall) {
  const RunResult r = run({"-doctor"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "");
  expectHas(r, marked("✓", "平台：darwin/arm64"));
  expectHas(r, marked("✗", "frpc：未安装（" + binary() + " 不存在）", "执行 relaydeck -install"));
  expectHas(r, marked("✗", "配置：未找到 " + config(), "执行 relaydeck -deploy-config（可用 -config-source 指定来源）"));
  expectHas(r, marked("✗", "运行：frpc 未运行", "执行 relaydeck -start"));
  // Not a terminal: no colour.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

// A server that never answers costs its bound, not more: the other checks wait meanwhile.
TEST_F(Doctor, AServerThatDoesNotAnswerEndsWithinTheBound) {
  SilentPort silent;
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), "serverAddr = \"127.0.0.1\"\nserverPort = " + std::to_string(silent.port()) + "\n", 0600);
  const auto began = std::chrono::steady_clock::now();
  const RunResult r = run({"-doctor"});
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✗", "服务器：无法连接 127.0.0.1:" + std::to_string(silent.port()) + "（3 秒内没有应答）",
                      "确认 frps 在运行、" + config() + " 中的 serverAddr 与 serverPort 正确，且防火墙放行该端口"));
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 15s) << "the bound ends the wait";
}

// Under sudo launchctl would answer for the system domain: the doctor names
// the user to be, and asks launchd nothing.
TEST_F(Doctor, AsRootSaysWhoToRunAs) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  const RunResult r = run({"-doctor"}, {.env = {{"RELAYDECK_TESTBED_EUID", "0"}, {"SUDO_USER", "alice"}}});
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, "✗ 用户：以 root 身份运行\n  → 请勿以 root 身份执行此操作：");
  expectHas(r, "以用户 alice 的身份运行。\n");
  EXPECT_EQ(r.out.find("运行："), std::string::npos) << r.out;
  EXPECT_EQ(run({"-doctor"}, {.env = {{"RELAYDECK_TESTBED_EUID", "501"}}}).out.find("root"), std::string::npos);
}

TEST_F(Doctor, ANonExecutableFrpcIsNamed) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  ASSERT_EQ(chmod(binary().c_str(), 0644), 0);
  const RunResult r = run({"-doctor"});
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✗", "frpc：" + binary() + " 没有执行权限", "执行 relaydeck -update-binary，重新写入内置版本"));
  expectHas(r, marked("!", "配置：frpc 不可用，未能校验 " + config(), "先按上面的提示修复 frpc，再执行 relaydeck -verify"));
}

TEST_F(Doctor, AnotherDirectorysAgentIsReported) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  const std::string other = sandbox.root() + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  ASSERT_EQ(sandbox.Relaydeck({"-install"}, {.cwd = other}).exitCode, 0);
  WriteFile(other + "/frpc/frpc.toml", kConfig, 0600);
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}, {.cwd = other}).exitCode, 0);

  const RunResult r = run({"-doctor"});
  expectHas(r, marked("!", "自启服务：属于另一个目录，运行 " + other + "/frpc/frpc",
                      "如要改由本目录自启：先执行 relaydeck -disable-service，再执行 relaydeck -enable-service"));
  EXPECT_EQ(sandbox.Relaydeck({"-disable-service"}, {.cwd = other}).exitCode, 0);
}

// Homebrew's agent (`brew services start frpc`) runs an frpc of its own with
// our proxy on our server: both are named, nothing is signalled, in the
// console's domain and in user/UID, where brew over SSH loads it.
TEST_F(Doctor, HomebrewsAgentAndItsClashingFrpcAreNamed) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  const std::string cellar = sandbox.root() + "/homebrew";
  ASSERT_EQ(mkdir(cellar.c_str(), 0755), 0);
  WriteFile(cellar + "/frpc", ReadFile(StandinFrpcPath()), 0755);
  WriteFile(cellar + "/frpc.toml", kConfig);
  const std::string plist = sandbox.home() + "/Library/LaunchAgents/homebrew.mxcl.frpc.plist";
  WriteFile(plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "<key>Label</key><string>homebrew.mxcl.frpc</string>\n"
            "<key>ProgramArguments</key><array><string>" + cellar + "/frpc</string><string>-c</string><string>" +
                cellar + "/frpc.toml</string></array>\n"
            "<key>RunAtLoad</key><true/>\n<key>KeepAlive</key><true/>\n</dict>\n</plist>\n");
  ASSERT_EQ(sandbox.Run(launchctl(), {"load", plist}).exitCode, 0);
  long pid = 0;
  // Homebrew's one frpc, once launchd has spawned it.
  auto brewsFrpc = [&] {
    return WaitFor(
        [&] {
          const auto pids = FrpcProcesses(sandbox, cellar + "/frpc");
          pid = pids.size() == 1 ? pids[0] : 0;
          return pid != 0;
        },
        5s);
  };
  ASSERT_TRUE(brewsFrpc());

  const RunResult r = run({"-doctor"});
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✗", "其他 frpc：pid=" + std::to_string(pid) + "（" + cellar + "/frpc，配置 " + cellar +
                               "/frpc.toml） 也以代理 ssh 登录 frps 127.0.0.1:1",
                      "frps 只接受同名代理中先登录的一个。relaydeck 不会结束它：不需要它就结束它（kill " + std::to_string(pid) +
                          "），或在 " + config() + " 中给这些代理换一个 name，再执行 relaydeck -restart"));
  expectHas(r, marked("✗", "其他 frpc：Homebrew 的自启服务 homebrew.mxcl.frpc 已加载（pid=" + std::to_string(pid) + "）",
                      "它由 launchd 在登录时启动并保持运行，结束进程后会被再次启动：不需要它就执行 brew services stop frpc"));
  EXPECT_TRUE(IsAlive(static_cast<pid_t>(pid))) << "never signalled";

  // brew over SSH loads it into user/UID, where the doctor finds it too.
  const std::string uid = std::to_string(getuid());
  ASSERT_EQ(sandbox.Run(launchctl(), {"bootout", "gui/" + uid + "/homebrew.mxcl.frpc"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return FrpcProcesses(sandbox, cellar + "/frpc").empty(); }, 10s));
  ASSERT_EQ(sandbox.Run(launchctl(), {"load", plist}, {.env = {{"TESTBED_LAUNCHCTL_SSH", "1"}}}).exitCode, 0);
  ASSERT_TRUE(brewsFrpc());
  const RunResult overSsh = run({"-doctor"});
  expectHas(overSsh, marked("✗", "其他 frpc：Homebrew 的自启服务 homebrew.mxcl.frpc 已加载在 launchd 的 user/" + uid +
                                     " 中（brew 经 SSH 启动）（pid=" + std::to_string(pid) + "）",
                            "它由 launchd 保持运行，结束进程后会被再次启动：不需要它就执行 brew services stop frpc"));
  EXPECT_EQ(overSsh.out.find("Homebrew 的自启服务 homebrew.mxcl.frpc 已加载（"), std::string::npos) << overSsh.out;
  ASSERT_EQ(sandbox.Run(launchctl(), {"testbed-shutdown"}).exitCode, 0);
}

// Switched off in Login Items, the agent cannot load: the doctor names the switch.
TEST_F(Doctor, ADisabledAgentNamesTheSwitch) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0);
  ASSERT_EQ(sandbox.Run(launchctl(), {"testbed-login-item", "com.frpc.client", "off"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));

  const RunResult r = run({"-doctor"});
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✗", "运行：自启服务已在 系统设置 › 通用 › 登录项 中被关闭，frpc 未运行",
                      "在 系统设置 › 通用 › 登录项 中打开 frpc 的开关，再执行 relaydeck -start"));
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
}

// Over SSH with nobody logged in at the Mac there is no session to load an
// agent into; proxy variables of the
// shell never reach one; an agent written without a working directory starts
// frpc in /.
TEST_F(Doctor, WhatTheAgentWillNotHave) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0);
  std::string agent = ReadFile(plist());
  const std::string key = "<key>WorkingDirectory</key>";
  const auto at = agent.find(key);
  ASSERT_NE(at, std::string::npos) << agent;
  agent.erase(at, agent.find("</string>", at) + std::string("</string>").size() - at);
  WriteFile(plist(), agent);
  // Nobody logged in at the Mac: launchd runs none of the user's agents.
  ASSERT_EQ(sandbox.Run(launchctl(), {"testbed-shutdown"}).exitCode, 0);

  const RunResult r = run({"-doctor"}, {.env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", "1"}, {"https_proxy", "http://127.0.0.1:3128"}}});
  // The agent's frpc waits for the login: said once, with what to do.
  expectHas(r, marked("✗", "开机自启：自启服务已安装，但当前用户没有在这台 Mac 上登录（launchd 中没有它的图形登录会话 gui/" +
                               std::to_string(getuid()) + "），frpc 要等该用户登录后才由 launchd 启动",
                      "在这台 Mac 上以该用户登录（屏幕共享登录也可以）；要让这台 Mac 重启后自己连上隧道，请在 系统设置 › "
                      "用户与群组 中开启自动登录"));
  EXPECT_EQ(r.out.find("运行："), std::string::npos) << r.out;
  expectHas(r, marked("!", "自启服务：代理没有设置工作目录，frpc 在 / 下启动，配置中的相对路径（如 log.to）会落到别处",
                      "执行 relaydeck -disable-service，再执行 relaydeck -enable-service，重写自启服务"));
  expectHas(r, marked("!", "环境：设置了 https_proxy，自启服务中的 frpc 不会继承这些环境变量",
                      "要让 frpc 始终经代理连接 frps，请在 " + config() + " 中设置 transport.proxyURL"));

  // As enabled, none of these.
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0);
  const RunResult fine = run({"-doctor"}, {.unsetEnv = {"https_proxy", "http_proxy", "all_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"}});
  expectHas(fine, marked("✓", "开机自启：当前用户有图形登录会话，可以使用开机自启"));
  EXPECT_EQ(fine.out.find("工作目录"), std::string::npos) << fine.out;
  EXPECT_EQ(fine.out.find("环境：设置了"), std::string::npos) << fine.out;
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
}

// A background frpc that outlived the switch to the agent: two frpc of this
// directory log in with the same proxies.
TEST_F(Doctor, ALeftoverBackgroundFrpcBesideTheAgent) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0);
  const std::string agent = ReadFile(plist());
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
  ASSERT_EQ(run({"-start"}).exitCode, 0);
  const long background = recordedPID();
  WriteFile(plist(), agent);
  ASSERT_EQ(sandbox.Run(launchctl(), {"load", "-w", plist()}).exitCode, 0);
  long agentPID = 0;
  ASSERT_TRUE(WaitFor([&] { return frpcs().size() == 2; }, 5s));
  for (long pid : frpcs()) agentPID = pid != background ? pid : agentPID;

  const RunResult r = run({"-doctor"});
  EXPECT_EQ(r.exitCode, 1);
  expectHas(r, marked("✓", "运行：frpc 由自启服务运行 (pid=" + std::to_string(agentPID) + ")"));
  expectHas(r, marked("✗",
                      "运行：本目录有两个 frpc 在运行（自启服务 pid=" + std::to_string(agentPID) + "，后台 pid=" +
                          std::to_string(background) + "）",
                      "执行 relaydeck -restart，只留下自启服务的 frpc"));
  ASSERT_EQ(run({"-restart"}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return frpcs().size() == 1; }, 5s));
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
}

// macOS 15's Local Network privacy may hold frpc back: the doctor names a
// proxy on the local network, and what to do. Its local address is never dialled.
TEST_F(Doctor, ALocalNetworkAddressIsNamedOnMacOS15) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig + "\n[[proxies]]\nname = \"nas\"\ntype = \"tcp\"\nlocalIP = \"nas.local\"\nlocalPort = 445\n", 0600);
  const std::string line = marked(
      "!",
      "环境：代理 nas 的 localIP nas.local 可能位于本地网络：macOS 15 起，自启服务中的 frpc 需获得本地网络权限才能连接，"
      "从终端启动的后台 frpc 也可能需要（终端不是“终端”App，或“终端”已关闭时）",
      "在 系统设置 › 隐私与安全性 › 本地网络 中允许 frpc（每次 -update-binary 后 macOS 可能再次询问）；列表中没有 frpc 时，"
      "可执行 relaydeck -disable-service，再在“终端”App 中执行 relaydeck -start 并保持“终端”打开");
  expectHas(run({"-doctor"}, {.env = {{"RELAYDECK_TESTBED_MACOS_VERSION", "15.0"}}}), line);
  const RunResult older = run({"-doctor"}, {.env = {{"RELAYDECK_TESTBED_MACOS_VERSION", "14.6"}}});
  EXPECT_EQ(older.out.find("本地网络"), std::string::npos) << older.out;
}

// frpc started by hand from this directory's executable: -status and -doctor
// name it with its PID and say what to do, and neither signals it.
TEST_F(Doctor, AnFrpcStartedByHandIsNamedNeverSignalled) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  const RunResult started = sandbox.Run("/bin/sh", {"-c", "frpc/frpc -c frpc/frpc.toml >/dev/null 2>&1 & echo $!"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const long pid = std::stol(started.out);
  ASSERT_TRUE(WaitFor([&] { return frpcs() == std::vector<long>{pid}; }, 5s));
  const std::string id = std::to_string(pid);

  expectLine(run({"-status"}), "frpc 正在运行 (pid=" + id + ")，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）\n"
                               "relaydeck 不会停止或重启它：请自行结束它（kill " + id + "），再执行 relaydeck -start\n");
  const RunResult r = run({"-doctor"});
  expectHas(r, marked("!", "运行：frpc 在运行 (pid=" + id + ")，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）",
                      "relaydeck 不会停止或重启它：请自行结束它（kill " + id + "），再执行 relaydeck -start"));
  EXPECT_EQ(r.out.find("运行：frpc 未运行"), std::string::npos) << r.out;
  EXPECT_TRUE(IsAlive(pid));

  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
  EXPECT_EQ(run({"-status"}).out, "frpc 未运行（PID 文件不存在）\n");
}

// Every start keeps a private copy of what it launched; a configuration
// written while frpc runs is judged as the next start's, the running tunnel by
// the copy.
TEST_F(Doctor, EachStartKeepsWhatItLaunched) {
  const std::string record = sandbox.Frpc("frpc.started.toml");
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kConfig, 0600);
  // frps is gone under the running frpc: it holds no connection, and nothing listens where frps was.
  const RunOptions frpsGone{.env = {{"FRPC_STANDIN_STUCK", "1"}}};
  ASSERT_EQ(run({"-start"}, frpsGone).exitCode, 0);
  EXPECT_EQ(ReadFile(record), kConfig);
  EXPECT_EQ(FileMode(record), 0600u);

  std::string next = kConfig;
  next.replace(next.find("serverPort = 1"), 14, "serverPort = 2");
  WriteFile(config(), next, 0600);
  const RunResult r = run({"-doctor"});
  const std::string stale = "配置：frpc 仍在使用旧配置：" + config() + " 在 frpc 启动后修改过，下面对运行中隧道的检查依据它启动时的配置 " + record;
  expectHas(r, marked("!", stale, "执行 relaydeck -restart，让 frpc 使用新配置"));
  expectHas(r, marked("✗", "服务器：无法连接 127.0.0.1:1（connection refused）（依据 " + record + "）",
                      "确认 frps 在运行、" + config() + " 中的 serverAddr 与 serverPort 正确，且防火墙放行该端口"));
  expectHas(r, marked("!", "服务器：无法连接 127.0.0.1:2（connection refused）（依据 " + config() + "，下次启动时使用）",
                      "下次启动前修正：确认 frps 在运行、" + config() + " 中的 serverAddr 与 serverPort 正确，且防火墙放行该端口"));

  ASSERT_EQ(run({"-restart"}, frpsGone).exitCode, 0);
  EXPECT_EQ(ReadFile(record), next);
  const RunResult applied = run({"-doctor"});
  EXPECT_EQ(applied.out.find("旧配置"), std::string::npos) << applied.out;
  expectHas(applied, marked("✗", "服务器：无法连接 127.0.0.1:2（connection refused）",
                            "确认 frps 在运行、" + config() + " 中的 serverAddr 与 serverPort 正确，且防火墙放行该端口"));
  ASSERT_EQ(run({"-stop"}).exitCode, 0);

  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  WriteFile(config(), kConfig, 0600);
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0);
  EXPECT_EQ(ReadFile(record), kConfig);
  EXPECT_EQ(FileMode(record), 0600u);
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
}

// kcp and quic run over UDP: a TCP dial would say nothing, so none is made.
TEST_F(Doctor, AUDPTransportIsNotDialled) {
  SilentPort silent;
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  const std::string port = std::to_string(silent.port());
  WriteFile(config(), "serverAddr = \"127.0.0.1\"\nserverPort = " + port + "\ntransport.protocol = \"kcp\"\n", 0600);
  const RunResult r = run({"-doctor"});
  expectHas(r, marked("!", "服务器：127.0.0.1:" + port + " 经 kcp（UDP）连接，无法从这里检查它是否应答",
                      "以 frpc 自己的登录结果为准（relaydeck -logs），并确认防火墙放行该 UDP 端口"));
  EXPECT_EQ(r.out.find("无法连接"), std::string::npos) << r.out;
}

// What the configuration opens, judged from the file: nothing needs to listen.
TEST_F(Doctor, AnAdminAPIWithoutAPasswordOrBeyondLoopbackIsAWarning) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  const std::string restart = "，再执行 relaydeck -restart";
  WriteFile(config(), kConfig + "[webServer]\naddr = \"0.0.0.0\"\nport = 7400\nuser = \"admin\"\n", 0600);
  RunResult r = run({"-doctor"});
  expectHas(r, marked("!", "管理接口：没有设置密码，本机的任何程序（以及借助 DNS 重绑定的网页）都能读出含令牌的配置或修改它",
                      "在 " + config() + " 中设置 webServer.user 与 webServer.password" + restart) +
                   marked("!", "管理接口：webServer.addr 为 0.0.0.0，不只在本机回环地址上监听，网络中的其他设备也能访问它",
                          "在 " + config() + " 中把 webServer.addr 改为 \"127.0.0.1\"" + restart));

  WriteFile(config(), kConfig + "[webServer]\naddr = \"::1\"\nport = 7400\nuser = \"admin\"\npassword = \"pa55SECRET\"\n", 0600);
  r = run({"-doctor"});
  EXPECT_EQ(r.out.find("管理接口："), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("pa55SECRET"), std::string::npos);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
