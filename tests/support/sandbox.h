#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

// Test support: a throw-away sandbox (working directory, HOME, PATH) and a way
// to run programs in it with their output captured.
namespace relaydeck::testing {

// What -enable-service prints when the agent is installed and its frpc stays up.
// -enable-service's words when all went well, around frpc's verdict (its lines).
inline std::string ServiceEnabled(const std::string& verdict) {
  return "自启服务已安装（类型：launchd）\n" + verdict +
         "macOS 将通知“已添加后台项目”。请保持 系统设置 › 通用 › 登录项 中 frpc 的开关为打开状态，关闭后 frpc 将不会在登录时启动。\n";
}
// The same on macOS 11 and 12, which have no Login Items switch for agents: launchd's override, for user uid.
inline std::string ServiceEnabledBefore13(const std::string& verdict, unsigned uid) {
  return "自启服务已安装（类型：launchd）\n" + verdict +
         "若自启服务被 launchd 禁用（launchctl disable 或 unload -w），frpc 将不会在登录时启动；执行 launchctl enable gui/" +
         std::to_string(uid) + "/com.frpc.client 可解除。\n";
}
// text without the colours, time stamps, levels and source lines of frpc's log
// lines ("2026-12-16 18:16:51.106 [I] [sub/root.go:149] "), for what they say.
inline std::string WithoutStamps(const std::string& text) {
  static const std::regex stamp(R"(\x1b\[[0-9;]*m|\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[TDIWE]\] \[[^\]]*\.(go|cpp):\d+\] )");
  return std::regex_replace(text, stamp, "");
}
// frpc's verdict when it logged in to server and started proxies ("、" between them; empty: none).
inline std::string LoggedIn(const std::string& server, const std::string& proxies = "") {
  return "已登录服务器 " + server + (proxies.empty() ? "（配置中没有代理）" : "，代理已启动：" + proxies) + "\n";
}

std::string ProgramPath();          // the built relaydeck
std::string StandinFrpcPath();      // build/<preset>/testbed/frpc
std::string StandinPreviousFrpcPath();  // an older stand-in frpc: other bytes, version 0.64.0
std::string StandinLaunchctlPath(); // build/<preset>/testbed/launchctl
std::string TestSourceDir();        // tests/

struct RunResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string stdinData;
  std::map<std::string, std::string> env;  // added to (or replacing) the sandbox's
  std::vector<std::string> unsetEnv;
  std::optional<std::string> cwd;          // default: the sandbox's work directory
  bool asNobody = false;                   // run as an unprivileged user
  std::chrono::milliseconds timeout{30000};
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& root() const { return root_; }
  const std::string& work() const { return work_; }  // the working directory
  const std::string& home() const { return home_; }  // HOME
  const std::string& bin() const { return bin_; }    // first on PATH (holds launchctl)

  // The sandbox's environment: HOME, PATH, PWD and a marker every process
  // started in it inherits, so teardown can find them all.
  std::map<std::string, std::string> Environment() const;

  // Runs program with args (args exclude argv[0]).
  RunResult Run(const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {}) const;
  // Runs the built relaydeck.
  RunResult Relaydeck(const std::vector<std::string>& args, const RunOptions& options = {}) const;

  // Paths inside the work directory's frpc folder.
  std::string Frpc(const std::string& name = "") const;

  // Kills every process started in this sandbox (found by its marker).
  void KillAll() const;
  // Process ids of live processes carrying this sandbox's marker.
  std::vector<pid_t> Processes() const;

 private:
  std::string root_, work_, home_, bin_;
};

// A new directory for one test under TMPDIR (else /tmp), its name starting
// with prefix, resolved: on a Mac /tmp and TMPDIR lie behind symbolic links,
// and the kernel names the files of a running process by the resolved path.
std::string MakeTestDirectory(const std::string& prefix);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0644);
bool Exists(const std::string& path);
mode_t FileMode(const std::string& path);  // permission bits
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// Facts about a process, read from /proc on Linux and from the kernel's
// process table (sysctl, libproc) on macOS.
// Live and not a zombie.
bool IsAlive(pid_t pid);
// The file it runs ("" when gone or unknown).
std::string ExecutablePath(pid_t pid);
// Its command name, the executable's file name ("" when gone).
std::string ProcessName(pid_t pid);
// Its parent's process id (0 when gone).
pid_t ParentOf(pid_t pid);
// Its arguments, argv[0] first (none when gone or not ours to read).
std::vector<std::string> CommandLine(pid_t pid);
// Whether it runs the executable file at path (resolved), also when that
// file has been deleted or replaced since the process started it.
bool RunsExecutable(pid_t pid, const std::string& path);

// The frpc processes of this sandbox's directory: live processes started in
// it that run its frpc/frpc (or executable, when given), in whatever way. A
// task one of them forked (a sanitizer's helper as it exits) is part of that
// one, never a second frpc; nothing is told by a process's name.
std::vector<pid_t> FrpcProcesses(const Sandbox& sandbox, const std::string& executable = "");

// Whether this system has Linux's /proc: a process's descriptors and a
// thread's scheduling state are read there and nowhere else. A test of such a
// fact skips itself without it (GTEST_SKIP, saying which fact).
bool HasProcfs();

// What /proc says a process or thread is doing ("/proc/PID" or
// "/proc/self/task/TID"): its state letter ('S' while it waits for something,
// '\0' once gone), the CPU time it has used, and how often it left the CPU.
// Facts, not speeds: a thread blocked in a read changes none of them.
struct Activity {
  char state = '\0';
  long long cpuTicks = 0;
  long long switches = 0;
  bool operator==(const Activity&) const = default;
};
Activity ReadActivity(const std::string& procDir);
// The calling thread's "/proc/self/task/TID" ("" without /proc).
std::string ThisThreadProcDir();

}  // namespace relaydeck::testing
