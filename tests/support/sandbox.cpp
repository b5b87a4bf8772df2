/*
 * Makes a throw-away directory tree, runs programs in it and finds or kills whatever they leave
 * behind. Environment() puts the tree's root into a marker variable that child processes inherit.
 * Processes() then reads the environment of the system's processes and keeps those carrying that
 * exact entry; KillAll(), the destructor and FrpcProcesses() build on that list. The facts about a
 * process come from sysctl and libproc on macOS and from /proc elsewhere, behind the same function
 * names. Small file and waiting helpers complete it.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <libproc.h>
#include <sys/sysctl.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/portable.h"

extern char** environ;

namespace relaydeck::testing {

namespace {

// Environment() writes this name with the root as its value and Processes() searches for the same
// "name=root" text, so the two must stay in step. mkdtemp makes each root unique, which keeps
// sandboxes that run side by side from finding each other's processes.
constexpr const char* kMarker = "TESTBED_SANDBOX";

std::vector<std::string> envList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  for (const auto& [key, value] : env) list.push_back(key + "=" + value);
  return list;
}

// The pointers lead into the strings' own buffers: the vector passed in must outlive the result
// and stay unchanged until execve has used it. The closing null is how execve finds the end of the
// list.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::string ProgramPath() { return RELAYDECK_PROGRAM; }
std::string StandinFrpcPath() { return STANDIN_FRPC; }
std::string StandinPreviousFrpcPath() { return STANDIN_FRPC_PREVIOUS; }
std::string StandinLaunchctlPath() { return STANDIN_LAUNCHCTL; }
std::string TestSourceDir() { return TEST_SOURCE_DIR; }

std::string MakeTestDirectory(const std::string& prefix) {
  const char* tmpdir = std::getenv("TMPDIR");
  // A relative TMPDIR is passed over for /tmp. With TMPDIR "/var/tmp//" and prefix "x" the slashes
  // are trimmed and the pattern becomes "/var/tmp/x-XXXXXX", whose X's mkdtemp replaces in place.
  std::string base = tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp";
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  std::string pattern = base + "/" + prefix + "-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
  char resolved[PATH_MAX];
  if (realpath(pattern.c_str(), resolved) == nullptr) throw std::runtime_error("realpath failed: " + pattern);
  return resolved;
}

Sandbox::Sandbox() {
  root_ = MakeTestDirectory("relaydeck-test");
  // mkdtemp creates the directory with mode 0700, so it has to be widened before another user can
  // pass through it.
  chmod(root_.c_str(), 0755);  // reachable by the unprivileged user some tests run as
  work_ = root_ + "/work";
  home_ = root_ + "/home";
  bin_ = root_ + "/bin";
  for (const auto& dir : {work_, home_, bin_}) mkdir(dir.c_str(), 0755);
  if (Exists(StandinLaunchctlPath())) symlink(StandinLaunchctlPath().c_str(), (bin_ + "/launchctl").c_str());
}

Sandbox::~Sandbox() {
  // Processes go first, since a live one could still create files while the tree is being removed.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  KillAll();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// A fixed list: nothing of the test's own environment is passed on, so results don't depend on the
// shell that started the tests.
std::map<std::string, std::string> Sandbox::Environment() const {
  return {
      {"HOME", home_},
      {"PATH", bin_ + ":/usr/local/bin:/usr/bin:/bin"},
      {"PWD", work_},
      {"LANG", "C.UTF-8"},
      {"TERM", "xterm"},
      {kMarker, root_},
      // The launchd stand-in keeps its waits short in tests.
      {"TESTBED_LAUNCHD_THROTTLE_MS", "1000"},
      {"TESTBED_LAUNCHD_EXIT_TIMEOUT_MS", "2000"},
      // launchd answers a load or a start before it spawns the program.
      {"TESTBED_LAUNCHD_SPAWN_DELAY_MS", "300"},
  };
}

std::string Sandbox::Frpc(const std::string& name) const { return name.empty() ? work_ + "/frpc" : work_ + "/frpc/" + name; }

RunResult Sandbox::Relaydeck(const std::vector<std::string>& args, const RunOptions& options) const {
  return Run(ProgramPath(), args, options);
}

// Forks the program with its three standard streams on pipes, feeds stdin and collects both
// outputs in one poll loop, then reaps it.
RunResult Sandbox::Run(const std::string& program, const std::vector<std::string>& args,
                       const RunOptions& options) const {
  auto env = Environment();
  // Additions come before removals, so a key named in both env and unsetEnv ends up absent. PWD is
  // set last and follows an explicit cwd whatever those two said.
  for (const auto& [key, value] : options.env) env[key] = value;
  for (const auto& key : options.unsetEnv) env.erase(key);
  const std::string cwd = options.cwd.value_or(work_);
  if (options.cwd) env["PWD"] = cwd;

  std::vector<std::string> argv;
  if (options.asNobody) {
    // "--" ends setpriv's own options, so that the program's arguments starting with a dash are
    // left to the program.
    argv = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  // All of this is prepared before the fork: between fork and execve the child should make only
  // async-signal-safe calls, and allocating memory is not one.
  auto envStrings = envList(env);
  auto cArgv = cStrings(argv);
  auto cEnv = cStrings(envStrings);

  int in[2], out[2], err[2];
  if (PipeCloexec(in) != 0 || PipeCloexec(out) != 0 || PipeCloexec(err) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = fork();
  if (pid == 0) {
    // Copies made by dup2 do not carry the close-on-exec flag, so descriptors 0, 1 and 2 stay open
    // in the new program.
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // A directory that can't be entered shows up as exit code 126, a program that can't be
    // executed as 127. _exit leaves the exit handlers and stdio buffers inherited from the test
    // process alone.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    execve(cArgv[0], cArgv.data(), cEnv.data());
    _exit(127);
  }
  // The parent must give up the child's ends: while it held a write end itself, the reads below
  // would never see end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  RunResult result;
  std::size_t written = 0;
  int inFd = in[1];
  // With no input the pipe is closed at once, so a program that reads stdin gets end of file
  // instead of waiting.
  if (options.stdinData.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input could hang here while the child itself hangs on a full
    // stdout pipe that nobody is reading.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // A child may close stdin before taking all of its input; the write then has to fail with EPIPE,
  // not end the test process.
  signal(SIGPIPE, SIG_IGN);
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int outFd = out[0], errFd = err[0];
  bool killed = false;
  // Runs until both outputs reach end of file, not until the child exits, so bytes still in the
  // pipes are collected.
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // The 100 ms limit lets the deadline be checked even when no stream stirs. After the kill the
    // loop goes on draining output, and the result carries signal SIGKILL with exitCode still -1.
    int ready = poll(fds, n, 100);
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    if (ready <= 0) continue;
    for (int i = 0; i < n; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
      // below then returns 0 and retires that stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, options.stdinData.data() + written, options.stdinData.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // Closing after the last byte is what tells the child its input is complete.
        if (w < 0 || written == options.stdinData.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buffer[65536];
      ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == outFd ? result.out : result.err;
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  // Still open when the child closed both outputs without taking all of its input.
  if (inFd >= 0) close(inFd);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {

#ifdef __APPLE__

std::vector<pid_t> allPids() {
  // The first call only asks how many there are; 64 spare slots leave room for processes that
  // start before the second call fills the list.
  std::vector<pid_t> pids(static_cast<std::size_t>(std::max(proc_listallpids(nullptr, 0), 0)) + 64);
  const int n = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
  pids.resize(static_cast<std::size_t>(std::max(n, 0)));
  return pids;
}

// What the kernel keeps of pid's start (KERN_PROCARGS2: argc, the path it
// was executed as, the arguments, then the environment): argc as text, the
// arguments, then the environment; none for a process of another user's.
std::vector<std::string> argumentsAndEnvironment(pid_t pid, std::string* executed = nullptr) {
  int argmax = 0;
  std::size_t size = sizeof argmax;
  int maxName[] = {CTL_KERN, KERN_ARGMAX};
  if (sysctl(maxName, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return {};
  std::string buffer(static_cast<std::size_t>(argmax), '\0');
  size = buffer.size();
  int name[] = {CTL_KERN, KERN_PROCARGS2, pid};
  if (sysctl(name, 3, buffer.data(), &size, nullptr, 0) != 0 || size < sizeof(int)) return {};
  buffer.resize(size);
  int argc = 0;
  std::memcpy(&argc, buffer.data(), sizeof argc);
  std::vector<std::string> words{std::to_string(argc)};
  std::size_t at = buffer.find('\0', sizeof argc);  // after the executed path
  if (executed != nullptr) *executed = buffer.substr(sizeof argc, at - sizeof argc);
  while (at < buffer.size() && buffer[at] == '\0') ++at;
  // For example argc 2, "/bin/ls", padding, then "ls", "-l", "HOME=/x" gives the words "2", "ls",
  // "-l", "HOME=/x".
  while (at != std::string::npos && at < buffer.size() && buffer[at] != '\0') {
    const std::size_t end = buffer.find('\0', at);
    words.push_back(buffer.substr(at, end - at));
    at = end == std::string::npos ? end : end + 1;
  }
  return words;
}

std::vector<std::string> environmentOf(pid_t pid) {
  std::vector<std::string> words = argumentsAndEnvironment(pid);
  if (words.empty()) return {};
  // Skips the count and the arguments: with argc 2 that is 3 words, and the rest is environment.
  // The cap keeps the range valid when fewer words were read than argc promises.
  const std::size_t skip = std::min(words.size(), 1 + static_cast<std::size_t>(std::max(std::stoi(words.front()), 0)));
  return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(skip), words.end());
}

std::string executedPath(pid_t pid) {
  std::string executed;
  argumentsAndEnvironment(pid, &executed);
  char resolved[PATH_MAX];
  return realpath(executed.c_str(), resolved) != nullptr ? std::string(resolved) : executed;
}

bool isZombie(pid_t pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  // For a pid that doesn't exist the call can succeed and return no data, hence the test of size.
  return sysctl(name, 4, &info, &size, nullptr, 0) == 0 && size > 0 && info.kp_proc.p_stat == SZOMB;
}

#else

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Takes only names that are numbers to the last character; "self" or "sys" stop strtol at once
    // and are passed over.
    if (*end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return pids;
}

std::vector<std::string> environmentOf(pid_t pid) {
  std::vector<std::string> environment;
  std::ifstream environFile("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string item; std::getline(environFile, item, '\0');) environment.push_back(item);
  return environment;
}

bool isZombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string statLine;
  std::getline(stat, statLine);
  // The name in parentheses may itself hold spaces and brackets, as in "42 (a) b) S 1", so only
  // the last ')' reliably ends it. The state letter stands two characters further on.
  const auto close = statLine.rfind(')');
  return close != std::string::npos && close + 2 < statLine.size() && statLine[close + 2] == 'Z';
}

#endif

}  // namespace

#ifdef __APPLE__

bool IsAlive(pid_t pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  return sysctl(name, 4, &info, &size, nullptr, 0) == 0 && size > 0 && info.kp_proc.p_stat != SZOMB;
}

std::string ExecutablePath(pid_t pid) {
  char path[PROC_PIDPATHINFO_MAXSIZE] = {};
  return proc_pidpath(pid, path, sizeof path) > 0 ? std::string(path) : std::string();
}

std::string ProcessName(pid_t pid) {
  char name[2 * MAXCOMLEN + 1] = {};
  return proc_name(pid, name, sizeof name) > 0 ? std::string(name) : std::string();
}

pid_t ParentOf(pid_t pid) {
  int name[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, pid};
  kinfo_proc info{};
  std::size_t size = sizeof info;
  return sysctl(name, 4, &info, &size, nullptr, 0) == 0 && size > 0 ? info.kp_eproc.e_ppid : 0;
}

std::vector<std::string> CommandLine(pid_t pid) {
  const std::vector<std::string> words = argumentsAndEnvironment(pid);
  const int argc = words.empty() ? 0 : std::stoi(words.front());
  return std::vector<std::string>(words.begin() + std::min<std::size_t>(1, words.size()),
                                  words.begin() + std::min<std::size_t>(words.size(), 1 + static_cast<std::size_t>(argc)));
}

bool RunsExecutable(pid_t pid, const std::string& path) {
  const std::string running = ExecutablePath(pid);
  if (!running.empty()) return running == path;
  // proc_pidpath fails for a file deleted or renamed over since: the path
  // the process was started with is still in its arguments' area.
  return IsAlive(pid) && executedPath(pid) == path;
}

bool HasProcfs() { return false; }

std::string ThisThreadProcDir() { return {}; }

#else

bool IsAlive(pid_t pid) {
  // A process that is gone has no stat file; ReadFile then returns "", no ')' is found and the
  // answer is false.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string ExecutablePath(pid_t pid) {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : path.string();
}

std::string ProcessName(pid_t pid) {
  std::string name = ReadFile("/proc/" + std::to_string(pid) + "/comm");
  if (name.ends_with('\n')) name.pop_back();
  return name;
}

pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  // ") S PPID ...": the parent follows the state.
  return close == std::string::npos || close + 4 >= stat.size()
             ? 0
             : static_cast<pid_t>(std::strtol(stat.c_str() + close + 4, nullptr, 10));
}

std::vector<std::string> CommandLine(pid_t pid) {
  std::vector<std::string> args;
  const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  // Each argument ends in a NUL, and empty ones are kept: "a\0\0b\0" gives "a", "" and "b".
  for (std::size_t at = 0; at < raw.size();) {
    const auto end = raw.find('\0', at);
    args.push_back(raw.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return args;
}

bool RunsExecutable(pid_t pid, const std::string& path) {
  // The kernel names a file deleted or renamed over since "PATH (deleted)".
  const std::string running = ExecutablePath(pid);
  return running == path || running == path + " (deleted)";
}

bool HasProcfs() { return true; }

std::string ThisThreadProcDir() { return "/proc/self/task/" + std::to_string(gettid()); }

#endif

std::vector<pid_t> Sandbox::Processes() const {
  std::vector<pid_t> found;
  const std::string needle = std::string(kMarker) + "=" + root_;
  for (const pid_t pid : allPids()) {
    // The test process is left out, so KillAll() can't kill its own caller.
    if (pid == getpid()) continue;
    const std::vector<std::string> environment = environmentOf(pid);
    // Zombies are gone in every way that matters.
    if (std::find(environment.begin(), environment.end(), needle) != environment.end() && !isZombie(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

std::vector<pid_t> FrpcProcesses(const Sandbox& sandbox, const std::string& executable) {
  const std::string wanted = executable.empty() ? sandbox.Frpc("frpc") : executable;
  // The kernel reports resolved paths, so the wanted one is resolved too; if the file no longer
  // exists, the path is compared as given.
  char resolved[PATH_MAX];
  const std::string path = realpath(wanted.c_str(), resolved) != nullptr ? std::string(resolved) : wanted;
  std::vector<pid_t> runs;
  for (const pid_t pid : sandbox.Processes()) {
    if (RunsExecutable(pid, path)) runs.push_back(pid);
  }
  std::vector<pid_t> found;
  for (const pid_t pid : runs) {
    // Drops a process whose parent runs the same file: if 100 forked 101 and both run it, only 100
    // is returned.
    if (std::find(runs.begin(), runs.end(), ParentOf(pid)) == runs.end()) found.push_back(pid);
  }
  return found;
}

void Sandbox::KillAll() const {
  // One pass isn't enough, as a process may fork between being listed and being killed. It lists
  // again every 20 ms and gives up after 50 rounds, about a second of waiting.
  for (int round = 0; round < 50; ++round) {
    auto pids = Processes();
    if (pids.empty()) return;
    for (pid_t pid : pids) kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Gives "" for a file that can't be opened, the same as for an empty one. It reads to the end
// instead of asking for the size, which /proc files report as 0.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  // Closing flushes the buffer, so a write error may surface only here; that is why the stream is
  // tested afterwards.
  out.close();
  // A fixture that was not written is a test of something else.
  if (!out) ADD_FAILURE() << "could not write " << path;
  chmod(path.c_str(), mode);
}

bool Exists(const std::string& path) {
  struct stat st{};
  // lstat doesn't follow links, so a dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

mode_t FileMode(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the deadline catches a change during the final sleep, and means a zero
  // timeout still tests the condition once.
  return condition();
}

}  // namespace relaydeck::testing

namespace relaydeck::testing {

Activity ReadActivity(const std::string& procDir) {
  Activity activity;
  const std::string stat = ReadFile(procDir + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return activity;
  activity.state = stat[close + 2];
  // After the name: state is the 3rd field of the line, utime and stime the 14th and 15th.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // Counting starts at 3 because the text now begins with the state; words 14 and 15, in clock
  // ticks, are added together.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) activity.cpuTicks += std::stoll(field);
  }
  std::istringstream status(ReadFile(procDir + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
      // Both kinds of switch go into one sum: 5 voluntary and 2 nonvoluntary give 7. stoll skips
      // the blank after the colon.
      activity.switches += std::stoll(line.substr(line.find(':') + 1));
    }
  }
  return activity;
}

}  // namespace relaydeck::testing
