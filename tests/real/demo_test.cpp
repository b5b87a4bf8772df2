// scripts/demo with the real frpc: a newcomer follows its first lines at a
// terminal and sends bytes through the tunnel it brings up; when the demo
// ends, frps, the echo service and frpc end with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "e2e/e2e.h"
#include "support/frp.h"
#include "support/pty.h"

namespace relaydeck::testing::e2e {
namespace {

class RealDemo : public EndToEnd {};

TEST_F(RealDemo, TheTunnelItOffersCarriesBytesAndEndsWithIt) {
  std::map<std::string, std::string> env = sandbox.Environment();
  env["RELAYDECK_DEMO_SKIP_BUILD"] = "1";
  env["RELAYDECK_BUILD_DIR"] = std::filesystem::path(RealProgramPath()).parent_path().string();
  env["RELAYDECK_DEMO_FRP_DIR"] = std::filesystem::path(RealFrpsPath()).parent_path().string();
  Pty pty(TestSourceDir() + "/../scripts/demo", {}, {.env = env, .cwd = sandbox.work()});

  // The first lines: the sandbox, the tunnel's parts, what to type.
  ASSERT_TRUE(pty.Expect("relaydeck demo sandbox: "));
  ASSERT_TRUE(pty.Expect(" (working directory work/, HOME home/; removed when the demo ends)\n"));
  const std::string dir = pty.Output().substr(24, pty.Output().find(" (working") - 24);
  ASSERT_TRUE(pty.ExpectNext("real tunnel: frps on 127.0.0.1:"));
  ASSERT_TRUE(pty.Expect(", the configuration in work/demo-frpc.toml\n"));
  ASSERT_TRUE(pty.ExpectNext("try: 1 to install, 2 then 1 and demo-frpc.toml to deploy it, 3 then 1 to start; then, "
                             "in another terminal, nc 127.0.0.1 "));
  ASSERT_TRUE(pty.Expect(": what you type comes back through the tunnel\n"));
  const std::string output = pty.Output();
  const auto portAt = output.rfind("nc 127.0.0.1 ") + 13;
  const int remote = std::stoi(output.substr(portAt));

  // Exactly as the lines say.
  for (const char* keys : {"1\n", "\n", "2\n", "1\n", "demo-frpc.toml\n", "\n", "3\n", "1\n"}) pty.Send(keys);
  ASSERT_TRUE(pty.Expect("frpc 已启动（模式：process）\n"));
  ASSERT_TRUE(WaitForTunnel(remote, 10s));
  EXPECT_EQ(Exchange(remote, "hello, tunnel\n"), "hello, tunnel\n");

  // Back out of the menu and leave it: the demo ends.
  pty.Send("\n");
  pty.Send("0\n");
  pty.Send("5\n");
  EXPECT_EQ(pty.WaitExit(30s), 0) << Printable(pty.Pending());
  EXPECT_FALSE(Exists(dir)) << dir;
  EXPECT_TRUE(WaitForTunnelDown(remote, 5s));
  EXPECT_TRUE(sandbox.Processes().empty());  // frps, the echo service and frpc
}

}  // namespace
}  // namespace relaydeck::testing::e2e
