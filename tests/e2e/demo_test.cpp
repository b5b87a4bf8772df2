// scripts/demo, the newcomer's first command: the menu in a throw-away sandbox
// that it removes again, with everything started in it, when the demo ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "menu/menu_screens.h"

namespace relaydeck::testing::e2e {
namespace {

class Demo : public EndToEnd {
 protected:
  // The demo on this test's own build, which is already made.
  RunResult demo(const std::vector<std::string>& args, const std::string& input = "") const {
    const std::string buildDir = std::filesystem::path(ProgramPath()).parent_path().string();
    return sandbox.Run(TestSourceDir() + "/../scripts/demo", args,
                       {.stdinData = input,
                        // The stand-in frpc, without a tunnel: tests/real runs the real one.
                        .env = {{"RELAYDECK_DEMO_SKIP_BUILD", "1"},
                                {"RELAYDECK_BUILD_DIR", buildDir},
                                {"RELAYDECK_DEMO_FRP_DIR", ""}},
                        .timeout = 60s});
  }

  // The demo's one line naming its sandbox, split off the output; "" if it is not first.
  static std::string takeSandboxLine(std::string& out, std::string& sandboxDir) {
    const std::string prefix = "relaydeck demo sandbox: ";
    const std::string suffix = " (working directory work/, HOME home/; removed when the demo ends)\n";
    const auto end = out.find('\n');
    if (!out.starts_with(prefix) || end == std::string::npos) return "";
    std::string line = out.substr(0, end + 1);
    if (!line.ends_with(suffix)) return "";
    sandboxDir = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    out.erase(0, end + 1);
    return line;
  }
};

TEST_F(Demo, EmptyInputShowsTheMenuOnceAndLeavesNothingBehind) {
  RunResult r = demo({});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string dir;
  ASSERT_NE(takeSandboxLine(r.out, dir), "") << r.out;
  EXPECT_TRUE(dir.starts_with("/tmp/relaydeck-demo-")) << dir;
  EXPECT_EQ(r.out, screens::FreshMain());
  EXPECT_EQ(r.err, "读取输入失败：EOF\n");
  EXPECT_FALSE(Exists(dir));
}

TEST_F(Demo, OptionsAfterTheSeparatorGoToTheProgram) {
  RunResult r = demo({"--", "-status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string dir;
  ASSERT_NE(takeSandboxLine(r.out, dir), "") << r.out;
  EXPECT_EQ(r.out, "frpc 未运行（PID 文件不存在）\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(dir));
}

// frpc started in both ways, then input ends: the demo stops them all.
TEST_F(Demo, EndingTheDemoStopsWhatRunsInItsSandbox) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  // Install, deploy the template, start, enable autostart, then end of input.
  RunResult r = demo({}, "1\n\n2\n2\n\n3\n1\n\n0\n4\n1\n\n0\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::string dir;
  ASSERT_NE(takeSandboxLine(r.out, dir), "") << r.out;
  EXPECT_NE(r.out.find("frpc 已启动（模式：process）\n" + LoggedIn("frps.example.com:7000", "ssh")), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(ServiceEnabled(LoggedIn("frps.example.com:7000", "ssh"))), std::string::npos) << r.out;
  // The demo starts the unedited template, which the start warns about.
  EXPECT_EQ(r.err, "警告：配置文件 " + dir + "/work/frpc/frpc.toml 仍含模板的占位令牌，请先编辑其中的服务器地址与令牌。\n"
                   "读取输入失败：EOF\n");
  EXPECT_FALSE(Exists(dir));
  EXPECT_TRUE(sandbox.Processes().empty());  // frpc of both kinds and launchd's supervisor
}

}  // namespace
}  // namespace relaydeck::testing::e2e
