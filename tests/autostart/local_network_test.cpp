// macOS 15's Local Network privacy: which addresses it covers, told from the
// text alone (no test dials any of them), and the warning that enabling the
// agent gives on such a Mac.
#include <gtest/gtest.h>

#include <string>

#include "autostart/local_network.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

TEST(LocalNetwork, PrivateLinkLocalAndMulticastDNSNamesAreLocal) {
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"10.0.0.1", true},          {"10.255.255.255", true},    {"9.255.255.255", false},
      {"172.16.0.1", true},        {"172.31.255.255", true},    {"172.15.255.255", false},
      {"172.32.0.1", false},       {"192.168.1.10", true},      {"192.169.0.1", false},
      {"169.254.1.1", true},       {"169.253.1.1", false},      {"127.0.0.1", false},
      {"100.64.0.1", false},       {"8.8.8.8", false},          {"0.0.0.0", false},
      {"fc00::1", true},           {"fdab:cdef::1", true},      {"fe80::1", true},
      {"[fe80::1%en0]", true},     {"febf::1", true},           {"fec0::1", false},
      {"::1", false},              {"2001:db8::1", false},      {"::ffff:192.168.0.2", true},
      {"::ffff:8.8.8.8", false},   {"nas.local", true},         {"NAS.LOCAL.", true},
      {"printer.lan.local", true}, {".local", false},           {"local", false},
      {"example.com", false},      {"mylocal", false},          {"frps.localhost", false},
      {"", false},                 {"10.0.0.1.example", false}, {" 192.168.0.1 ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::OnLocalNetwork(c.host), c.local) << c.host;
}

TEST(LocalNetwork, TargetsNameTheSettingAndTheProxy) {
  frpc::Settings settings;
  settings.serverAddr = "192.168.0.2";
  settings.proxies = {{.name = "ssh", .localIP = "127.0.0.1"},
                      {.name = "nas", .localIP = "nas.local"},
                      {.name = "cam\x1b", .localIP = "fe80::2"}};
  EXPECT_EQ(autostart::LocalNetworkTargets(settings),
            (std::vector<std::string>{"serverAddr 192.168.0.2", "代理 nas 的 localIP nas.local",
                                      "代理 cam\\x1b 的 localIP fe80::2"}));
  settings.serverAddr = "frps.example.com";
  settings.proxies.clear();
  EXPECT_TRUE(autostart::LocalNetworkTargets(settings).empty());
}

// Only macOS 15 and later ask; the stand-in frpc dials nothing.
TEST(LocalNetwork, EnablingWarnsOnMacOS15AndLaterOnly) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.Relaydeck({"-install"}).exitCode, 0);
  WriteFile(sandbox.work() + "/frpc/frpc.toml",
            "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n\n[[proxies]]\nname = \"nas\"\ntype = \"tcp\"\n"
            "localIP = \"192.168.1.10\"\nlocalPort = 445\nremotePort = 6445\n",
            0600);
  const std::string warning =
      "警告：代理 nas 的 localIP 192.168.1.10 位于本地网络。macOS 15 起，launchd 启动的 frpc "
      "连接本地网络需经用户允许（本地网络权限），未允许时连接失败（No route to host），而在终端中运行的 frpc 与 -doctor "
      "的检查不受此限；请在 系统设置 › 隐私与安全性 › 本地网络 中允许 frpc。每次 -update-binary 后 macOS "
      "可能再次询问。\n";
  for (const auto& [version, err] : {std::pair<std::string, std::string>{"15.1", warning}, {"14.7", ""}, {"26.0", warning}}) {
    RunResult r = sandbox.Relaydeck({"-enable-service"}, {.env = {{"RELAYDECK_TESTBED_MACOS_VERSION", version}}});
    EXPECT_EQ(r.exitCode, 0) << version;
    EXPECT_EQ(r.out, ServiceEnabled(LoggedIn("127.0.0.1:7000", "nas"))) << version;
    EXPECT_EQ(r.err, err) << version;
  }
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).exitCode, 0);
}

}  // namespace
}  // namespace relaydeck::testing
