// macOS 15's Local Network privacy: which addresses it may cover, told from
// the text or from what a stand-in resolver makes of a name (no test resolves
// or dials any of them), the warning that enabling the agent gives on such a
// Mac, and frpc's "no route to host" named as its likely work.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "autostart/local_network.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

const std::string kAdvice =
    "在 系统设置 › 隐私与安全性 › 本地网络 中允许 frpc（每次 -update-binary 后 macOS 可能再次询问）；列表中没有 frpc 时，"
    "可执行 relaydeck -disable-service，再在“终端”App 中执行 relaydeck -start 并保持“终端”打开";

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

// A name counts by any address it resolves to; a literal, a ".local" name and
// "localhost" never ask the resolver.
TEST(LocalNetwork, ANameCountsByWhatItResolvesTo) {
  std::vector<std::string> asked;
  const autostart::Resolver resolve = [&](const std::string& name) {
    asked.push_back(name);
    if (name == "nas.example") return std::vector<std::string>{"2001:db8::7", "192.168.1.20"};
    if (name == "cam.example") return std::vector<std::string>{"fe80::2%en0"};
    if (name == "frps.example") return std::vector<std::string>{"203.0.113.5", "::1"};
    return std::vector<std::string>{};
  };
  const struct {
    const char* host;
    bool local;
  } cases[] = {
      {"nas.example", true}, {"cam.example", true}, {"frps.example", false}, {"unknown.example", false},
      {"10.0.0.1", true},    {"nas.local", true},   {"localhost", false},    {"127.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart::OnLocalNetwork(c.host, resolve), c.local) << c.host;
  EXPECT_EQ(asked, (std::vector<std::string>{"nas.example", "cam.example", "frps.example", "unknown.example"}));

  frpc::Settings settings;
  settings.serverAddr = "nas.example";
  settings.proxies = {{.name = "web", .localIP = "frps.example"}, {.name = "cam", .localIP = "cam.example"}};
  EXPECT_EQ(autostart::LocalNetworkTargets(settings, resolve),
            (std::vector<std::string>{"serverAddr nas.example（解析为 192.168.1.20）",
                                      "代理 cam 的 localIP cam.example（解析为 fe80::2%en0）"}));
}

// frpc's words as Go writes a dial that found no route, on its login, as its
// last words and for a local service.
TEST(LocalNetwork, NoRouteToALocalAddressIsTheSymptom) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"dial tcp 192.168.1.2:7000: connect: no route to host", "192.168.1.2"},
      {"login to the server failed: dial tcp 10.1.2.3:7000: connect: no route to host. With loginFailExit enabled, "
       "no additional retries will be attempted",
       "10.1.2.3"},
      {"connect to local service [172.16.0.9:445] error: dial tcp 172.16.0.9:445: connect: no route to host", "172.16.0.9"},
      {"dial tcp [fe80::1%en0]:7000: connect: no route to host", "fe80::1%en0"},
      {"dial udp 192.168.1.2:7000: connect: no route to host", "192.168.1.2"},
      {"dial tcp 192.168.1.2:7000: connect: host is down", "192.168.1.2"},
      // kcp's and quic's writes over UDP name the server after the arrow.
      {"write udp [::]:50123->192.168.1.2:7000: sendto: no route to host", "192.168.1.2"},
      {"write udp 0.0.0.0:50123->[fd00::7]:7000: sendmsg: host is down", "fd00::7"},
      {"write udp [::]:50123->203.0.113.5:7000: sendto: no route to host", std::nullopt},
      {"dial tcp 203.0.113.5:7000: connect: no route to host", std::nullopt},
      {"dial tcp 192.168.1.2:7000: connect: connection refused", std::nullopt},
      {"dial tcp 192.168.1.2:7000: i/o timeout", std::nullopt},
      {"no route to host", std::nullopt},
      {"dial tcp nas.local:7000: connect: no route to host", std::nullopt},
  };
  for (const auto& [words, address] : cases) EXPECT_EQ(autostart::NoRouteToLocalNetwork(words), address) << words;
  EXPECT_EQ(autostart::UnreachableSymptom("dial tcp 10.0.0.2:7000: connect: host is down"), "host is down");
  EXPECT_EQ(autostart::UnreachableSymptom("dial tcp 10.0.0.2:7000: connect: no route to host"), "no route to host");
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
      "警告：代理 nas 的 localIP 192.168.1.10 可能位于本地网络。macOS 15 起，自启服务中的 frpc "
      "连接本地网络需经用户允许（本地网络权限），未允许时连接失败（no route to host）：" + kAdvice + "。\n";
  for (const auto& [version, err] : {std::pair<std::string, std::string>{"15.1", warning}, {"14.7", ""}, {"26.0", warning}}) {
    RunResult r = sandbox.Relaydeck({"-enable-service"}, {.env = {{"RELAYDECK_TESTBED_MACOS_VERSION", version}}});
    EXPECT_EQ(r.exitCode, 0) << version;
    EXPECT_EQ(r.out, ServiceEnabled(LoggedIn("127.0.0.1:7000", "nas"))) << version;
    EXPECT_EQ(r.err, err) << version;
  }
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).exitCode, 0);
}

// A start whose frpc found no route to its server on the local network, on
// macOS 15 and later only, names the route and the firewall first for a
// background frpc (one run from Terminal or over SSH is exempt), and Local
// Network privacy for the agent's. The stand-in dials nothing.
TEST(LocalNetwork, AStartThatFoundNoRouteToTheLocalNetworkNamesThePermission) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.Relaydeck({"-install"}).exitCode, 0);
  WriteFile(sandbox.work() + "/frpc/frpc.toml", "serverAddr = \"192.168.1.2\"\nserverPort = 7000\nloginFailExit = false\n", 0600);
  const std::string verdict =
      "无法连接服务器 192.168.1.2:7000：dial tcp 192.168.1.2:7000: connect: no route to host\n"
      "frpc 仍在运行，会继续重试登录（loginFailExit = false）；隧道尚未建立\n";
  const std::string route =
      "frpc 连接 192.168.1.2 时报 no route to host：先检查这台 Mac 到 192.168.1.2 的路由和防火墙（如 ping 192.168.1.2）；"
      "从“终端”或 SSH 启动的程序不受 macOS 本地网络权限限制，只有从其他终端 App 启动的后台 frpc 才可能被它拦下，可改在“终端”中执行 "
      "relaydeck -restart\n";
  for (const auto& [version, hint] : {std::pair<std::string, std::string>{"15.0", route}, {"14.7", ""}, {"26.1", route}}) {
    const RunOptions mac{.env = {{"RELAYDECK_TESTBED_MACOS_VERSION", version}, {"FRPC_STANDIN_LOGIN", "noroute"}}};
    RunResult r = sandbox.Relaydeck({"-start"}, mac);
    EXPECT_EQ(r.exitCode, 1) << version;
    EXPECT_EQ(r.out, "frpc 已启动（模式：process）\n") << version;
    EXPECT_EQ(r.err, verdict + hint) << version;
    EXPECT_EQ(sandbox.Relaydeck({"-stop"}, mac).exitCode, 0) << version;
  }
  const RunOptions agent{.env = {{"RELAYDECK_TESTBED_MACOS_VERSION", "15.0"}, {"FRPC_STANDIN_LOGIN", "noroute"}}};
  RunResult enabled = sandbox.Relaydeck({"-enable-service"}, agent);
  EXPECT_EQ(enabled.exitCode, 1);
  EXPECT_NE(enabled.err.find(verdict + "frpc 连接 192.168.1.2 时报 no route to host，很可能是 macOS 的本地网络权限未允许 frpc：" +
                             kAdvice + "\n"),
            std::string::npos)
      << enabled.err;
  EXPECT_EQ(sandbox.Relaydeck({"-disable-service"}, agent).exitCode, 0);
}

}  // namespace
}  // namespace relaydeck::testing
