#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "autostart/launchd.h"
#include "autostart/manager.h"
#include "support/pty.h"
#include "support/sandbox.h"
#include "util/environment.h"

extern char** environ;

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLabel = "com.frpc.client";
// bootstrap's refusal, as relaydeck quotes it (escaped, its two lines in one).
const std::string kBootstrapRefused =
    "Bootstrap failed: 5: Input/output error\\nTry re-running the command as root for richer errors.";

// What relaydeck says of a user with no login session at the Mac.
std::string noLogin() {
  return "当前用户没有在这台 Mac 上登录（launchd 中没有它的图形登录会话 gui/" + std::to_string(getuid()) + "）";
}
const std::string kNoLoginAdvice =
    "在这台 Mac 上以该用户登录（屏幕共享登录也可以）；要让这台 Mac 重启后自己连上隧道，请在 系统设置 › 用户与群组 中开启自动登录";

std::string agentDir(const Sandbox& sandbox) { return sandbox.home() + "/Library/LaunchAgents"; }
std::string plistPath(const Sandbox& sandbox) { return agentDir(sandbox) + "/com.frpc.client.plist"; }

std::string describe(const util::Status& status) { return status ? "ok" : "error: " + status.error().message(); }
std::string describe(const util::Result<autostart::Job>& job) {
  if (!job) return "error: " + job.error().message();
  if (!job->loaded) return "not loaded";
  return job->pid != 0 ? "running " + std::to_string(job->pid) : "loaded";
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
    // clearenv() where there is one; macOS has none.
    while (environ != nullptr && *environ != nullptr) {
      const std::string entry = *environ;
      if (unsetenv(entry.substr(0, entry.find('=')).c_str()) != 0) break;
    }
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

RunResult launchctl(const Sandbox& sandbox, const std::vector<std::string>& args, const RunOptions& options = {}) {
  return sandbox.Run(sandbox.bin() + "/launchctl", args, options);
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
  EXPECT_EQ(enabled.out, ServiceEnabled(LoggedIn("127.0.0.1:7000")));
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
  EXPECT_EQ(again.out, ServiceEnabled(LoggedIn("127.0.0.1:7000")));
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(dirEntries(agentDir(sandbox)), std::vector<std::string>{"com.frpc.client.plist"});
  const pid_t second = waitForNewAgentPid(sandbox, first);
  EXPECT_NE(second, 0);
  EXPECT_FALSE(IsAlive(first));

  RunResult disabled = sandbox.Relaydeck({"-disable-service"});
  EXPECT_EQ(disabled.out, "自启服务已卸载（类型：launchd），frpc 已停止\n");
  EXPECT_EQ(disabled.err, "");
  EXPECT_FALSE(Exists(plistPath(sandbox)));
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  EXPECT_TRUE(WaitFor([&] { return !IsAlive(second); }, 5s));
}

TEST(LaunchdAgent, AgentRunsFromAWorkingDirectoryWithMarkupInItsName) {
  Sandbox sandbox;
  const std::string work = sandbox.work() + "/R&D <x> 'y' \"z\"";
  std::filesystem::create_directory(work);
  installFrpc(sandbox, {.cwd = work});
  RunResult r = sandbox.Relaydeck({"-enable-service"}, {.cwd = work});
  EXPECT_EQ(r.out, ServiceEnabled(LoggedIn("127.0.0.1:7000")));
  EXPECT_EQ(r.err, "");
  ASSERT_NE(waitForNewAgentPid(sandbox), 0);
  const util::Environment env = util::EnvironmentFor(work);
  EXPECT_TRUE(WaitFor([&] { return launchedFromThePlist(env); }, 5s)) << ReadFile(env.LogFilePath);
}

TEST(LaunchdAgent, DisableWithNothingInstalledSaysSo) {
  Sandbox sandbox;
  RunResult r = sandbox.Relaydeck({"-disable-service"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "未安装自启服务，无需卸载（类型：launchd）\n");
  EXPECT_EQ(r.err, "");
}

// Without a home directory the agent cannot be found, so neither can the
// frpc it may run: every action that depends on it fails and starts nothing.
TEST(LaunchdAgent, WithoutAHomeDirectoryEveryActionOnTheAgentFails) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const std::string noHome = "环境变量 HOME 未设置或不是绝对路径，无法确定自启服务的状态\n";
  const RunOptions homes[] = {
      {.unsetEnv = {"HOME"}}, {.env = {{"HOME", ""}}}, {.env = {{"HOME", "home"}}}};
  for (const RunOptions& base : homes) {
    SCOPED_TRACE(base.env.empty() ? "unset" : base.env.begin()->second);
    for (const auto& [option, failed] : std::vector<std::pair<std::string, std::string>>{
             {"-enable-service", "安装自启服务失败："},
             {"-disable-service", "卸载自启服务失败："},
             {"-start", "启动失败："},
             {"-stop", "停止失败："},
             {"-restart", "重启失败："},
             {"-status", "查询状态失败："},
         }) {
      SCOPED_TRACE(option);
      RunResult r = sandbox.Relaydeck({option}, base);
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, failed + noHome);
    }
  }
  EXPECT_FALSE(Exists(sandbox.home() + "/Library"));
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.pid")));
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});

  auto managerKind = [&](std::string kind) {
    util::Environment env = util::EnvironmentFor(sandbox.work());
    env.AutostartKind = std::move(kind);
    auto manager = autostart::NewManager(env);
    return manager ? manager->Kind() : std::string("none");
  };
  EXPECT_EQ(inSandbox(sandbox, [&] { return managerKind("launchd"); }), "launchd");
  EXPECT_EQ(inSandbox(sandbox, [&] { return managerKind("launchd"); }, {"HOME"}), "launchd");
  EXPECT_EQ(inSandbox(sandbox, [&] { return managerKind("systemd"); }), "none");
}

TEST(LaunchdAgent, FailuresAreReportedWithTheirCause) {
  {
    Sandbox sandbox;  // launchctl refuses the load: nothing stays behind
    installFrpc(sandbox);
    RunResult r = sandbox.Relaydeck({"-enable-service"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "bootstrap:3"}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "安装自启服务失败：加载 launchd 配置失败: exit status 3: launchctl: bootstrap failed (TESTBED_LAUNCHCTL_FAIL)\n");
    EXPECT_FALSE(Exists(plistPath(sandbox)));
    EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  }
  {
    Sandbox sandbox;  // a file where the Library directory belongs
    installFrpc(sandbox);
    WriteFile(sandbox.home() + "/Library", "");
    RunResult r = sandbox.Relaydeck({"-enable-service"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "安装自启服务失败：stat " + plistPath(sandbox) + ": not a directory\n");
  }
  {
    Sandbox sandbox;  // something at the plist path that is no agent: read before anything is removed
    std::filesystem::create_directories(plistPath(sandbox) + "/keep");
    RunResult r = sandbox.Relaydeck({"-disable-service"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "卸载自启服务失败：read " + plistPath(sandbox) + ": is a directory\n");
    EXPECT_TRUE(Exists(plistPath(sandbox) + "/keep"));
  }
}

// Only print's 113 means "not loaded"; any other failure of launchctl is the
// action's failure, with launchctl's words, and the agent stays as it was.
TEST(LaunchdAgent, LaunchctlFailuresAreFailuresAndChangeNothing) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const std::string fakes = sandbox.root() + "/fakes";
  WriteFile(fakes + "/launchctl", "#!/bin/sh\necho \"launchctl: $1 went wrong\" >&2\nexit 9\n", 0755);
  struct Case {
    const char* name;
    std::string option;
    RunOptions options;
    std::string err;
  };
  const std::string failed = "launchctl: print failed (TESTBED_LAUNCHCTL_FAIL)";
  const Case installed[] = {
      {"print fails, stop", "-stop", {.env = {{"TESTBED_LAUNCHCTL_FAIL", "print"}}},
       "停止失败：launchctl print 失败: exit status 1: " + failed},
      {"print fails, disable", "-disable-service", {.env = {{"TESTBED_LAUNCHCTL_FAIL", "print"}}},
       "卸载自启服务失败：launchctl print 失败: exit status 1: " + failed},
      {"print fails, status", "-status", {.env = {{"TESTBED_LAUNCHCTL_FAIL", "print"}}},
       "查询状态失败：launchctl print 失败: exit status 1: " + failed},
      {"print fails, restart", "-restart", {.env = {{"TESTBED_LAUNCHCTL_FAIL", "print:2"}}},
       "重启失败：launchctl print 失败: exit status 2: launchctl: print failed (TESTBED_LAUNCHCTL_FAIL)"},
      {"bootout fails, stop", "-stop", {.env = {{"TESTBED_LAUNCHCTL_FAIL", "bootout"}}},
       "停止失败：卸载 launchd 任务失败: exit status 1: launchctl: bootout failed (TESTBED_LAUNCHCTL_FAIL)"},
      {"bootout fails, disable", "-disable-service", {.env = {{"TESTBED_LAUNCHCTL_FAIL", "bootout"}}},
       "卸载自启服务失败：卸载 launchd 任务失败: exit status 1: launchctl: bootout failed (TESTBED_LAUNCHCTL_FAIL)"},
      // Waited for as a teardown, within its 30 s bound.
      {"bootout reports success but does nothing", "-disable-service",
       {.env = {{"TESTBED_LAUNCHCTL_FAIL", "bootout:0"}}, .timeout = 90s},
       "卸载自启服务失败：卸载 launchd 任务失败: launchctl bootout 报告成功，但任务 30 秒后仍在 launchd 中: launchctl: bootout "
       "failed (TESTBED_LAUNCHCTL_FAIL)"},
      {"launchctl answers nothing known", "-stop", {.env = {{"PATH", fakes + ":/usr/bin:/bin"}}},
       "停止失败：launchctl print 失败: exit status 9: launchctl: print went wrong"},
      {"no launchctl at all", "-disable-service", {.env = {{"PATH", "/usr/bin:/bin"}}},
       "卸载自启服务失败：launchctl print 失败: exec: \"launchctl\": executable file not found in $PATH"},
  };
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).err, "");
  const std::string plist = ReadFile(plistPath(sandbox));
  const pid_t running = waitForNewAgentPid(sandbox);
  ASSERT_NE(running, 0);
  for (const Case& c : installed) {
    SCOPED_TRACE(c.name);
    RunResult r = sandbox.Relaydeck({c.option}, c.options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_EQ(ReadFile(plistPath(sandbox)), plist);
    EXPECT_EQ(agentPid(sandbox), running);
  }
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).err, "");

  // Where no agent was ever installed, so launchd holds no override for it.
  Sandbox untouched;
  installFrpc(untouched);
  const Case fresh[] = {
      {"bootstrap reports success but loads nothing", "-enable-service",
       {.env = {{"TESTBED_LAUNCHCTL_FAIL", "bootstrap:0"}}},
       "安装自启服务失败：加载 launchd 配置失败: launchctl bootstrap 报告成功，但 launchctl print 找不到 com.frpc.client: "
       "launchctl: bootstrap failed (TESTBED_LAUNCHCTL_FAIL)"},
      // The session check is a print too: only 112 and 125 say there is no session.
      {"print fails", "-enable-service", {.env = {{"TESTBED_LAUNCHCTL_FAIL", "print"}}},
       "安装自启服务失败：launchctl print 失败: exit status 1: " + failed},
      {"enable fails", "-enable-service", {.env = {{"TESTBED_LAUNCHCTL_FAIL", "enable:4"}}},
       "安装自启服务失败：launchctl enable 失败: exit status 4: launchctl: enable failed (TESTBED_LAUNCHCTL_FAIL)"},
      {"no launchctl at all", "-enable-service", {.env = {{"PATH", "/usr/bin:/bin"}}},
       "安装自启服务失败：launchctl print 失败: exec: \"launchctl\": executable file not found in $PATH"},
  };
  for (const Case& c : fresh) {
    SCOPED_TRACE(c.name);
    RunResult r = untouched.Relaydeck({c.option}, c.options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err + "\n");
    EXPECT_FALSE(Exists(plistPath(untouched)));
    EXPECT_EQ(launchctl(untouched, {"list", kLabel}).exitCode, 113);
    EXPECT_EQ(FrpcProcesses(untouched), std::vector<pid_t>{});
    EXPECT_EQ(ReadFile(untouched.home() + "/.testbed-launchd/disabled").find(kLabel), std::string::npos)
        << "a disabled override was left behind";
  }
}

// launchctl's output is outside text: it reaches the terminal escaped, shown
// as lines where the listing is shown.
TEST(LaunchdAgent, LaunchctlOutputReachesTheTerminalEscaped) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  WriteFile(plistPath(sandbox), autostart::launchdManager(env, sandbox.home()).renderPlist());
  const std::string fakes = sandbox.root() + "/fakes";
  struct Case {
    const char* name;
    std::string script;
    std::string option;
    std::string out, err;
  };
  const Case cases[] = {
      {"a failure that sets the title and clears the screen",
       "printf '\\033]0;owned\\007\\033[2J\\033[32m\\351\\302\\233' >&2; exit 3", "-status", "",
       "查询状态失败：launchctl print 失败: exit status 3: \\x1b]0;owned\\a\\x1b[2J\\x1b[32m\\xe9\\u009b\n"},
      {"a listing with a control sequence in a path",
       "printf 'gui/0/com.frpc.client = {\\n\\tprogram = /x/\\033[31mred\\r\\n\\tpid = 4242\\n}\\n'", "-status",
       // No frpc wrote a log here: whether it is connected cannot be told.
       "frpc 正在运行 (pid=4242)\n\tprogram = /x/\\x1b[31mred\\r\n\tpid = 4242\n连接：无法判断（没有日志 " +
           sandbox.Frpc("frpc.log") + "）\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(fakes + "/launchctl", "#!/bin/sh\n" + c.script + "\n", 0755);
    RunResult r = sandbox.Relaydeck({c.option}, {.env = {{"PATH", fakes + ":/usr/bin:/bin"}}});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exitCode, c.err.empty() ? 0 : 1);
  }
}

// launchctl print's description of a job: the pid, the run count and the
// last exit are the job's own entries, never a nested block's; the listing
// shown is the lines that say how the job fares.
TEST(LaunchdListing, ReadsThePIDTheRunsAndTheLastExitOfAPrintedJob) {
  struct Case {
    const char* name;
    std::string printed;
    std::int64_t pid;
    std::optional<std::int64_t> runs;
    std::optional<int> lastExitStatus;
    std::string listing;
    std::optional<int> otherExitStatus = std::nullopt;
  };
  const std::string head = "gui/501/com.frpc.client = {\n\tactive count = 1\n\ttype = LaunchAgent\n";
  const Case cases[] = {
      {"running", head + "\tstate = running\n\n\tprogram = /x/frpc\n\targuments = {\n\t\t/x/frpc\n\t}\n\n\truns = 1\n"
                         "\tpid = 40425\n\tlast exit code = (never exited)\n}\n",
       40425, 1, std::nullopt,
       "\tstate = running\n\tprogram = /x/frpc\n\truns = 1\n\tpid = 40425\n\tlast exit code = (never exited)"},
      {"exited with status 1", head + "\tstate = spawn scheduled\n\truns = 2\n\tlast exit code = 1\n}\n", 0, 2, 256,
       "\tstate = spawn scheduled\n\truns = 2\n\tlast exit code = 1"},
      {"a code with its name", head + "\truns = 1\n\tlast exit code = 78: EX_CONFIG\n}\n", 0, 1, 78 << 8,
       "\truns = 1\n\tlast exit code = 78: EX_CONFIG"},
      {"ended by SIGTERM", head + "\truns = 3\n\tlast terminating signal = Terminated: 15\n}\n", 0, 3, 15,
       "\truns = 3\n\tlast terminating signal = Terminated: 15"},
      // Both listed, launchd saying nothing of which came last: the code, the signal beside it.
      {"both exit lines", head + "\truns = 4\n\tlast exit code = 1\n\tlast terminating signal = Killed: 9\n}\n", 0, 4, 256,
       "\truns = 4\n\tlast exit code = 1\n\tlast terminating signal = Killed: 9", 9},
      {"not spawned yet", head + "\tstate = spawn scheduled\n\truns = 0\n\tlast exit code = (never exited)\n}\n", 0, 0,
       std::nullopt, "\tstate = spawn scheduled\n\truns = 0\n\tlast exit code = (never exited)"},
      {"entries of nested blocks do not count",
       head + "\tenvironment = {\n\t\tpid = 7\n\t}\n\tresource coalition = {\n\t\tstate = active\n\t\truns = 9\n\t}\n"
              "\tstate = not running\n}\n",
       0, std::nullopt, std::nullopt, "\tstate = not running"},
      {"not a number", head + "\tpid = 12x\n\truns = \n\tlast exit code = x\n}\n", 0, std::nullopt, std::nullopt,
       "\tpid = 12x\n\tlast exit code = x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const autostart::Job job = autostart::ParsePrinted(c.printed);
    EXPECT_TRUE(job.loaded);
    EXPECT_EQ(job.pid, c.pid);
    EXPECT_EQ(job.runs, c.runs);
    EXPECT_EQ(job.lastExitStatus, c.lastExitStatus);
    EXPECT_EQ(job.otherExitStatus, c.otherExitStatus);
    EXPECT_EQ(job.listing, c.listing);
  }
  EXPECT_EQ(autostart::PrintedProgram(cases[0].printed), "/x/frpc");
  EXPECT_EQ(autostart::PrintedProgram(cases[0].listing), "/x/frpc");
  EXPECT_EQ(autostart::PrintedProgram(cases[1].printed), std::nullopt);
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

  // The directory cannot be searched by the user running the program: nobody,
  // when the tests run as root (which no mode stops), else the user itself.
  const bool root = geteuid() == 0;
  chmod(agentDir(sandbox).c_str(), root ? 0700 : 0);
  EXPECT_EQ(inSandbox(sandbox, installed, {}, /*asNobody=*/root), "error: stat " + plistPath(sandbox) + ": permission denied");
  chmod(agentDir(sandbox).c_str(), 0700);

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
  EXPECT_TRUE(WaitFor([&] { return !IsAlive(first); }, 5s));
  // Forgotten by launchd, whose KeepAlive alone would bring it back.
  EXPECT_TRUE(WaitFor([&] { return launchctl(sandbox, {"list", kLabel}).exitCode == 113; }, 5s));
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  EXPECT_TRUE(Exists(plistPath(sandbox)));

  EXPECT_EQ(inSandbox(sandbox,
                      [&] {
                        auto manager = sandboxManager(sandbox);
                        return describe(manager->Status()) + "\n" + describe(manager->Stop());
                      }),
            "not loaded\nok");

  EXPECT_EQ(inSandbox(sandbox, [&] { return describe(sandboxManager(sandbox)->Start()); }), "ok");
  const pid_t second = waitForNewAgentPid(sandbox, first);
  ASSERT_NE(second, 0);
  EXPECT_EQ(inSandbox(sandbox, [&] { return describe(sandboxManager(sandbox)->Status()); }),
            "running " + std::to_string(second));

  // launchctl's 113 is the one answer that means "not loaded".
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).err, "");
  EXPECT_EQ(inSandbox(sandbox, [&] { return describe(sandboxManager(sandbox)->Status()); }), "not loaded");
}

// Over SSH there is no graphical session to load a per-user agent into:
// enabling says what autostart needs before anything is written or stopped.
TEST(LaunchdAgent, WithoutAGraphicalSessionEnablingChangesNothing) {
  Sandbox sandbox;
  installFrpc(sandbox);
  ASSERT_EQ(sandbox.Relaydeck({"-start"}).exitCode, 0);
  const std::string pid = ReadFile(sandbox.Frpc("frpc.pid"));
  RunResult r = sandbox.Relaydeck({"-enable-service"}, {.env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", "1"}}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "安装自启服务失败：" + noLogin() + "，自启服务现在无法加载：" + kNoLoginAdvice + "\n");
  EXPECT_FALSE(Exists(sandbox.home() + "/Library"));
  EXPECT_EQ(ReadFile(sandbox.Frpc("frpc.pid")), pid);
  EXPECT_TRUE(IsAlive(std::stoi(pid)));
}

// The background frpc is stopped for the agent's; when launchd refuses the
// agent, it runs again on what it ran, not on a file deployed since, and the
// failure says so.
TEST(LaunchdAgent, AFailedEnableBringsTheBackgroundFrpcBackAsItRan) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const std::string ran = ReadFile(sandbox.Frpc("frpc.toml"));
  ASSERT_EQ(sandbox.Relaydeck({"-start"}).exitCode, 0);
  const std::string first = ReadFile(sandbox.Frpc("frpc.pid"));
  WriteFile(sandbox.Frpc("frpc.toml"), "serverAddr = \"127.0.0.1\"\nserverPort = 7001\n");

  RunResult r = sandbox.Relaydeck({"-enable-service"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "bootstrap:3"}}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  const std::string pid = std::to_string(std::stol(ReadFile(sandbox.Frpc("frpc.pid"))));
  EXPECT_NE(std::to_string(std::stol(first)), pid);
  EXPECT_EQ(r.err, "安装自启服务失败：加载 launchd 配置失败: exit status 3: launchctl: bootstrap failed "
                   "(TESTBED_LAUNCHCTL_FAIL)；之前运行的后台 frpc 已按它原来的配置重新启动 (pid=" + pid + ")\n");
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{static_cast<pid_t>(std::stol(pid))});
  EXPECT_EQ(ReadFile(sandbox.Frpc("frpc.started.toml")), ran);
  EXPECT_FALSE(Exists(plistPath(sandbox)));
  EXPECT_TRUE(sandbox.Relaydeck({"-status"}).out.starts_with("frpc 正在运行 (pid=" + pid + ")\n连接："));
  EXPECT_EQ(sandbox.Relaydeck({"-stop"}).out, "frpc 已停止（模式：process）\n");
}

// The user can switch the agent off in Login Items: loading then fails, and
// every status says it is switched off, never that it is enabled.
TEST(LaunchdAgent, AnAgentSwitchedOffInLoginItemsIsReportedAsSuch) {
  Sandbox sandbox;
  installFrpc(sandbox);
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  const pid_t first = waitForNewAgentPid(sandbox);
  ASSERT_NE(first, 0);
  ASSERT_EQ(launchctl(sandbox, {"testbed-login-item", kLabel, "off"}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return !IsAlive(first); }, 5s));

  RunResult status = sandbox.Relaydeck({"-status"});
  EXPECT_EQ(status.out, "frpc 未运行（自启服务已在 系统设置 › 通用 › 登录项 中被关闭）\n");
  RunResult menu = sandbox.Relaydeck({"-menu"}, {.stdinData = "4\n0\n5\n"});
  EXPECT_NE(menu.out.find(" | 自启: \x1b[33m已在登录项中关闭\x1b[0m\n"), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("当前状态: \x1b[33m已在登录项中关闭\x1b[0m\n"), std::string::npos) << menu.out;

  const std::string refused =
      "加载 launchd 配置失败: exit status 5: " + kBootstrapRefused + "；自启服务已在 系统设置 › 通用 › 登录项 "
      "中被关闭，请在那里打开 frpc 的开关后重试\n";
  RunResult start = sandbox.Relaydeck({"-start"});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.err, "启动失败：" + refused);
  RunResult enable = sandbox.Relaydeck({"-enable-service"});
  EXPECT_EQ(enable.exitCode, 1);
  EXPECT_EQ(enable.out, "");
  EXPECT_EQ(enable.err, "安装自启服务失败：" + refused);
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
  EXPECT_TRUE(Exists(plistPath(sandbox))) << "the failed enable removed an agent it had not installed";
  // Nothing ran, so a failed restart cost no tunnel.
  RunResult restart = sandbox.Relaydeck({"-restart"});
  EXPECT_EQ(restart.exitCode, 1);
  EXPECT_EQ(restart.out, "");
  EXPECT_EQ(restart.err, "重启失败：" + refused);

  ASSERT_EQ(launchctl(sandbox, {"testbed-login-item", kLabel, "on"}).exitCode, 0);
  EXPECT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  EXPECT_NE(waitForNewAgentPid(sandbox), 0);
}

// launchd, not the file, says which frpc it runs: with the property list
// gone, the loaded job is still this directory's agent.
TEST(LaunchdAgent, ALoadedJobWithoutItsPropertyListIsStillTheAgent) {
  Sandbox sandbox;
  installFrpc(sandbox);
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  const pid_t first = waitForNewAgentPid(sandbox);
  ASSERT_NE(first, 0);
  ASSERT_EQ(unlink(plistPath(sandbox).c_str()), 0);

  RunResult status = sandbox.Relaydeck({"-status"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_NE(status.out.find("\n\tpid = " + std::to_string(first) + "\n"), std::string::npos) << status.out;
  RunResult start = sandbox.Relaydeck({"-start"});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.err, "启动失败：检测到 frpc 正在运行 (pid=" + std::to_string(first) + ")\n");
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{first});

  // Enabling replaces the job.
  RunResult enable = sandbox.Relaydeck({"-enable-service"});
  EXPECT_EQ(enable.exitCode, 0) << enable.err;
  EXPECT_TRUE(Exists(plistPath(sandbox)));
  const pid_t second = waitForNewAgentPid(sandbox, first);
  ASSERT_NE(second, 0);
  EXPECT_FALSE(IsAlive(first));

  // A stop, and a disable, unload it by its label.
  ASSERT_EQ(unlink(plistPath(sandbox).c_str()), 0);
  EXPECT_EQ(sandbox.Relaydeck({"-stop"}).out, "frpc 已停止（模式：service）\n");
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  EXPECT_TRUE(WaitFor([&] { return FrpcProcesses(sandbox).empty(); }, 5s));
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  ASSERT_NE(waitForNewAgentPid(sandbox), 0);
  ASSERT_EQ(unlink(plistPath(sandbox).c_str()), 0);
  RunResult disable = sandbox.Relaydeck({"-disable-service"});
  EXPECT_EQ(disable.out, "自启服务已卸载（类型：launchd），frpc 已停止\n");
  EXPECT_EQ(disable.err, "");
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  EXPECT_TRUE(WaitFor([&] { return FrpcProcesses(sandbox).empty(); }, 5s));
}

// A launchctl that never answers is ended after 10 s: the action fails, says
// why, and leaves neither launchctl running nor the PID-file lock held.
TEST(LaunchdAgent, AHangingLaunchctlFailsTheActionWithinItsTimeLimit) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const auto before = std::chrono::steady_clock::now();
  RunResult r = sandbox.Relaydeck({"-start"}, {.env = {{"TESTBED_LAUNCHCTL_HANG", "print"}}});
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "启动失败：launchctl print 失败: launchctl 10 秒内没有结束，已被终止\n");
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 40s) << "the time limit ends the wait";
  for (pid_t pid : sandbox.Processes()) {
    EXPECT_NE(ProcessName(pid), "launchctl") << "left running: pid " << pid;
  }
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
  const int lock = open(sandbox.Frpc("frpc.pid.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  close(lock);
}

// The agent runs from the base directory, so a relative log.to lands where
// it does for a background frpc; launchd hands it none of the shell's proxy
// variables, which enabling says.
TEST(LaunchdAgent, TheAgentRunsFromTheBaseDirectoryWithoutTheShellsProxy) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const std::string name = "relaydeck-agent-" + std::to_string(getpid()) + ".log";
  WriteFile(sandbox.Frpc("frpc.toml"), "serverAddr = \"127.0.0.1\"\nlog.to = \"./" + name + "\"\n");
  // A background frpc runs in the base directory: its log lands there.
  ASSERT_EQ(sandbox.Relaydeck({"-start"}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(sandbox.work() + "/" + name).find("started") != std::string::npos; }, 5s));
  ASSERT_EQ(sandbox.Relaydeck({"-stop"}).exitCode, 0);
  ::unlink((sandbox.work() + "/" + name).c_str());

  RunResult r = sandbox.Relaydeck({"-enable-service"},
                                  {.env = {{"http_proxy", "http://proxy:3128"}, {"ALL_PROXY", "socks5://proxy:1080"}}});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err,
            "注意：当前设置了 http_proxy、ALL_PROXY，自启服务中的 frpc 不会继承这些环境变量；要让 frpc "
            "始终经代理连接服务器，请在配置文件中设置 transport.proxyURL。\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(sandbox.work() + "/" + name).find("started") != std::string::npos; }, 5s));
  EXPECT_FALSE(Exists("/" + name));
  ::unlink(("/" + name).c_str());
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).exitCode, 0);
}

// Nor the shell's other variables: a name the configuration takes from the
// environment is "<no value>" to the agent's frpc, which enabling says.
TEST(LaunchdAgent, EnablingNamesTheVariablesTheAgentLacks) {
  Sandbox sandbox;
  installFrpc(sandbox);
  WriteFile(sandbox.Frpc("frpc.toml"), "serverAddr = \"{{ .Envs.RD_SERVER }}\"\nuser = \"{{ .Envs.USER }}\"\n"
                                       "auth.token = \"{{ .Envs.RD_TOKEN }}\"\n");
  const RunResult r = sandbox.Relaydeck({"-enable-service"}, {.env = {{"RD_SERVER", "127.0.0.1"}, {"RD_TOKEN", "t"}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "注意：配置文件用到环境变量 RD_SERVER、RD_TOKEN，自启服务中的 frpc 没有这些变量，会把它们读成 "
                   "<no value>；请在 " + sandbox.Frpc("frpc.toml") + " 中直接写出这些值。\n");
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).exitCode, 0);
}

TEST(LaunchdListing, PrintDisabledIsReadInBothForms) {
  struct Case {
    const char* name;
    std::string printed;
    bool disabled;
  };
  const Case cases[] = {
      {"macOS 13 and later", "disabled services = {\n\t\"com.frpc.client\" => disabled\n}\n", true},
      {"before macOS 13", "disabled services = {\n\t\"com.frpc.client\" => true\n}\n", true},
      {"enabled, macOS 13 and later", "disabled services = {\n\t\"com.frpc.client\" => enabled\n}\n", false},
      {"enabled, before macOS 13", "disabled services = {\n\t\"com.frpc.client\" => false\n}\n", false},
      {"another label", "disabled services = {\n\t\"com.frpc.client.old\" => true\n\t\"com.frpc\" => disabled\n}\n",
       false},
      {"among others", "disabled services = {\n\t\"com.apple.x\" => false\n\t\"com.frpc.client\" => true\n}\n", true},
      {"none", "disabled services = {\n}\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(autostart::ListedDisabled(c.printed, kLabel), c.disabled) << c.name;
}

// launchd tears a job down after bootout returns: for a while it still lists
// the label and refuses to load it ("Bootstrap failed: 5", exit 5, or exit 0
// after those words), or refuses the load after the label has left the
// listing. Each action that unloads and loads again ends with frpc
// running under launchd (stopped, for a stop), the plist where it belongs and
// true words.
// The parameters: the action, and the refused load's exit status.
class LaunchdTeardown : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {
 protected:
  // "unlisted": refused with 5 while the label has already left the listing.
  RunResult run(const std::vector<std::string>& args) {
    const std::string refusal = std::get<1>(GetParam());
    const bool unlisted = refusal == "unlisted";
    return sandbox.Relaydeck(args, {.env = {{"TESTBED_LAUNCHD_TEARDOWN_MS", "1500"},
                                            {"TESTBED_LAUNCHD_TEARDOWN_UNLISTED", unlisted ? "1" : "0"},
                                            {"TESTBED_LAUNCHCTL_TEARDOWN_LOAD_STATUS", unlisted ? "5" : refusal}}});
  }
  void expectRunning(pid_t before) {
    const pid_t now = waitForNewAgentPid(sandbox, before);
    EXPECT_NE(now, 0) << "frpc runs under launchd again";
    EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{now});
    const util::Environment env = util::EnvironmentFor(sandbox.work());
    EXPECT_EQ(ReadFile(plistPath(sandbox)), autostart::launchdManager(env, sandbox.home()).renderPlist());
  }
  Sandbox sandbox;
};

TEST_P(LaunchdTeardown, UnloadThenLoadWaitsForLaunchdToLetGo) {
  const std::string action = std::get<0>(GetParam());
  installFrpc(sandbox);
  const std::string binary = sandbox.work() + "/frpc/frpc";
  if (action == "update-binary") WriteFile(binary, ReadFile(StandinPreviousFrpcPath()), 0755);
  RunResult enabled = run({"-enable-service"});
  ASSERT_EQ(enabled.out, ServiceEnabled(LoggedIn("127.0.0.1:7000"))) << enabled.err;
  const pid_t first = waitForNewAgentPid(sandbox);
  ASSERT_NE(first, 0);

  auto expectDone = [](const RunResult& r, const std::string& out) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, "");
  };
  if (action == "restart") {
    expectDone(run({"-restart"}), "frpc 已重启（模式：service）\n" + LoggedIn("127.0.0.1:7000"));
  } else if (action == "update-binary") {
    expectDone(run({"-update-binary"}), "frpc 已更新并重新启动（模式：service）：" + binary +
                                            "（版本：0.64.0 → " STANDIN_FRPC_VERSION "）\n" + LoggedIn("127.0.0.1:7000"));
    EXPECT_EQ(ReadFile(binary), ReadFile(StandinFrpcPath()));
  } else if (action == "enable-service") {
    expectDone(run({"-enable-service"}), ServiceEnabled(LoggedIn("127.0.0.1:7000")));
  } else if (action == "disable-service") {
    expectDone(run({"-disable-service"}), "自启服务已卸载（类型：launchd），frpc 已停止\n");
    EXPECT_FALSE(Exists(plistPath(sandbox)));
    EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
    expectDone(run({"-enable-service"}), ServiceEnabled(LoggedIn("127.0.0.1:7000")));
  } else {
    expectDone(run({"-stop"}), "frpc 已停止（模式：service）\n");
    EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113) << "a stop is reported once launchd has let go";
    EXPECT_FALSE(IsAlive(first));
    expectDone(run({"-start"}), "frpc 已启动（模式：service）\n" + LoggedIn("127.0.0.1:7000"));
  }
  EXPECT_FALSE(IsAlive(first));
  expectRunning(first);
}

INSTANTIATE_TEST_SUITE_P(Actions, LaunchdTeardown,
                         ::testing::Combine(::testing::Values("restart", "update-binary", "enable-service",
                                                              "disable-service", "stop"),
                                            ::testing::Values("5", "37", "0", "unlisted")),
                         [](const auto& info) {
                           const std::string refusal = std::get<1>(info.param);
                           std::string name = std::string(std::get<0>(info.param)) +
                                              (refusal == "unlisted" ? "_RefusedUnlisted" : "_LoadExits" + refusal);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// The wait for launchd shows its elapsed time on a terminal, and only there
// (the table above runs without one and sees nothing on standard error).
TEST(LaunchdAgent, TheWaitForLaunchdShowsItsTimeOnATerminal) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const std::map<std::string, std::string> slow = {{"TESTBED_LAUNCHD_TEARDOWN_MS", "4000"}};
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}, {.env = slow}).exitCode, 0);
  ASSERT_NE(waitForNewAgentPid(sandbox), 0);
  auto stop = SpawnRelaydeck(sandbox, {"-stop"}, slow);
  // Each second is one line rewritten in place; which seconds show depends on the machine's pace.
  EXPECT_TRUE(stop->Expect("\r等待 launchd 结束原有任务…已等待 "));
  EXPECT_TRUE(stop->Expect(" 秒\x1b[K"));
  EXPECT_TRUE(stop->Expect("frpc 已停止（模式：service）\n"));
  // The terminal's view drops erasures; the bytes show the line erased before the outcome.
  EXPECT_NE(stop->Raw().find(" 秒\x1b[K\r\x1b[Kfrpc 已停止（模式：service）\n"), std::string::npos) << stop->Raw();
  EXPECT_EQ(stop->WaitExit(), 0);
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
}

// relaydeck's own disable leaves no disabled override behind, so one means
// the user or the system switched the job off; the words follow the macOS.
TEST(LaunchdAgent, OnlySomeoneElsesSwitchIsReportedAndInTheRunningMacOSsWords) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const std::string domain = "gui/" + std::to_string(getuid());
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).exitCode, 0);
  EXPECT_EQ(launchctl(sandbox, {"print-disabled", domain}).out, "disabled services = {\n}\n");

  // The user switches the job off with launchd's own override.
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  ASSERT_EQ(launchctl(sandbox, {"unload", "-w", plistPath(sandbox)}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return launchctl(sandbox, {"list", kLabel}).exitCode == 113; }, 10s));
  const RunOptions monterey{.env = {{"RELAYDECK_TESTBED_MACOS_VERSION", "12.7"}}};
  EXPECT_EQ(launchctl(sandbox, {"print-disabled", domain}, monterey).out,
            "disabled services = {\n\t\"com.frpc.client\" => true\n}\n");
  const std::string command = "launchctl enable " + domain + "/com.frpc.client";
  RunResult old = sandbox.Relaydeck({"-start"}, monterey);
  EXPECT_EQ(old.exitCode, 1);
  EXPECT_EQ(old.err, "启动失败：加载 launchd 配置失败: exit status 5: " + kBootstrapRefused + "；launchd "
                     "已禁用自启服务，可执行 " + command + " 解除后重试\n");
  EXPECT_EQ(sandbox.Relaydeck({"-status"}, monterey).out, "frpc 未运行（launchd 已禁用自启服务，可执行 " + command + " 解除）\n");
  // The doctor and the menu's header name the same override, not a Login Items switch macOS 12 has not.
  const RunResult doctor = sandbox.Relaydeck({"-doctor"}, monterey);
  EXPECT_NE(doctor.out.find("✗ 运行：launchd 已禁用自启服务，frpc 未运行\n  → 执行 " + command + "，再执行 relaydeck -start\n"),
            std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("登录项"), std::string::npos) << doctor.out;
  RunResult ventura = sandbox.Relaydeck({"-start"}, {.env = {{"RELAYDECK_TESTBED_MACOS_VERSION", "14.4"}}});
  EXPECT_EQ(ventura.err, "启动失败：加载 launchd 配置失败: exit status 5: " + kBootstrapRefused + "；自启服务已在 "
                         "系统设置 › 通用 › 登录项 中被关闭，请在那里打开 frpc 的开关后重试\n");

  // The command the words give clears it.
  ASSERT_EQ(launchctl(sandbox, {"enable", domain + "/com.frpc.client"}).exitCode, 0);
  RunResult started = sandbox.Relaydeck({"-start"}, monterey);
  EXPECT_EQ(started.out, "frpc 已启动（模式：service）\n" + LoggedIn("127.0.0.1:7000")) << started.err;
  EXPECT_NE(waitForNewAgentPid(sandbox), 0);

  // Enabling on macOS 12 names the override again, not the Login Items of 13 and later.
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return launchctl(sandbox, {"list", kLabel}).exitCode == 113; }, 10s));
  RunResult enabled = sandbox.Relaydeck({"-enable-service"}, monterey);
  EXPECT_EQ(enabled.out, "自启服务已安装（类型：launchd）\n" + LoggedIn("127.0.0.1:7000") +
                             "若自启服务被 launchd 禁用（launchctl disable 或 unload -w），frpc 将不会在登录时启动；执行 " +
                             command + " 可解除。\n")
      << enabled.err;
}

// Another directory's agent is that directory's to remove, unless its frpc
// is gone with it.
TEST(LaunchdAgent, DisablingAnotherDirectorysAgentIsRefusedUnlessItsFrpcIsGone) {
  Sandbox sandbox;
  const std::string other = sandbox.root() + "/other";
  std::filesystem::create_directory(other);
  installFrpc(sandbox, {.cwd = other});
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}, {.cwd = other}).exitCode, 0);
  const pid_t theirs = waitForNewAgentPid(sandbox);
  ASSERT_NE(theirs, 0);
  installFrpc(sandbox);

  const std::string program = other + "/frpc/frpc";
  RunResult refused = sandbox.Relaydeck({"-disable-service"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "卸载自启服务失败：自启服务属于另一个目录：" + program +
                             "；如要卸载，请在该目录中执行 -disable-service\n");
  EXPECT_TRUE(Exists(plistPath(sandbox)));
  EXPECT_EQ(agentPid(sandbox), theirs);

  ASSERT_EQ(unlink(program.c_str()), 0);
  RunResult removed = sandbox.Relaydeck({"-disable-service"});
  EXPECT_EQ(removed.exitCode, 0);
  EXPECT_EQ(removed.out, "自启服务已卸载（类型：launchd），它属于另一个目录（运行 " + program +
                             "，该文件已不存在），frpc 已停止\n");
  EXPECT_EQ(removed.err, "");
  EXPECT_FALSE(Exists(plistPath(sandbox)));
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  EXPECT_FALSE(IsAlive(theirs));
}

// The agent's job in the user/UID domain, which the legacy subcommands act
// on over SSH: nothing may ever be loaded there.
bool loadedOverSsh(const Sandbox& sandbox) {
  return launchctl(sandbox, {"list", kLabel}, {.env = {{"TESTBED_LAUNCHCTL_SSH", "1"}}}).exitCode != 113;
}

// launchd answers a load or a start before it spawns frpc: each action that
// has launchd start frpc waits for the process, shorter or longer than a
// second, and ends with one frpc running under the agent.
class LaunchdSpawn : public ::testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(LaunchdSpawn, AJobNotYetSpawnedIsWaitedFor) {
  const auto [action, delay] = GetParam();
  Sandbox sandbox;
  installFrpc(sandbox);
  const std::string binary = sandbox.work() + "/frpc/frpc";
  if (std::string(action) == "update-binary") WriteFile(binary, ReadFile(StandinPreviousFrpcPath()), 0755);
  const RunOptions delayed{.env = {{"TESTBED_LAUNCHD_SPAWN_DELAY_MS", delay}}};
  const std::string up = LoggedIn("127.0.0.1:7000");
  RunResult enabled = sandbox.Relaydeck({"-enable-service"}, delayed);
  ASSERT_EQ(enabled.out, ServiceEnabled(up)) << enabled.err;
  ASSERT_EQ(enabled.exitCode, 0);
  const pid_t first = waitForNewAgentPid(sandbox);
  ASSERT_NE(first, 0);

  RunResult r;
  std::string out;
  if (std::string(action) == "restart") {
    r = sandbox.Relaydeck({"-restart"}, delayed);
    out = "frpc 已重启（模式：service）\n" + up;
  } else if (std::string(action) == "stop-start") {
    ASSERT_EQ(sandbox.Relaydeck({"-stop"}, delayed).exitCode, 0);
    r = sandbox.Relaydeck({"-start"}, delayed);
    out = "frpc 已启动（模式：service）\n" + up;
  } else if (std::string(action) == "update-binary") {
    r = sandbox.Relaydeck({"-update-binary"}, delayed);
    out = "frpc 已更新并重新启动（模式：service）：" + binary + "（版本：0.64.0 → " STANDIN_FRPC_VERSION "）\n" + up;
  } else {
    r = sandbox.Relaydeck({"-enable-service"}, delayed);
    out = ServiceEnabled(up);
  }
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  const pid_t now = waitForNewAgentPid(sandbox, first);
  ASSERT_NE(now, 0);
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{now});
  EXPECT_TRUE(Exists(plistPath(sandbox))) << "the agent is kept";
}

INSTANTIATE_TEST_SUITE_P(Actions, LaunchdSpawn,
                         ::testing::Combine(::testing::Values("enable-service", "restart", "stop-start", "update-binary"),
                                            ::testing::Values("200", "1500")),
                         [](const auto& info) {
                           std::string name = std::string(std::get<0>(info.param)) + "_SpawnedAfter" +
                                              std::get<1>(info.param) + "ms";
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

// A job launchd has not spawned when the start's verdict is due is no frpc
// that exited: the agent stays, loaded, for launchd to start frpc later.
TEST(LaunchdAgent, AJobLaunchdHasNotSpawnedWithinTheBoundKeepsTheAgent) {
  Sandbox sandbox;
  installFrpc(sandbox);
  RunResult r = sandbox.Relaydeck({"-enable-service"}, {.env = {{"TESTBED_LAUNCHD_SPAWN_DELAY_MS", "60000"}}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "安装自启服务失败：launchd 尚未启动 frpc（已等待 12 秒）；自启服务已保留，launchd 启动 frpc 后可用 -status 查看\n");
  EXPECT_TRUE(Exists(plistPath(sandbox)));
  RunResult listed = launchctl(sandbox, {"list", kLabel});
  EXPECT_EQ(listed.exitCode, 0) << "still loaded";
  EXPECT_EQ(listed.out.find("\"PID\""), std::string::npos);
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
}

// The wait for launchd to spawn frpc shows on the start's waiting line, and
// a Ctrl-C ends it as it ends that wait: the agent stays.
TEST(LaunchdAgent, ACtrlCEndsTheWaitForLaunchdToSpawnFrpc) {
  Sandbox sandbox;
  installFrpc(sandbox);
  auto enable = SpawnRelaydeck(sandbox, {"-enable-service"}, {{"TESTBED_LAUNCHD_SPAWN_DELAY_MS", "60000"}});
  ASSERT_TRUE(enable->Expect("等待 frpc 登录服务器 127.0.0.1:7000 …"));
  enable->Send("\x03");
  EXPECT_TRUE(enable->Expect(
      "安装自启服务失败：launchd 尚未启动 frpc（等待被中断）；自启服务已保留，launchd 启动 frpc 后可用 -status 查看\n"));
  // The held Ctrl-C ends the program once the outcome is said.
  EXPECT_EQ(enable->WaitExit(), std::nullopt) << "ended by the signal";
  EXPECT_TRUE(Exists(plistPath(sandbox)));
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 0) << "still loaded";
}

// Over SSH every action names the console's domain, so it acts on the agent
// loaded from the console: the status finds it, a stop stops it, a start or
// restart loads no second copy, a disable removes it.
TEST(LaunchdAgent, OverSshEveryActionReachesTheConsolesAgent) {
  const std::map<std::string, std::string> ssh = {{"TESTBED_LAUNCHCTL_SSH", "1"}};
  const std::string up = LoggedIn("127.0.0.1:7000");
  struct Case {
    std::string option;
    bool stoppedFirst;  // the console stopped the agent's frpc before
    std::string out;    // what the action prints ("" for -status and -doctor, checked apart)
    bool runsAfter;     // the agent's frpc runs afterwards
  };
  const Case cases[] = {
      {"-status", false, "", true},
      {"-stop", false, "frpc 已停止（模式：service）\n", false},
      {"-start", true, "frpc 已启动（模式：service）\n" + up, true},
      {"-restart", false, "frpc 已重启（模式：service）\n" + up, true},
      {"-enable-service", false, ServiceEnabled(up), true},
      {"-disable-service", false, "自启服务已卸载（类型：launchd），frpc 已停止\n", false},
      {"-update-binary", false, "", true},
      {"-doctor", false, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Sandbox sandbox;
    installFrpc(sandbox);
    const std::string binary = sandbox.work() + "/frpc/frpc";
    if (c.option == "-update-binary") WriteFile(binary, ReadFile(StandinPreviousFrpcPath()), 0755);
    ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
    pid_t console = waitForNewAgentPid(sandbox);
    ASSERT_NE(console, 0);
    if (c.stoppedFirst) {
      ASSERT_EQ(sandbox.Relaydeck({"-stop"}).exitCode, 0);
      console = 0;
    }

    RunResult r = sandbox.Relaydeck({c.option}, {.env = ssh});
    // The doctor's verdict weighs more than launchd (no frps listens here).
    if (c.option != "-doctor") {
      EXPECT_EQ(r.exitCode, 0) << r.err;
    }
    if (c.option == "-status") {
      EXPECT_TRUE(r.out.starts_with("frpc 正在运行 (pid=" + std::to_string(console) + ")\n")) << r.out;
    } else if (c.option == "-doctor") {
      EXPECT_NE(r.out.find("frpc 由自启服务运行 (pid=" + std::to_string(console) + ")"), std::string::npos) << r.out;
    } else if (c.option == "-update-binary") {
      EXPECT_EQ(r.out, "frpc 已更新并重新启动（模式：service）：" + binary + "（版本：0.64.0 → " STANDIN_FRPC_VERSION
                       "）\n" + up);
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(loadedOverSsh(sandbox)) << "a copy in the SSH session's own domain";
    if (!c.runsAfter) {
      EXPECT_TRUE(WaitFor([&] { return FrpcProcesses(sandbox).empty(); }, 5s));
      EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
      continue;
    }
    const pid_t after = waitForNewAgentPid(sandbox);
    ASSERT_NE(after, 0);
    EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{after});
  }
}

// A bootstrap refused for want of a login session (125, as reported also
// over SSH) says so and what to do, and loads nothing anywhere.
TEST(LaunchdAgent, ABootstrapRefusedForWantOfALoginSaysSo) {
  const RunOptions refusing{.env = {{"TESTBED_LAUNCHCTL_SSH", "1"}, {"TESTBED_LAUNCHCTL_FAIL", "bootstrap:125"}}};
  const std::string refused = "加载 launchd 配置失败: exit status 125: launchctl: bootstrap failed (TESTBED_LAUNCHCTL_FAIL)；" +
                              noLogin() + "，自启服务现在无法加载：" + kNoLoginAdvice;
  Sandbox sandbox;
  installFrpc(sandbox);
  RunResult enable = sandbox.Relaydeck({"-enable-service"}, refusing);
  EXPECT_EQ(enable.exitCode, 1);
  EXPECT_EQ(enable.out, "");
  EXPECT_EQ(enable.err, "安装自启服务失败：" + refused + "\n");
  EXPECT_FALSE(Exists(plistPath(sandbox)));

  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  ASSERT_NE(waitForNewAgentPid(sandbox), 0);
  ASSERT_EQ(sandbox.Relaydeck({"-stop"}).exitCode, 0);
  RunResult start = sandbox.Relaydeck({"-start"}, refusing);
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.err, "启动失败：" + refused + "\n");
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
  EXPECT_FALSE(loadedOverSsh(sandbox));
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
}

// An enable over SSH replaces the console's running agent: launchd boots it
// out, then refuses the new load for want of a login. The agent's file stays
// as it was, for the next login at the Mac, and the words say frpc stopped.
TEST(LaunchdAgent, AnEnableRefusedAfterTheBootoutKeepsTheAgentsFile) {
  Sandbox sandbox;
  installFrpc(sandbox);
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  ASSERT_NE(waitForNewAgentPid(sandbox), 0);
  const std::string agent = ReadFile(plistPath(sandbox));

  RunResult enable = sandbox.Relaydeck(
      {"-enable-service"}, {.env = {{"TESTBED_LAUNCHCTL_SSH", "1"}, {"TESTBED_LAUNCHCTL_FAIL", "bootstrap:125"}}});
  EXPECT_EQ(enable.exitCode, 1);
  EXPECT_EQ(enable.err, "安装自启服务失败：加载 launchd 配置失败: exit status 125: launchctl: bootstrap failed "
                        "(TESTBED_LAUNCHCTL_FAIL)；" + noLogin() + "，自启服务现在无法加载：" + kNoLoginAdvice +
                            "；原有的自启服务已卸载，frpc 已停止；原有的自启配置已保留，该用户下次登录这台 Mac 时由 launchd 加载\n");
  EXPECT_EQ(ReadFile(plistPath(sandbox)), agent);
  EXPECT_FALSE(loadedOverSsh(sandbox));
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});

  // At the Mac, the kept agent loads again.
  ASSERT_EQ(sandbox.Relaydeck({"-start"}).exitCode, 0);
  EXPECT_NE(waitForNewAgentPid(sandbox), 0);

  // The loaded agent's file gone: the new one this enable wrote is the agent now, and stays.
  ASSERT_EQ(unlink(plistPath(sandbox).c_str()), 0);
  enable = sandbox.Relaydeck({"-enable-service"},
                             {.env = {{"TESTBED_LAUNCHCTL_SSH", "1"}, {"TESTBED_LAUNCHCTL_FAIL", "bootstrap:125"}}});
  EXPECT_EQ(enable.exitCode, 1);
  EXPECT_TRUE(enable.err.ends_with("；原有的自启服务已卸载，frpc 已停止；新的自启配置已保留，该用户下次登录这台 Mac 时由 launchd 加载\n"))
      << enable.err;
  EXPECT_TRUE(Exists(plistPath(sandbox)));
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
}

// A Mac nobody is logged in at (after a power cut, reached over SSH): launchd
// has no gui/UID domain and says so with 112 or with 125. Without an agent
// frpc runs in the background as anywhere; with one, nothing may start a
// background frpc that the agent would duplicate at the login.
class NoGraphicalLogin : public ::testing::TestWithParam<const char*> {
 protected:
  RunResult run(const std::vector<std::string>& args) {
    return sandbox.Relaydeck(args, {.env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", GetParam()}}});
  }
  Sandbox sandbox;
};

TEST_P(NoGraphicalLogin, WithoutAnAgentEveryActionRunsFrpcInTheBackground) {
  installFrpc(sandbox);
  const std::string up = LoggedIn("127.0.0.1:7000");
  RunResult status = run({"-status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "frpc 未运行（PID 文件不存在）\n");
  RunResult start = run({"-start"});
  EXPECT_EQ(start.exitCode, 0) << start.err;
  EXPECT_EQ(start.out, "frpc 已启动（模式：process）\n" + up);
  const std::string first = std::to_string(std::stol(ReadFile(sandbox.Frpc("frpc.pid"))));
  EXPECT_TRUE(run({"-status"}).out.starts_with("frpc 正在运行 (pid=" + first + ")\n"));
  RunResult restart = run({"-restart"});
  EXPECT_EQ(restart.exitCode, 0) << restart.err;
  EXPECT_EQ(restart.out, "frpc 已重启（模式：process）\n" + up);
  EXPECT_EQ(run({"-logs"}).exitCode, 0);
  const std::string binary = sandbox.work() + "/frpc/frpc";
  WriteFile(binary + ".new", ReadFile(StandinPreviousFrpcPath()), 0755);
  EXPECT_EQ(std::rename((binary + ".new").c_str(), binary.c_str()), 0);
  RunResult update = run({"-update-binary"});
  EXPECT_EQ(update.exitCode, 0) << update.err;
  EXPECT_EQ(update.out, "frpc 已更新并重新启动（模式：process）：" + binary + "（版本：0.64.0 → " STANDIN_FRPC_VERSION "）\n" + up);

  RunResult enable = run({"-enable-service"});
  EXPECT_EQ(enable.exitCode, 1);
  EXPECT_EQ(enable.err, "安装自启服务失败：" + noLogin() + "，自启服务现在无法加载：" + kNoLoginAdvice + "\n");
  EXPECT_FALSE(Exists(sandbox.home() + "/Library"));
  RunResult doctor = run({"-doctor"});
  EXPECT_NE(doctor.out.find("! 开机自启：" + noLogin() + "，现在无法加载自启服务\n  → " + kNoLoginAdvice + "\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("✓ 运行：frpc 以后台进程运行"), std::string::npos) << doctor.out;

  RunResult menu = sandbox.Relaydeck({"-menu"}, {.stdinData = "5\n", .env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", GetParam()}}});
  EXPECT_NE(menu.out.find(" | 自启: 未启用（当前未登录这台 Mac）\n"), std::string::npos) << menu.out;

  RunResult stop = run({"-stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(stop.out, "frpc 已停止（模式：process）\n");
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
}

TEST_P(NoGraphicalLogin, WithAnAgentNothingStartsAnFrpcTheLoginWouldDuplicate) {
  installFrpc(sandbox);
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  ASSERT_NE(waitForNewAgentPid(sandbox), 0);
  // The user logs out: launchd ends the session's jobs, and the agent's file stays.
  ASSERT_EQ(launchctl(sandbox, {"testbed-shutdown"}).exitCode, 0);
  const std::string agent = ReadFile(plistPath(sandbox));

  RunResult status = run({"-status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "frpc 未运行（自启服务已安装，会在该用户登录这台 Mac 时由 launchd 加载；" + noLogin() + "）\n");
  RunResult menu = sandbox.Relaydeck({"-menu"}, {.stdinData = "5\n", .env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", GetParam()}}});
  EXPECT_NE(menu.out.find(" | 自启: \x1b[33m已启用（登录这台 Mac 后加载）\x1b[0m\n"), std::string::npos) << menu.out;
  const std::string refusal = "自启服务已安装，会在该用户登录这台 Mac 时由 launchd 加载；" + noLogin() +
                              "，现在无法启动它，也不会改用后台 frpc（登录后会与自启服务的 frpc 重复）：" + kNoLoginAdvice + "\n";
  RunResult start = run({"-start"});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err, "启动失败：" + refusal);
  RunResult restart = run({"-restart"});
  EXPECT_EQ(restart.exitCode, 1);
  EXPECT_EQ(restart.err, "重启失败：" + refusal);
  RunResult enable = run({"-enable-service"});
  EXPECT_EQ(enable.exitCode, 1);
  EXPECT_EQ(enable.err, "安装自启服务失败：" + noLogin() + "，自启服务现在无法加载：" + kNoLoginAdvice + "\n");
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.pid")));
  EXPECT_EQ(ReadFile(plistPath(sandbox)), agent);

  RunResult doctor = run({"-doctor"});
  EXPECT_NE(doctor.out.find("✗ 开机自启：自启服务已安装，但" + noLogin() + "，frpc 要等该用户登录后才由 launchd 启动\n  → " +
                            kNoLoginAdvice + "\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("运行："), std::string::npos) << "said once\n" << doctor.out;
  RunResult stop = run({"-stop"});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  RunResult disable = run({"-disable-service"});
  EXPECT_EQ(disable.exitCode, 0) << disable.err;
  EXPECT_EQ(disable.out, "自启服务已卸载（类型：launchd）：当前用户没有在这台 Mac 上登录，launchd 中没有需要卸载的任务，已删除自启配置文件\n");
  EXPECT_FALSE(Exists(plistPath(sandbox)));
  // Nothing is left for the login to load: the background frpc is the way now.
  RunResult background = run({"-start"});
  EXPECT_EQ(background.exitCode, 0) << background.err;
  EXPECT_EQ(background.out, "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  EXPECT_EQ(run({"-stop"}).exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, NoGraphicalLogin, ::testing::Values("112", "125"),
                         [](const auto& info) { return std::string("Exit") + info.param; });

// launchd's 5 is a catch-all: only a bootout moments before makes it the
// teardown. Without one it is tried again for two seconds, then reported
// with its known causes; a fresh enable leaves no agent behind, and one that
// was there stays as it was.
TEST(LaunchdAgent, ABootstrapRefusedWithoutARecentBootoutNamesItsCauses) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const std::string domain = "gui/" + std::to_string(getuid());
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  ASSERT_NE(waitForNewAgentPid(sandbox), 0);
  // Booted out by someone else, and the file made writable by others.
  ASSERT_EQ(launchctl(sandbox, {"bootout", domain + "/" + kLabel}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return launchctl(sandbox, {"list", kLabel}).exitCode == 113; }, 10s));
  ASSERT_EQ(chmod(plistPath(sandbox).c_str(), 0666), 0);
  auto begun = std::chrono::steady_clock::now();
  RunResult start = sandbox.Relaydeck({"-start"});
  auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.err, "启动失败：加载 launchd 配置失败: exit status 5: " + kBootstrapRefused + "；自启配置文件 " +
                           plistPath(sandbox) +
                           " 不属于当前用户或可被其他用户写入，launchd 不会加载它：执行 relaydeck -disable-service 后再执行 "
                           "relaydeck -enable-service 重写它\n");
  EXPECT_GE(took, 2s) << "tried again for two seconds";
  EXPECT_LT(took, 20s) << "not waited as a teardown";
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
  // On a terminal the retry shows, in its own words.
  auto shown = SpawnRelaydeck(sandbox, {"-start"});
  EXPECT_TRUE(shown->Expect("\rlaunchd 拒绝了加载，正在重试…已等待 1 秒\x1b[K"));
  EXPECT_TRUE(shown->Expect("启动失败：加载 launchd 配置失败"));
  EXPECT_EQ(shown->WaitExit(), 1);
  EXPECT_EQ(shown->Raw().find("结束原有任务"), std::string::npos) << shown->Raw();

  // A fresh enable refused leaves nothing launchd would load at the next login.
  ASSERT_EQ(sandbox.Relaydeck({"-disable-service"}).exitCode, 0);
  const std::string causes =
      "；launchd 拒绝加载自启服务，已知的原因有：自启配置文件不属于当前用户或可被其他用户写入、frpc 在 系统设置 › 通用 › "
      "登录项 中被关闭、后台任务管理（Background Task Management）不允许它";
  const RunOptions refusing{.env = {{"TESTBED_LAUNCHCTL_FAIL", "bootstrap:5"}}};
  RunResult fresh = sandbox.Relaydeck({"-enable-service"}, refusing);
  EXPECT_EQ(fresh.exitCode, 1);
  EXPECT_EQ(fresh.err, "安装自启服务失败：加载 launchd 配置失败: exit status 5: launchctl: bootstrap failed "
                       "(TESTBED_LAUNCHCTL_FAIL)" + causes + "\n");
  EXPECT_FALSE(Exists(plistPath(sandbox)));
  // An agent's file that was there before is put back byte for byte, mode included.
  WriteFile(plistPath(sandbox), "<!-- the user's own -->\n", 0600);
  RunResult kept = sandbox.Relaydeck({"-enable-service"}, refusing);
  EXPECT_EQ(kept.exitCode, 1);
  EXPECT_EQ(ReadFile(plistPath(sandbox)), "<!-- the user's own -->\n");
  struct stat st{};
  ASSERT_EQ(stat(plistPath(sandbox).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
}

// bootout may answer 36 ("Operation now in progress") while the job still
// ends: the teardown has begun, and each action waits for it as after a 0.
TEST(LaunchdAgent, ABootoutInProgressIsWaitedFor) {
  Sandbox sandbox;
  installFrpc(sandbox);
  const RunOptions stubborn{.env = {{"FRPC_STANDIN_IGNORE_TERM", "1"}}};
  const RunOptions inProgress{.env = {{"FRPC_STANDIN_IGNORE_TERM", "1"}, {"TESTBED_LAUNCHCTL_BOOTOUT_IN_PROGRESS", "1"}}};
  const std::string up = LoggedIn("127.0.0.1:7000");
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}, stubborn).exitCode, 0);
  pid_t pid = waitForNewAgentPid(sandbox);
  ASSERT_NE(pid, 0);

  RunResult stop = sandbox.Relaydeck({"-stop"}, inProgress);
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  EXPECT_EQ(stop.out, "frpc 已停止（模式：service）\n");
  EXPECT_FALSE(IsAlive(pid));
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);

  ASSERT_EQ(sandbox.Relaydeck({"-start"}, stubborn).exitCode, 0);
  pid = waitForNewAgentPid(sandbox);
  ASSERT_NE(pid, 0);
  RunResult replaced = sandbox.Relaydeck({"-enable-service"}, inProgress);
  EXPECT_EQ(replaced.exitCode, 0) << replaced.err;
  EXPECT_EQ(replaced.out, ServiceEnabled(up));
  EXPECT_FALSE(IsAlive(pid));
  pid = waitForNewAgentPid(sandbox, pid);
  ASSERT_NE(pid, 0);

  RunResult disable = sandbox.Relaydeck({"-disable-service"}, inProgress);
  EXPECT_EQ(disable.exitCode, 0) << disable.err;
  EXPECT_EQ(disable.out, "自启服务已卸载（类型：launchd），frpc 已停止\n");
  EXPECT_FALSE(IsAlive(pid));
  EXPECT_FALSE(Exists(plistPath(sandbox)));
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 113);
}

// An enable over a running agent asks launchd's enable first: refused, it
// leaves the agent running as it was. A refusal after the old agent went
// says that frpc stopped, what was kept and how to bring it back.
TEST(LaunchdAgent, AnEnableRefusedOverARunningAgentChangesNothingOrSaysWhatItChanged) {
  Sandbox sandbox;
  installFrpc(sandbox);
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  const pid_t pid = waitForNewAgentPid(sandbox);
  ASSERT_NE(pid, 0);
  const std::string agent = ReadFile(plistPath(sandbox));

  RunResult noSession = sandbox.Relaydeck({"-enable-service"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "enable:125"}}});
  EXPECT_EQ(noSession.exitCode, 1);
  EXPECT_EQ(noSession.err, "安装自启服务失败：launchctl enable 失败: exit status 125: launchctl: enable failed "
                           "(TESTBED_LAUNCHCTL_FAIL)；" + noLogin() + "，自启服务现在无法加载：" + kNoLoginAdvice + "\n");
  RunResult other = sandbox.Relaydeck({"-enable-service"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "enable:1"}}});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_EQ(other.err, "安装自启服务失败：launchctl enable 失败: exit status 1: launchctl: enable failed (TESTBED_LAUNCHCTL_FAIL)\n");
  EXPECT_EQ(agentPid(sandbox), pid) << "the running agent is as it was";
  EXPECT_EQ(ReadFile(plistPath(sandbox)), agent);

  RunResult after = sandbox.Relaydeck({"-enable-service"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "bootstrap:3"}}});
  EXPECT_EQ(after.exitCode, 1);
  EXPECT_EQ(after.err, "安装自启服务失败：加载 launchd 配置失败: exit status 3: launchctl: bootstrap failed "
                       "(TESTBED_LAUNCHCTL_FAIL)；原有的自启服务已卸载，frpc 已停止；原有的自启配置已保留，问题解决后执行 "
                       "relaydeck -start 重新加载\n");
  EXPECT_FALSE(IsAlive(pid));
  EXPECT_EQ(ReadFile(plistPath(sandbox)), agent);
  EXPECT_EQ(sandbox.Relaydeck({"-start"}).exitCode, 0);
  EXPECT_NE(waitForNewAgentPid(sandbox, pid), 0);
}

// Recent macOS keeps a job switched off in Login Items loaded, not running,
// and refuses to kickstart it: that is "switched off", with its advice.
TEST(LaunchdAgent, ADisabledJobThatStaysLoadedIsSwitchedOff) {
  Sandbox sandbox;
  installFrpc(sandbox);
  ASSERT_EQ(sandbox.Relaydeck({"-enable-service"}).exitCode, 0);
  const pid_t pid = waitForNewAgentPid(sandbox);
  ASSERT_NE(pid, 0);
  ASSERT_EQ(launchctl(sandbox, {"testbed-login-item", kLabel, "off"}, {.env = {{"TESTBED_LAUNCHD_DISABLED_STAYS_LOADED", "1"}}})
                .exitCode,
            0);
  ASSERT_TRUE(WaitFor([&] { return !IsAlive(pid); }, 5s));
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, 0) << "still loaded";

  RunResult status = sandbox.Relaydeck({"-status"});
  EXPECT_EQ(status.out, "frpc 未运行（自启服务已在 系统设置 › 通用 › 登录项 中被关闭）\n");
  RunResult start = sandbox.Relaydeck({"-start"});
  EXPECT_EQ(start.exitCode, 1);
  EXPECT_EQ(start.err, "启动失败：launchctl kickstart 失败: exit status 119: Could not kickstart service "
                       "\"com.frpc.client\": 119: Service is disabled；自启服务已在 系统设置 › 通用 › 登录项 中被关闭，请在那里打开 "
                       "frpc 的开关后重试\n");
  RunResult doctor = sandbox.Relaydeck({"-doctor"});
  EXPECT_NE(doctor.out.find("✗ 运行：自启服务已在 系统设置 › 通用 › 登录项 中被关闭，frpc 未运行\n"), std::string::npos) << doctor.out;
  RunResult menu = sandbox.Relaydeck({"-menu"}, {.stdinData = "5\n"});
  EXPECT_NE(menu.out.find(" | 自启: \x1b[33m已在登录项中关闭\x1b[0m\n"), std::string::npos) << menu.out;
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{});
}

}  // namespace
}  // namespace relaydeck::testing
