// Other frpcs of this user: where their configuration is, from their
// arguments as frpc reads them, and which proxies of theirs log in to our frps.
#include "runner/other_frpcs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relaydeck::runner {
namespace {

TEST(ConfigArgument, AsFrpcTakesIt) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(ConfigArgument(Args{"frpc", "-c", "/etc/frp/frpc.toml"}), "/etc/frp/frpc.toml");
  EXPECT_EQ(ConfigArgument(Args{"/opt/homebrew/opt/frpc/bin/frpc", "-c=/opt/homebrew/etc/frp/frpc.toml"}),
            "/opt/homebrew/etc/frp/frpc.toml");
  EXPECT_EQ(ConfigArgument(Args{"frpc", "--config", "a b.toml"}), "a b.toml");
  EXPECT_EQ(ConfigArgument(Args{"frpc", "--config=c.toml"}), "c.toml");
  EXPECT_EQ(ConfigArgument(Args{"frpc", "verify", "-c", "v.toml"}), "v.toml");
  // No -c: frpc reads ./frpc.ini; a -c at the end names nothing.
  EXPECT_EQ(ConfigArgument(Args{"frpc"}), "./frpc.ini");
  EXPECT_EQ(ConfigArgument(Args{"frpc", "-c"}), "./frpc.ini");
  EXPECT_EQ(ConfigArgument(Args{"-c", "x"}), "./frpc.ini") << "argv[0] is the program";
}

frpc::Settings settings(const std::string& host, int port, const std::vector<std::string>& names) {
  frpc::Settings s;
  s.serverAddr = host;
  s.serverPort = port;
  for (const std::string& name : names) s.proxies.push_back({.name = name});
  return s;
}

TEST(CommonProxies, SameServerAndName) {
  const frpc::Settings ours = settings("frps.example.com", 7000, {"ssh", "web"});
  EXPECT_EQ(CommonProxies(ours, settings("FRPS.example.com", 7000, {"web", "db"})), std::vector<std::string>{"web"});
  EXPECT_EQ(CommonProxies(ours, settings("frps.example.com", 7001, {"web"})), std::vector<std::string>{});
  EXPECT_EQ(CommonProxies(ours, settings("other.example.com", 7000, {"ssh"})), std::vector<std::string>{});
  EXPECT_EQ(CommonProxies(ours, settings("frps.example.com", 7000, {"SSH"})), std::vector<std::string>{});
}

TEST(DescribeOtherFrpc, EscapesWhatItsArgumentsSay) {
  OtherFrpc other;
  other.pid = 4242;
  other.executable = "/opt/homebrew/bin/frpc";
  other.configFile = "/tmp/evil\x1b[2J.toml";
  EXPECT_EQ(DescribeOtherFrpc(other), "pid=4242（/opt/homebrew/bin/frpc，配置 /tmp/evil\\x1b[2J.toml）");
  other.executable.clear();
  EXPECT_EQ(DescribeOtherFrpc(other), "pid=4242（程序未知，配置 /tmp/evil\\x1b[2J.toml）");
  // Arguments that could not be read name no configuration, not frpc's default.
  other.configPath.clear();
  other.configFile.clear();
  EXPECT_EQ(DescribeOtherFrpc(other), "pid=4242（程序未知，配置未知）");
}

}  // namespace
}  // namespace relaydeck::runner
