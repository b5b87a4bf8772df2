// The whole life cycle through the interactive menu on a real pseudo-terminal:
// keys in, screens out, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/template.h"
#include "e2e/e2e.h"
#include "menu/menu_screens.h"
#include "support/http_server.h"
#include "support/pty.h"

namespace relaydeck::testing::e2e {
namespace {

using screens::kGreenEnabled;
using screens::kGreenRunning;
using screens::kPause;
using screens::kYellowUnknown;

class Menu : public EndToEnd {};

TEST_F(Menu, LifeCycleThroughKeys) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));

  // 1: install.
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 已安装到：" + binary() + "（版本：" STANDIN_FRPC_VERSION "）\n" + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));

  // 2, 2: deploy the built-in template.
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext("将使用内置本地模板。\n配置已写入：" + config() + "\n" + kPause));
  EXPECT_EQ(ReadFile(config()), std::string(config::defaultTemplate));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));

  // 3, 1: start; the runtime heading and then the main header turn green.
  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext(placeholderWarning() + "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.com:7000", "ssh") + kPause));
  const long processFrpc = recordedPID();
  EXPECT_EQ(CommandLine(processFrpc), (std::vector<std::string>{binary(), "-c", config()}));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(kGreenRunning)));
  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Main(kGreenRunning, screens::kNotEnabled)));

  // 4, 1: enable autostart; launchd's frpc takes over from the process-mode one.
  pty->Send("4\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(screens::kNotEnabled)));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext("自启服务已安装（类型：launchd）\n" + LoggedIn("frps.example.com:7000", "ssh") + "macOS 将通知“已添加后台项目”。请保持 系统设置 › 通用 › 登录项 中 frpc 的开关为打开状态，关闭后 frpc 将不会在登录时启动。\n当前状态：" + kGreenEnabled + "\n" + kPause));
  EXPECT_TRUE(Exists(plist()));
  EXPECT_FALSE(Exists(pidFile()));
  const std::vector<long> running = frpcs();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_NE(running[0], processFrpc);
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(kGreenEnabled)));
  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Main(kGreenRunning, kGreenEnabled)));

  // 3, 2: stop; no frpc is left, and the header says so.
  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(kGreenRunning)));
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 已停止（模式：service）\n" + kPause));
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Runtime(screens::kNotRunning)));
  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Main(screens::kNotRunning, kGreenEnabled)));

  // 4, 2: disable it; the header is back to where it began.
  pty->Send("4\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(kGreenEnabled)));
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext("自启服务已卸载（类型：launchd）\n当前状态：" + screens::kNotEnabled + "\n" + kPause));
  EXPECT_FALSE(Exists(plist()));
  EXPECT_TRUE(frpcs().empty());
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Autostart(screens::kNotEnabled)));
  pty->Send("0\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));

  // 5: leave.
  pty->Send("5\n");
  ASSERT_TRUE(pty->ExpectNext("已退出。\n"));
  EXPECT_EQ(pty->WaitExit(), 0);
  EXPECT_EQ(pty->Pending(), "");
}

// Ctrl-C while a remote configuration is being fetched gives up the download,
// not the program: the failure is shown, the menu answers the next key, and
// nothing is written.
TEST_F(Menu, CtrlCGivesUpADownloadAndTheMenuGoesOn) {
  TestHttpServer server;
  const std::string url = server.URL("/stall");
  auto pty = SpawnRelaydeck(sandbox);
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext(screens::kURLPrompt));
  pty->Send(url + "\n");
  ASSERT_EQ(server.ReadLine(15s), "STALLING /stall");

  pty->Send("\x03");  // the terminal's interrupt character
  ASSERT_TRUE(pty->ExpectNext("部署配置失败：下载远程配置失败: GET " + url + ": interrupted\n" + kPause));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::FreshMain()));
  pty->Send("5\n");
  ASSERT_TRUE(pty->ExpectNext("已退出。\n"));
  EXPECT_EQ(pty->WaitExit(), 0);
  EXPECT_FALSE(Exists(sandbox.Frpc()));
}

}  // namespace
}  // namespace relaydeck::testing::e2e
