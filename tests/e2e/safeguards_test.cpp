// What keeps a tunnel from breaking unnoticed: frpc's checker before a start,
// a log that does not grow for ever, and warnings about a configuration or a
// working directory that cannot work.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/e2e.h"

namespace relaydeck::testing::e2e {
namespace {

constexpr const char* kEdited = "serverAddr = \"frps.example.net\"\nserverPort = 7000\n[auth]\ntoken = \"s3cret\"\n";
constexpr const char* kNotToml = "serverAddr: frps.example.net\n";
// The stand-in reads TOML alone; relaydeck reads the text as YAML, as the real frpc does, and finds nothing to place.
const std::string kRefusal =
    "frpc 校验未通过：toml: line 1: expected '=' after a key\nrelaydeck 未能在配置中找到这一错误的位置，请以 frpc 的提示为准";

class Safeguards : public EndToEnd {
 protected:
  void installWith(const std::string& configuration) {
    ASSERT_EQ(run({"-install"}).exitCode, 0);
    WriteFile(config(), configuration, 0600);
  }
};

TEST_F(Safeguards, ADeploymentThatFrpcRefusesTouchesNothing) {
  const std::string source = sandbox.root() + "/new.toml";
  WriteFile(source, kNotToml);
  installWith(kEdited);
  WriteFile(config() + ".bak", "the backup before", 0600);
  const RunResult r = run({"-deploy-config", "-config-source", source});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "部署配置失败：" + kRefusal + "\n");
  EXPECT_EQ(ReadFile(config()), kEdited);
  EXPECT_EQ(ReadFile(config() + ".bak"), "the backup before");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.Frpc()), {}), 3) << "a temporary file was left";

  // What frpc accepts is deployed behind a backup of the previous file.
  WriteFile(source, "serverAddr = \"other.example.net\"\n");
  expectLine(run({"-deploy-config", "-config-source", source}), "配置已写入：" + config() + "\n");
  EXPECT_EQ(ReadFile(config()), "serverAddr = \"other.example.net\"\n");
  EXPECT_EQ(ReadFile(config() + ".bak"), kEdited);
}

TEST_F(Safeguards, WithoutFrpcInstalledADeploymentIsNotChecked) {
  const std::string source = sandbox.root() + "/new.toml";
  WriteFile(source, kNotToml);
  expectLine(run({"-deploy-config", "-config-source", source}), "配置已写入：" + config() + "\n");
  EXPECT_EQ(ReadFile(config()), kNotToml);
}

TEST_F(Safeguards, StartOfAConfigurationThatFrpcRefusesLaunchesNothing) {
  installWith(kNotToml);
  const RunResult r = run({"-start"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "启动失败：" + kRefusal + "\n");
  EXPECT_TRUE(frpcs().empty());
  EXPECT_FALSE(Exists(pidFile()));
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.log")));
}

TEST_F(Safeguards, RestartWithAConfigurationThatFrpcRefusesKeepsTheRunningFrpc) {
  installWith(kEdited);
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.net:7000"));
  const long running = recordedPID();
  WriteFile(config(), kNotToml, 0600);
  const RunResult r = run({"-restart"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "重启失败：" + kRefusal + "\n");
  EXPECT_EQ(frpcs(), std::vector<long>{running});
  EXPECT_EQ(recordedPID(), running);
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

TEST_F(Safeguards, AStartRotatesALogOver10MiB) {
  installWith(kEdited);
  const std::string logFile = sandbox.Frpc("frpc.log");
  // At the limit: kept, and frpc's start line is added to it.
  const std::string atLimit(10u << 20, 'a');
  WriteFile(logFile, atLimit);
  WriteFile(logFile + ".1", "the generation before");
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.net:7000"));
  const long first = recordedPID();
  ASSERT_TRUE(WaitFor([&] { return log().size() > atLimit.size(); }, 5s));
  EXPECT_EQ(ReadFile(logFile + ".1"), "the generation before");
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");

  // One byte over: renamed over the older generation before frpc starts.
  const std::string over = ReadFile(logFile);
  ASSERT_GT(over.size(), 10u << 20);
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.net:7000"));
  const long second = recordedPID();
  EXPECT_NE(second, first);
  EXPECT_EQ(ReadFile(logFile + ".1"), over);
  EXPECT_TRUE(WaitFor([&] { return WithoutStamps(log()) == startLine(second, std::string(kEdited).size()); }, 5s)) << log();
  EXPECT_FALSE(Exists(logFile + ".2"));
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

TEST_F(Safeguards, AServiceStartRotatesTooButNeverUnderARunningFrpc) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  installWith(kEdited);
  const std::string logFile = sandbox.Frpc("frpc.log");
  expectLine(run({"-enable-service"}), ServiceEnabled(LoggedIn("frps.example.net:7000")));
  const long first = waitForOneFrpc();
  ASSERT_NE(first, 0);
  // Running: a start leaves it alone, and the log it writes to stays where it is.
  WriteFile(logFile, std::string((10u << 20) + 1, 'a'));
  expectLine(run({"-start"}), "", "启动失败：检测到 frpc 正在运行 (pid=" + std::to_string(first) + ")\n");
  EXPECT_EQ(frpcs(), std::vector<long>{first});
  EXPECT_FALSE(Exists(logFile + ".1"));

  expectLine(run({"-stop"}), "frpc 已停止（模式：service）\n");
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
  const std::string big = ReadFile(logFile);
  expectLine(run({"-start"}), "frpc 已启动（模式：service）\n" + LoggedIn("frps.example.net:7000"));
  EXPECT_EQ(ReadFile(logFile + ".1"), big);
  EXPECT_LT(ReadFile(logFile).size(), 4096u);
  expectLine(run({"-disable-service"}), "自启服务已卸载（类型：launchd），frpc 已停止\n");
}

TEST_F(Safeguards, StartingTheUneditedTemplateWarnsAndStartsAnyway) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(run({"-deploy-config"}).exitCode, 0);
  expectWarned(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.com:7000", "ssh"), placeholderWarning());
  EXPECT_EQ(frpcs(), std::vector<long>{recordedPID()});
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");

  WriteFile(config(), kEdited, 0600);
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.net:7000"));
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");
}

// A start, restart or enable that fails while the template's token is in
// place, its likeliest cause, says so after the failure.
TEST_F(Safeguards, AFailureOverTheUneditedTemplateWarnsToo) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(run({"-deploy-config"}).exitCode, 0);
  const RunOptions failing{.env = {{"FRPC_STANDIN_EXIT_STATUS", "3"}, {"TESTBED_LAUNCHD_THROTTLE_MS", "60000"}}};
  struct Case {
    const char* action;
    std::string failed;
  };
  std::vector<Case> cases = {{"-start", "启动失败："}, {"-restart", "重启失败："}};
  if (Exists(StandinLaunchctlPath())) cases.push_back({"-enable-service", "安装自启服务失败："});
  for (const Case& c : cases) {
    const RunResult r = run({c.action}, failing);
    EXPECT_EQ(r.exitCode, 1) << c.action;
    EXPECT_EQ(r.out, "") << c.action;
    EXPECT_TRUE(r.err.starts_with(c.failed)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n" + placeholderWarning())) << r.err;
    EXPECT_EQ(r.err.find(placeholderWarning()), r.err.rfind(placeholderWarning())) << "said once: " << r.err;
  }
  // A failure over an edited configuration has nothing to add.
  WriteFile(config(), kEdited, 0600);
  const RunResult edited = run({"-start"}, failing);
  EXPECT_EQ(edited.exitCode, 1);
  EXPECT_EQ(edited.err.find("警告"), std::string::npos) << edited.err;
  EXPECT_TRUE(frpcs().empty());
}

// frpc writes secrets into its log in some errors: the log is the owner's
// alone, as the configuration is, in both modes; one that others could read
// is made so at the next start, before it is rotated, and so is log.to's file.
TEST_F(Safeguards, FrpcsLogsAreTheOwnersAlone) {
  installWith(kEdited);
  const std::string logFile = sandbox.Frpc("frpc.log");
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.net:7000"));
  EXPECT_EQ(FileMode(logFile), 0600u);
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");

  const std::string other = sandbox.work() + "/other.log";
  WriteFile(config(), std::string(kEdited) + "[log]\nto = \"other.log\"\n", 0600);
  WriteFile(other, "earlier\n", 0644);
  WriteFile(logFile, std::string((10u << 20) + 1, 'a'), 0644);
  expectLine(run({"-start"}), "frpc 已启动（模式：process）\n" + LoggedIn("frps.example.net:7000"));
  EXPECT_EQ(FileMode(logFile + ".1"), 0600u) << "the older generation keeps the private mode";
  EXPECT_EQ(FileMode(logFile), 0600u);
  EXPECT_EQ(FileMode(other), 0600u);
  expectLine(run({"-stop"}), "frpc 已停止（模式：process）\n");

  if (!Exists(StandinLaunchctlPath())) return;
  // launchd opens the agent's log itself, readable by all, unless it is there already.
  ASSERT_EQ(unlink(logFile.c_str()), 0);
  expectLine(run({"-enable-service"}), ServiceEnabled(LoggedIn("frps.example.net:7000")));
  ASSERT_NE(waitForOneFrpc(), 0);
  EXPECT_EQ(FileMode(logFile), 0600u);
  expectLine(run({"-stop"}), "frpc 已停止（模式：service）\n");
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
  ASSERT_EQ(chmod(logFile.c_str(), 0644), 0);
  expectLine(run({"-start"}), "frpc 已启动（模式：service）\n" + LoggedIn("frps.example.net:7000"));
  EXPECT_EQ(FileMode(logFile), 0600u);
  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
}

TEST_F(Safeguards, ADownAgentSaysWhyAndTheHeaderKeepsItsTwoWords) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  installWith(kEdited);
  // Enabled healthy, then loaded again by hand so that frpc exits with status
  // 3 at every start (the job takes the knobs of whoever loads it); a long
  // throttle keeps it down between looks.
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0);
  const std::string launchctl = sandbox.bin() + "/launchctl";
  ASSERT_EQ(sandbox.Run(launchctl, {"unload", plist()}).exitCode, 0);
  // The unload returns while launchd still tears the job down.
  ASSERT_TRUE(WaitFor([&] { return sandbox.Run(launchctl, {"list", "com.frpc.client"}).exitCode == 113; }, 10s));
  const RunOptions failing{.env = {{"FRPC_STANDIN_EXIT_STATUS", "3"}, {"TESTBED_LAUNCHD_THROTTLE_MS", "60000"}}};
  ASSERT_EQ(sandbox.Run(launchctl, {"load", plist()}, failing).exitCode, 0);
  const std::string why = "frpc 未运行（自启服务已加载，上次退出：exit status 3，可用 -logs 查看日志）\n";
  ASSERT_TRUE(WaitFor([&] { return run({"-status"}).out.starts_with(why); }, 5s)) << run({"-status"}).out;

  const RunResult menu = run({"-menu"}, {.stdinData = "5\n"});
  EXPECT_NE(menu.out.find("    frpc: 未运行 | 自启: \x1b[32m已启用\x1b[0m\n"), std::string::npos) << menu.out;
  const RunResult logs = run({"-logs"});
  EXPECT_TRUE(WithoutStamps(logs.out).starts_with("start frpc service for config file [")) << logs.out;
  expectLine(run({"-disable-service"}), "自启服务已卸载（类型：launchd）\n");
}

// The warning names the settings as the running macOS does, and comes again
// when the agent's frpc fails to start there.
TEST_F(Safeguards, AutostartInAPrivacyProtectedFolderWarnsOnEnableAndOnAFailedStart) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  const std::string project = sandbox.home() + "/Documents/tunnel";
  std::filesystem::create_directories(project);
  auto there = [&](const char* version, std::map<std::string, std::string> env = {}) {
    env["RELAYDECK_TESTBED_MACOS_VERSION"] = version;
    env["PWD"] = project;
    return RunOptions{.env = env, .cwd = project};
  };
  auto warning = [&](const std::string& settings) {
    return "警告：当前目录位于受隐私保护的文件夹 " + sandbox.home() +
           "/Documents 中，launchd 启动的 frpc 无法读取其中的文件；请将目录移到别处。在" + settings + "中为 " +
           project + "/frpc/frpc 授权不能长久：frpc 为临时签名，授权只认这份文件的内容，每次 -update-binary 后即失效。\n";
  };
  const std::string modern = "“系统设置 › 隐私与安全性 › 完全磁盘访问权限”";
  const std::string older = "“系统偏好设置 › 安全性与隐私 › 隐私 › 完全磁盘访问权限”";
  ASSERT_EQ(run({"-install"}, there("14.4")).exitCode, 0);
  WriteFile(project + "/frpc/frpc.toml", kEdited, 0600);

  expectWarned(run({"-enable-service"}, there("14.4")), ServiceEnabled(LoggedIn("frps.example.net:7000")), warning(modern));
  expectWarned(run({"-enable-service"}, there("12.7.4")), ServiceEnabledBefore13(LoggedIn("frps.example.net:7000"), ::getuid()),
               warning(older));
  expectWarned(run({"-enable-service"}, there("")), ServiceEnabled(LoggedIn("frps.example.net:7000")),
               warning(modern + "（macOS 12 及更早为" + older + "）"));

  // Stopped (unloaded), then loaded again with an frpc that ends at once.
  expectLine(run({"-stop"}, there("11.7")), "frpc 已停止（模式：service）\n");
  const RunResult failed = run({"-start"}, there("11.7", {{"FRPC_STANDIN_EXIT_STATUS", "3"}}));
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_TRUE(failed.err.starts_with("启动失败：")) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("\n" + warning(older))) << failed.err;
  expectLine(run({"-disable-service"}, there("14.4")), "自启服务已卸载（类型：launchd）\n");
  EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));

  // Elsewhere under the same home: no warning, also not when a start fails.
  installWith(kEdited);
  expectLine(run({"-enable-service"}), ServiceEnabled(LoggedIn("frps.example.net:7000")));
  expectLine(run({"-stop"}), "frpc 已停止（模式：service）\n");
  const RunResult elsewhere = run({"-start"}, {.env = {{"FRPC_STANDIN_EXIT_STATUS", "3"}}});
  EXPECT_EQ(elsewhere.exitCode, 1);
  EXPECT_EQ(elsewhere.err.find("警告"), std::string::npos) << elsewhere.err;
  expectLine(run({"-disable-service"}), "自启服务已卸载（类型：launchd）\n");
}

}  // namespace
}  // namespace relaydeck::testing::e2e
