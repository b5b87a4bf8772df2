// Other frpcs of this user: where their configuration is, from their
// arguments as frpc reads them, and which proxies of theirs log in to our frps.
#include "runner/other_frpcs.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "util/environment.h"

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

// The listing as it was taken: this directory's own frpc, even one gone
// before it is looked at again (a short-lived frpc verify) or one whose
// files were deleted under it, is no other frpc; one of another directory is.
TEST(OtherFrpcsIn, TellsThisDirectorysFrpcByTheFileListed) {
  testing::Sandbox sandbox;
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  testing::WriteFile(env.BinaryPath, testing::ReadFile(testing::StandinFrpcPath()), 0755);
  const char* machine = std::getenv("TESTBED_SANDBOX");
  const std::string scope = machine == nullptr ? "" : machine;
  // A process that has come and gone: nothing can be asked of it any more.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::vector<util::ProcessInfo> listed = {
      {gone, env.BinaryPath, {"frpc", "verify", "-c", env.ConfigPath}, sandbox.work(), scope},
      {gone, env.BinaryPath + " (deleted)", {env.BinaryPath, "-c", env.ConfigPath}, sandbox.work(), scope},
      {gone, "/elsewhere/frpc", {"frpc", "-c", "/elsewhere/frpc.toml"}, "/elsewhere", scope},
  };
  const std::vector<OtherFrpc> others = OtherFrpcsIn(listed, env, std::nullopt);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].configFile, "/elsewhere/frpc.toml");

  // Arguments that could not be read (an exiting process): its configuration
  // is unknown, never frpc's default ./frpc.ini in its directory.
  testing::WriteFile(sandbox.root() + "/elsewhere/frpc.ini", "serverAddr = \"127.0.0.1\"\n");
  const std::vector<OtherFrpc> unread =
      OtherFrpcsIn({{gone, "/elsewhere/frpc", {}, sandbox.root() + "/elsewhere", scope}}, env, std::nullopt);
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].configPath, "");
  EXPECT_EQ(unread[0].configFile, "");
  ASSERT_TRUE(unread[0].settings);
  ASSERT_FALSE(*unread[0].settings);
  EXPECT_EQ(unread[0].settings->error().message(), "读不到它的命令行参数（进程可能正在退出），不知道它用的是哪个配置");
  EXPECT_FALSE(unread[0].compared);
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
