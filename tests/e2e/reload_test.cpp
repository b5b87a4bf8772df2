// -reload and the menu's ways to it, with the stand-in frpc (which serves no
// admin API): what is refused before frpc is asked, frpc's own words when its
// admin API does not answer, and the menu's offer after a deployment.
#include <gtest/gtest.h>

#include <string>

#include "e2e/e2e.h"
#include "menu/menu_screens.h"
#include "support/ports.h"
#include "support/pty.h"

namespace relaydeck::testing::e2e {
namespace {

using screens::kPause;

const std::string kServer = "127.0.0.1:7000";
const std::string kTunnel =
    "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n\n[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\n"
    "remotePort = 6000\n";
const std::string kNotRunning = "重新加载失败：frpc 未运行；执行 relaydeck -start 启动 frpc（启动时即使用当前配置）\n";

class Reload : public EndToEnd {
 protected:
  // From a pause, back to the main screen with frpc running, and out of the program.
  static void leaveMenu(Pty& pty) {
    pty.Send("\n");
    ASSERT_TRUE(pty.ExpectNext(screens::Main(screens::kGreenRunning, screens::kNotEnabled)));
    pty.Send("5\n");
    ASSERT_TRUE(pty.ExpectNext("已退出。\n"));
    EXPECT_EQ(pty.WaitExit(), 0);
  }

  // The menu's deployment of file over the deployed configuration, up to what follows the overwrite.
  void deployThroughMenu(Pty& pty, const std::string& file) const {
    pty.Send("2\n");
    ASSERT_TRUE(pty.ExpectNext(screens::Source()));
    pty.Send("1\n");
    ASSERT_TRUE(pty.ExpectNext(screens::kURLPrompt));
    pty.Send(file + "\n");
    ASSERT_TRUE(pty.ExpectNext("检测到已存在配置文件 " + config() + "，是否覆盖？(y/N): "));
    pty.Send("y\n");
  }

  std::string noAdminApi() const {
    return "重新加载失败：配置未开启 frpc 的管理接口。在 " + config() +
           " 中设置 webServer.addr = \"127.0.0.1\"、webServer.port = 7400、webServer.user 与 webServer.password，"
           "执行一次 relaydeck -restart 后即可重新加载；或者直接执行 relaydeck -restart 应用配置（会中断经隧道的连接）\n";
  }
};

TEST_F(Reload, RefusedUntilFrpcRunsWithAnAdminAPIThenFrpcsOwnWords) {
  RunResult r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kNotRunning);
  // Last in the order of actions.
  EXPECT_EQ(run({"-reload", "-doctor"}).out.rfind("✓ 平台：darwin/arm64\n", 0), 0u);

  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kTunnel, 0600);
  ASSERT_EQ(run({"-start"}).exitCode, 0);
  r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, noAdminApi());

  // An admin API added is a change only a restart applies.
  const int admin = FreePort();
  const std::string api = "127.0.0.1:" + std::to_string(admin);
  const std::string withApi = kTunnel + "[webServer]\nport = " + std::to_string(admin) + "\n";
  WriteFile(config(), withApi, 0600);
  r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "重新加载失败：frpc 启动后修改了重新加载不会应用的设置：webServer.port；"
                   "执行 relaydeck -restart 应用（会中断经隧道的连接）\n");

  // One nothing answers at: frpc's words, escaped; the same frpc runs on.
  ASSERT_EQ(run({"-restart"}).exitCode, 0);
  const long pid = recordedPID();
  WriteFile(config(), withApi + "\n[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = 80\nremotePort = 6080\n", 0600);
  r = run({"-reload"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "重新加载失败：Get \"http://" + api + "/api/reload\": dial tcp " + api + ": connect: connection refused\n");
  EXPECT_EQ(recordedPID(), pid);
  EXPECT_TRUE(IsAlive(static_cast<pid_t>(pid)));

  // The menu offers the reload after a deployment, as the admin API is there.
  WriteFile(sandbox.work() + "/next.toml",
            withApi + "\n[[proxies]]\nname = \"db\"\ntype = \"tcp\"\nlocalPort = 5432\nremotePort = 6432\n", 0600);
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(screens::Main(screens::kGreenRunning, screens::kNotEnabled)));
  deployThroughMenu(*pty, "next.toml");
  ASSERT_TRUE(pty->ExpectNext("配置已写入：" + config() +
                              "\nfrpc 正在运行，仍在使用之前的配置；执行 relaydeck -reload 重新加载代理（不中断连接），"
                              "或执行 relaydeck -restart 重启后新配置才会生效\n"
                              "是否现在重新加载配置（frpc 不重启，不中断现有连接）？(y/N): "));
  pty->Send("y\n");
  ASSERT_TRUE(pty->ExpectNext(r.err + kPause));
  leaveMenu(*pty);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

// The runtime items reload; a deployment while frpc runs offers to apply it.
TEST_F(Reload, TheMenuReloadsAndOffersToApplyADeployment) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(config(), kTunnel, 0600);
  ASSERT_EQ(run({"-start"}).exitCode, 0);
  const long pid = recordedPID();
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(screens::Main(screens::kGreenRunning, screens::kNotEnabled)));

  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kGreenRunning)));
  pty->Send("7\n");
  ASSERT_TRUE(pty->ExpectNext(noAdminApi() + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kGreenRunning)));
  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Main(screens::kGreenRunning, screens::kNotEnabled)));

  // Without the admin API, the offer is a restart; declined, nothing changes.
  WriteFile(sandbox.work() + "/next.toml", kTunnel + "\n[[proxies]]\nname = \"web\"\ntype = \"tcp\"\nlocalPort = 80\nremotePort = 6080\n");
  const std::string deployed = "配置已写入：" + config() + "\nfrpc 正在运行，仍在使用之前的配置；执行 relaydeck -restart 后新配置才会生效\n";
  const std::string question = "是否现在重启 frpc 使新配置生效（会中断经隧道的连接）？(y/N): ";
  deployThroughMenu(*pty, "next.toml");
  ASSERT_TRUE(pty->ExpectNext(deployed + question));
  pty->Send("n\n");
  ASSERT_TRUE(pty->ExpectNext("新配置尚未生效，可稍后在“启动管理”中重新加载或重启 frpc。\n" + kPause));
  EXPECT_EQ(recordedPID(), pid);
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Main(screens::kGreenRunning, screens::kNotEnabled)));

  // The same text again: frpc still runs the previous one, so the offer stands.
  deployThroughMenu(*pty, "next.toml");
  ASSERT_TRUE(pty->ExpectNext("配置未变化，未重新写入（备份保持不变）：" + config() + "\n" + question));
  pty->Send("y\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 已重启（模式：process）\n" + LoggedIn(kServer, "ssh、web") + kPause));
  EXPECT_NE(recordedPID(), pid);
  leaveMenu(*pty);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
