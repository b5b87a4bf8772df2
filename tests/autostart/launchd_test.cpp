#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "autostart/launchd.h"
#include "autostart/manager.h"
#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLabel = "com.frpc.client";

std::string agentDir(const Sandbox& sandbox) { return sandbox.home() + "/Library/LaunchAgents"; }
std::string plistPath(const Sandbox& sandbox) { return agentDir(sandbox) + "/com.frpc.client.plist"; }

std::string describe(const util::Status& status) { return status ? "ok" : "error: " + status.error().message(); }
std::string describe(const util::Result<std::string>& text) {
  return text ? "text: " + *text : "error: " + text.error().message();
}

// Runs body in a child process that has the sandbox's environment and working
// directory (so launchctl, HOME and launchd's state are the sandbox's), and
// returns what body returned. The test process's own environment is untouched.
std::string inSandbox(const Sandbox& sandbox, const std::function<std::string()>& body,
                      const std::vector<std::string>& unsetEnv = {}, bool asNobody = false) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    clearenv();
    for (const auto& [key, value] : sandbox.Environment()) setenv(key.c_str(), value.c_str(), 1);
    for (const auto& key : unsetEnv) unsetenv(key.c_str());
    if (chdir(sandbox.work().c_str()) != 0) _exit(126);
    if (asNobody) {
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
        _exit(125);
      }
    }
    const std::string result = body();
    const ssize_t written = write(fds[1], result.data(), result.size());
    _exit(written == static_cast<ssize_t>(result.size()) ? 0 : 124);
  }
  close(fds[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) result.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) result += " [child status " + std::to_string(status) + "]";
  return result;
}

// The sandbox's launchd manager, as the program builds it.
std::unique_ptr<autostart::Manager> sandboxManager(const Sandbox& sandbox) {
  return autostart::NewManager(util::EnvironmentFor(sandbox.work()));
}

RunResult launchctl(const Sandbox& sandbox, const std::vector<std::string>& args) {
  return sandbox.Run(sandbox.bin() + "/launchctl", args);
}

// The process id launchd reports for the agent; 0 when it is not loaded or frpc is not running.
pid_t agentPid(const Sandbox& sandbox) {
  RunResult r = launchctl(sandbox, {"list", kLabel});
  const auto at = r.out.find("\"PID\" = ");
  if (r.exitCode != 0 || at == std::string::npos) return 0;
  return static_cast<pid_t>(std::atoi(r.out.c_str() + at + 8));
}

pid_t waitForNewAgentPid(const Sandbox& sandbox, pid_t previous = 0) {
  pid_t pid = 0;
  WaitFor([&] { return (pid = agentPid(sandbox)) != 0 && pid != previous; }, 10s);
  return pid;
}

// Live and not a zombie.
bool alive(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Sandbox processes running the installed frpc.
std::vector<pid_t> frpcProcesses(const Sandbox& sandbox) {
  std::vector<pid_t> found;
  for (pid_t pid : sandbox.Processes()) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec && exe == sandbox.Frpc("frpc") && alive(pid)) found.push_back(pid);
  }
  return found;
}

void installFrpc(const Sandbox& sandbox, const RunOptions& options = {}) {
  RunResult r = sandbox.Relaydeck({"-install"}, options);
  ASSERT_EQ(r.err, "");
  const std::string work = options.cwd.value_or(sandbox.work());
  WriteFile(work + "/frpc/frpc.toml", "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n");
}

// The stand-in frpc logged a start with the arguments the plist names.
bool launchedFromThePlist(const util::Environment& env) {
  return ReadFile(env.LogFilePath).find("args=" + env.BinaryPath + " -c " + env.ConfigPath) != std::string::npos;
}

std::vector<std::string> dirEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  return names;
}

TEST(LaunchdAgent, EnableStartsFrpcEnablingAgainRestartsItDisableRemovesIt) {
  Sandbox sandbox;
  installFrpc(sandbox);

  RunResult enabled = sandbox.Relaydeck({"-enable-service"});
  EXPECT_EQ(enabled.exitCode, 0);
  EXPECT_EQ(enabled.out, "自启服务已安装（类型：launchd）\n");
  EXPECT_EQ(enabled.err, "");
  EXPECT_EQ(FileMode(sandbox.home() + "/Library"), 0755u);
  EXPECT_EQ(FileMode(agentDir(sandbox)), 0755u);
  EXPECT_EQ(FileMode(plistPath(sandbox)), 0644u);
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  EXPECT_EQ(ReadFile(plistPath(sandbox)), autostart::launchdManager(env, sandbox.home()).renderPlist());
  const pid_t first = waitForNewAgentPid(sandbox);
  ASSERT_NE(first, 0);
  EXPECT_TRUE(WaitFor([&] { return launchedFromThePlist(env); }, 5s)) << ReadFile(env.LogFilePath);

  RunResult again = sandbox.Relaydeck({"-enable-service"});
  EXPECT_EQ(again.out, "自启服务已安装（类型：launchd）\n");
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(dirEntries(agentDir(sandbox)), std::vector<std::string>{"com.frpc.client.plist"});
  const pid_t second = waitForNewAgentPid(sandbox, first);
  EXPECT_NE(second, 0);
  EXPECT_FALSE(alive(first));

  RunResult disabled = sandbox.Relaydeck({"-disable-service"});
  EXPECT_EQ(disabled.out, "自启服务已卸载（类型：launchd）\n");
  EXPECT_EQ(disabled.err, "");
  EXPECT_FALSE(Exists(plistPath(sandbox)));
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  EXPECT_TRUE(WaitFor([&] { return !alive(second); }, 5s));
}

TEST(LaunchdAgent, AgentRunsFromAWorkingDirectoryWithMarkupInItsName) {
  Sandbox sandbox;
  const std::string work = sandbox.work() + "/R&D <x> 'y' \"z\"";
  std::filesystem::create_directory(work);
  installFrpc(sandbox, {.cwd = work});
  RunResult r = sandbox.Relaydeck({"-enable-service"}, {.cwd = work});
  EXPECT_EQ(r.out, "自启服务已安装（类型：launchd）\n");
  EXPECT_EQ(r.err, "");
  ASSERT_NE(waitForNewAgentPid(sandbox), 0);
  const util::Environment env = util::EnvironmentFor(work);
  EXPECT_TRUE(WaitFor([&] { return launchedFromThePlist(env); }, 5s)) << ReadFile(env.LogFilePath);
}

TEST(LaunchdAgent, DisableWithNothingInstalledSucceeds) {
  Sandbox sandbox;
  RunResult r = sandbox.Relaydeck({"-disable-service"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "自启服务已卸载（类型：launchd）\n");
  EXPECT_EQ(r.err, "");
}

TEST(LaunchdAgent, WithoutAHomeDirectoryAutostartIsUnsupported) {
  Sandbox sandbox;
  for (const RunOptions& options : {RunOptions{.unsetEnv = {"HOME"}}, RunOptions{.env = {{"HOME", ""}}}}) {
    RunResult enable = sandbox.Relaydeck({"-enable-service"}, options);
    EXPECT_EQ(enable.exitCode, 0);
    EXPECT_EQ(enable.out, "");
    EXPECT_EQ(enable.err, "当前系统暂不支持自动安装自启服务，请手动配置。\n");
    RunResult disable = sandbox.Relaydeck({"-disable-service"}, options);
    EXPECT_EQ(disable.out, "");
    EXPECT_EQ(disable.err, "当前系统未提供自启服务管理。\n");
  }
  EXPECT_FALSE(Exists(sandbox.home() + "/Library"));

  auto managerKind = [&](std::string kind) {
    util::Environment env = util::EnvironmentFor(sandbox.work());
    env.AutostartKind = std::move(kind);
    auto manager = autostart::NewManager(env);
    return manager ? manager->Kind() : std::string("none");
  };
  EXPECT_EQ(inSandbox(sandbox, [&] { return managerKind("launchd"); }), "launchd");
  EXPECT_EQ(inSandbox(sandbox, [&] { return managerKind("launchd"); }, {"HOME"}), "none");
  EXPECT_EQ(inSandbox(sandbox, [&] { return managerKind("systemd"); }), "none");
}

TEST(LaunchdAgent, FailuresAreReportedWithTheirCause) {
  {
    Sandbox sandbox;  // launchctl refuses the load: the plist stays, so the agent counts as installed
    RunResult r = sandbox.Relaydeck({"-enable-service"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "load:3"}}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "安装自启服务失败：加载 launchd 配置失败: exit status 3\n");
    EXPECT_TRUE(Exists(plistPath(sandbox)));
    EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  }
  {
    Sandbox sandbox;  // a file where the Library directory belongs
    WriteFile(sandbox.home() + "/Library", "");
    RunResult r = sandbox.Relaydeck({"-enable-service"});
    EXPECT_EQ(r.err, "安装自启服务失败：mkdir " + agentDir(sandbox) + ": not a directory\n");
  }
  {
    Sandbox sandbox;  // something at the plist path that cannot be removed
    std::filesystem::create_directories(plistPath(sandbox) + "/keep");
    RunResult r = sandbox.Relaydeck({"-disable-service"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "卸载自启服务失败：remove " + plistPath(sandbox) + ": directory not empty\n");
  }
}

TEST(LaunchdAgent, InstalledMeansAnythingAtThePlistPath) {
  Sandbox sandbox;
  autostart::launchdManager manager(util::EnvironmentFor(sandbox.work()), sandbox.home());
  auto installed = [&] {
    auto result = manager.IsInstalled();
    return result ? std::string(*result ? "true" : "false") : "error: " + result.error().message();
  };
  EXPECT_EQ(installed(), "false");
  std::filesystem::create_directories(plistPath(sandbox));
  EXPECT_EQ(installed(), "true");
  std::filesystem::remove(plistPath(sandbox));
  WriteFile(plistPath(sandbox), "not a property list");
  EXPECT_EQ(installed(), "true");

  // The directory cannot be searched by the user running the program.
  chmod(agentDir(sandbox).c_str(), 0700);
  EXPECT_EQ(inSandbox(sandbox, installed, {}, /*asNobody=*/true), "error: stat " + plistPath(sandbox) + ": permission denied");

  std::filesystem::remove_all(sandbox.home() + "/Library");
  WriteFile(sandbox.home() + "/Library", "");
  EXPECT_EQ(installed(), "error: stat " + plistPath(sandbox) + ": not a directory");
}

// launchd restarts a KeepAlive job that is merely stopped, so stopping the
// agent must unload it: frpc stays down until Start loads it again.
TEST(LaunchdAgent, StopKeepsFrpcDownUntilStart) {
  Sandbox sandbox;
  installFrpc(sandbox);
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).err, "");
  const pid_t first = waitForNewAgentPid(sandbox);
  ASSERT_NE(first, 0);

  EXPECT_EQ(inSandbox(sandbox, [&] { return describe(sandboxManager(sandbox)->Stop()); }), "ok");
  EXPECT_TRUE(WaitFor([&] { return !alive(first); }, 5s));
  std::this_thread::sleep_for(2500ms);  // well past the stand-in's 1000 ms restart throttle
  EXPECT_EQ(frpcProcesses(sandbox), std::vector<pid_t>{});
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  EXPECT_TRUE(Exists(plistPath(sandbox)));

  EXPECT_EQ(inSandbox(sandbox,
                      [&] {
                        auto manager = sandboxManager(sandbox);
                        return describe(manager->Status()) + "\n" + describe(manager->Stop());
                      }),
            "text: frpc 未运行（自启服务未加载）\nok");

  EXPECT_EQ(inSandbox(sandbox, [&] { return describe(sandboxManager(sandbox)->Start()); }), "ok");
  const pid_t second = waitForNewAgentPid(sandbox, first);
  ASSERT_NE(second, 0);
  const std::string status = inSandbox(sandbox, [&] { return describe(sandboxManager(sandbox)->Status()); });
  EXPECT_EQ(status.rfind("text: {", 0), 0u) << status;
  EXPECT_NE(status.find("\t\"PID\" = " + std::to_string(second) + ";"), std::string::npos) << status;

  EXPECT_EQ(inSandbox(sandbox, [&] { return describe(sandboxManager(sandbox)->Restart()); }), "ok");
  const pid_t third = waitForNewAgentPid(sandbox, second);
  EXPECT_NE(third, 0);
  EXPECT_FALSE(alive(second));

  // Without the plist, an unloaded job is a launchctl failure passed on as it came.
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).err, "");
  EXPECT_EQ(inSandbox(sandbox, [&] { return describe(sandboxManager(sandbox)->Status()); }),
            "error: exit status 113: Could not find service \"com.frpc.client\" in domain for port");
}

}  // namespace
}  // namespace relaydeck::testing
