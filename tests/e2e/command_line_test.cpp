// The whole system through its command line, in a fresh sandbox per test:
// install, deploy, run and supervise frpc the way a user does, one option at
// a time, with the stand-in frpc and the launchd stand-in as the outside world.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "config/template.h"
#include "e2e/e2e.h"
#include "support/http_server.h"

namespace relaydeck::testing::e2e {
namespace {

const std::string kTemplate(config::defaultTemplate);
// The stand-in's login with the template.
const std::string kTemplateUp = LoggedIn("frps.example.com:7000", "ssh");

class CommandLine : public EndToEnd {
 protected:
  std::string installed() const { return "frpc 已安装到：" + binary() + "（版本：" STANDIN_FRPC_VERSION "）\n"; }
  std::string written() const { return "配置已写入：" + config() + "\n"; }

  void installAndDeployTemplate() {
    expectLine(run({"-install"}), installed());
    expectLine(run({"-deploy-config"}), written());
  }

  RunResult launchctl(const std::vector<std::string>& args) const { return sandbox.Run(sandbox.bin() + "/launchctl", args); }
};

TEST_F(CommandLine, ProcessModeLifeCycle) {
  installAndDeployTemplate();
  EXPECT_EQ(FileMode(binary()), 0755u);
  EXPECT_EQ(ReadFile(config()), kTemplate);

  expectWarned(run({"-start"}), "frpc 已启动（模式：process）\n" + kTemplateUp, placeholderWarning());
  const long first = recordedPID();
  expectLine(run({"-status"}), "frpc 正在运行 (pid=" + std::to_string(first) + ")\n" + connectedTo("frps.example.com:7000"));
  // The reported process is our frpc, reading our configuration.
  EXPECT_EQ(relaydeck::testing::CommandLine(first), (std::vector<std::string>{binary(), "-c", config()}));
  const std::string firstStart = startLine(first, kTemplate.size(), {"ssh"});
  EXPECT_TRUE(WaitFor([&] { return WithoutStamps(log()) == firstStart; }, 5s)) << log();
  EXPECT_EQ(frpcs(), std::vector<long>{first});

  expectLine(run({"-restart"}), "frpc 已重启（模式：process）\n" + kTemplateUp);
  const long second = recordedPID();
  EXPECT_NE(second, first);
  EXPECT_FALSE(IsAlive(first));
  expectLine(run({"-status"}), "frpc 正在运行 (pid=" + std::to_string(second) + ")\n" + connectedTo("frps.example.com:7000"));
  EXPECT_EQ(relaydeck::testing::CommandLine(second), (std::vector<std::string>{binary(), "-c", config()}));
  EXPECT_EQ(frpcs(), std::vector<long>{second});
  // The log grows; nothing in it is lost across a restart.
  const std::string stopped = "frpc stand-in: received SIGTERM, exiting\n";
  EXPECT_TRUE(WaitFor([&] { return WithoutStamps(log()) == firstStart + stopped + startLine(second, kTemplate.size(), {"ssh"}); }, 5s))
      << log();

  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
  EXPECT_FALSE(IsAlive(second));
  EXPECT_TRUE(frpcs().empty());
  EXPECT_FALSE(Exists(pidFile()));
  expectLine(run({"-status"}), "frpc 未运行（PID 文件不存在）\n");
}

TEST_F(CommandLine, RemoteConfigurationKeepsThePreviousOneAsBackup) {
  const std::string www = sandbox.root() + "/www";
  const std::string firstConfig = "serverAddr = \"first.example.com\"\nserverPort = 7000\n";
  const std::string secondConfig = "serverAddr = \"second.example.com\"\nserverPort = 7001\n";
  WriteFile(www + "/frpc.toml", firstConfig);
  StaticFileServer server(www);
  const std::string url = server.URL("/frpc.toml");

  expectLine(run({"-deploy-config", "-config-source", url}), written());
  EXPECT_EQ(ReadFile(config()), firstConfig);
  EXPECT_FALSE(Exists(config() + ".bak"));

  WriteFile(www + "/frpc.toml", secondConfig);
  expectLine(run({"-deploy-config", "-config-source", url}), written());
  EXPECT_EQ(ReadFile(config()), secondConfig);
  EXPECT_EQ(ReadFile(config() + ".bak"), firstConfig);

  // frpc starts on what was downloaded.
  expectLine(run({"-install"}), installed());
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("second.example.com:7001"));
  const long pid = recordedPID();
  EXPECT_TRUE(WaitFor([&] { return WithoutStamps(log()) == startLine(pid, secondConfig.size()); }, 5s)) << log();
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

TEST_F(CommandLine, ServiceModeLifeCycle) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  installAndDeployTemplate();

  // launchd starts frpc from the property list at once.
  expectLine(run({"-enable-service"}), ServiceEnabled(kTemplateUp));
  EXPECT_TRUE(Exists(plist()));
  const long first = waitForOneFrpc();
  ASSERT_NE(first, 0);
  EXPECT_EQ(relaydeck::testing::CommandLine(first), (std::vector<std::string>{binary(), "-c", config()}));
  auto listsPID = [&](long pid) {
    const RunResult listed = launchctl({"list", "com.frpc.client"});
    return listed.exitCode == 0 && listed.out.find("\t\"PID\" = " + std::to_string(pid) + ";\n") != std::string::npos;
  };
  EXPECT_TRUE(listsPID(first)) << launchctl({"list", "com.frpc.client"}).out;
  const RunResult status = run({"-status"});
  EXPECT_EQ(status.err, "");
  EXPECT_TRUE(status.out.starts_with("frpc 正在运行 (pid=" + std::to_string(first) + ")\n\tstate = running\n")) << status.out;
  EXPECT_NE(status.out.find("\n\tpid = " + std::to_string(first) + "\n"), std::string::npos) << status.out;
  EXPECT_FALSE(Exists(pidFile()));

  // Killed by hand: KeepAlive brings it back once the throttle allows.
  ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);
  const long second = waitForOneFrpc(first);
  ASSERT_NE(second, 0) << "KeepAlive did not restart frpc";
  EXPECT_TRUE(listsPID(second)) << launchctl({"list", "com.frpc.client"}).out;

  // A stop holds past the throttle: launchd does not bring it back.
  expectLine(run({"-stop"}), "frpc 已停止（模式：service）\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  // Only a job launchd keeps is brought back: the stop has it forgotten.
  EXPECT_TRUE(WaitFor([&] { return launchctl({"list", "com.frpc.client"}).exitCode == 113; }, 5s));
  EXPECT_TRUE(frpcs().empty()) << "frpc came back after -stop";
  expectLine(run({"-status"}), "frpc 未运行（自启服务未加载）\n");
  EXPECT_TRUE(Exists(plist())) << "a stop keeps the agent installed";

  // Over SSH, with nobody logged in at the Mac, the start says what the
  // agent waits for instead of trying the load and quoting launchctl.
  const RunResult overSSH = run({"-start"}, {.env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", "1"}}});
  EXPECT_EQ(overSSH.exitCode, 1);
  EXPECT_EQ(overSSH.out, "");
  EXPECT_EQ(overSSH.err, "启动失败：自启服务已安装，会在该用户登录这台 Mac 时由 launchd 加载；当前用户没有在这台 Mac 上登录（launchd "
                         "中没有它的图形登录会话 gui/" + std::to_string(getuid()) +
                             "），现在无法启动它，也不会改用后台 frpc（登录后会与自启服务的 frpc 重复）：在这台 Mac "
                             "上以该用户登录（屏幕共享登录也可以）；要让这台 Mac 重启后自己连上隧道，请在 系统设置 › 用户与群组 "
                             "中开启自动登录\n" + placeholderWarning());
  EXPECT_TRUE(frpcs().empty());

  expectWarned(run({"-start"}), "frpc 已启动（模式：service）\n" + kTemplateUp, placeholderWarning());
  const long third = waitForOneFrpc();
  ASSERT_NE(third, 0);
  EXPECT_TRUE(listsPID(third)) << launchctl({"list", "com.frpc.client"}).out;

  expectLine(run({"-disable-service"}), "自启服务已卸载（类型：launchd），frpc 已停止\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  EXPECT_FALSE(Exists(plist()));
  EXPECT_EQ(launchctl({"list", "com.frpc.client"}).exitCode, 113);

  // Back to process mode.
  expectLine(run({"-status"}), "frpc 未运行（PID 文件不存在）\n");
  expectWarned(run({"-start"}), "frpc 已启动（模式：process）\n" + kTemplateUp, placeholderWarning());
  EXPECT_EQ(frpcs(), std::vector<long>{recordedPID()});
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

// What frpc accepts and the tunnel does not survive is a warning after each
// verdict frpc gave; the exit statuses are those of the operation.
TEST_F(CommandLine, WhatTheTunnelDoesNotSurviveIsWarnedOfAfterFrpcsVerdict) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  expectLine(run({"-install"}), installed());
  std::string text = kTemplate;
  text.erase(text.find("localPort = 22\n"), std::string("localPort = 22\n").size());
  WriteFile(sandbox.work() + "/no-local.toml", text);
  const std::string warning =
      "警告：第 8 行：tcp 代理 ssh 既没有 localPort 也没有 plugin：frpc 接受，但隧道接不到本地服务；请写上 localPort\n";
  expectWarned(run({"-deploy-config", "-config-source", "no-local.toml"}), written(), warning);
  expectWarned(run({"-verify"}), "frpc 校验通过：frpc: the configuration file " + config() + " syntax is ok\n", warning);
  expectWarned(run({"-start"}), "frpc 已启动（模式：process）\n" + kTemplateUp, placeholderWarning() + warning);
  expectWarned(run({"-restart"}), "frpc 已重启（模式：process）\n" + kTemplateUp, warning);
  expectWarned(run({"-enable-service"}), ServiceEnabled(kTemplateUp), warning);
  expectLine(run({"-disable-service"}), "自启服务已卸载（类型：launchd），frpc 已停止\n");
}

TEST_F(CommandLine, StartBeforeInstallOrDeployIsRefused) {
  expectLine(run({"-start"}), "", "启动失败：未找到 frpc 可执行文件，请先执行 -update-binary\n");
  expectLine(run({"-install"}), installed());
  expectLine(run({"-start"}), "", "启动失败：未找到配置文件，请先执行 -deploy-config\n");
  EXPECT_TRUE(frpcs().empty());
  EXPECT_FALSE(Exists(pidFile()));
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.log")));
  expectLine(run({"-status"}), "frpc 未运行（PID 文件不存在）\n");
}

TEST_F(CommandLine, DeployFromADeadURLLeavesTheConfigurationAlone) {
  installAndDeployTemplate();
  const int port = FreePort();  // nothing listens there
  RunResult r = run({"-deploy-config", "-config-source", "http://127.0.0.1:" + std::to_string(port) + "/frpc.toml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("部署配置失败：下载远程配置失败: ")) << r.err;
  // One line, and the one that says where no proxy came from.
  const std::string hint =
      "提示：本次下载不使用 macOS 的系统代理设置；如需经代理下载，请设置环境变量 https_proxy 或 http_proxy 后重试。\n";
  EXPECT_EQ(r.err.find('\n') + 1, r.err.size() - hint.size()) << r.err;
  EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
  EXPECT_EQ(ReadFile(config()), kTemplate);
  EXPECT_FALSE(Exists(config() + ".bak"));
}

// After a reboot the PID file outlives its frpc, and the id may since belong
// to anything.
TEST_F(CommandLine, StalePIDFileAfterReboot) {
  installAndDeployTemplate();
  expectWarned(run({"-start"}), "frpc 已启动（模式：process）\n" + kTemplateUp, placeholderWarning());
  const long lost = recordedPID();
  ASSERT_EQ(kill(static_cast<pid_t>(lost), SIGKILL), 0);  // the machine went down under it
  ASSERT_TRUE(WaitFor([&] { return !Exists(ProcFile(lost, "stat")); }, 5s));

  expectLine(run({"-status"}), "检测到遗留 PID 文件，已清理。frpc 未运行。\n");
  EXPECT_FALSE(Exists(pidFile()));
  expectLine(run({"-status"}), "frpc 未运行（PID 文件不存在）\n");

  // The recorded id now names an unrelated live process: never signalled.
  UnrelatedProcess unrelated;
  const std::string stale = std::to_string(unrelated.pid) + "\n";
  WriteFile(pidFile(), stale);
  expectLine(run({"-status"}), "检测到遗留 PID 文件，已清理。frpc 未运行。\n");
  EXPECT_FALSE(Exists(pidFile()));

  WriteFile(pidFile(), stale);
  expectWarned(run({"-start"}), "frpc 已启动（模式：process）\n" + kTemplateUp, placeholderWarning());
  const long started = recordedPID();
  EXPECT_NE(started, unrelated.pid);
  EXPECT_EQ(frpcs(), std::vector<long>{started});
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
  EXPECT_TRUE(IsAlive(unrelated.pid)) << "the unrelated process was signalled";
}

}  // namespace
}  // namespace relaydeck::testing::e2e
