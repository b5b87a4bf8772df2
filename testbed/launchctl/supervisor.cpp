#include "supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Declared by no header on macOS; there in every executable's C library.
extern char** environ;

namespace launchctl {

namespace {

// The signals a supervisor acts on; each reaches it through its signal pipe.
constexpr int kSignals[] = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGUSR1};

// The write end of the supervisor's signal pipe, for its handler: the one
// process-wide value a signal handler can reach.
int signalPipe = -1;

extern "C" void onSignal(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  // A full pipe already holds a wake-up: a lost byte changes nothing but for
  // a signal of another kind, which the pipe's size (far more than five
  // kinds) rules out.
  [[maybe_unused]] const ssize_t n = ::write(signalPipe, &byte, 1);
  errno = saved;
}

using Clock = std::chrono::steady_clock;

// Exit status of a job whose program could not be started (EX_CONFIG).
constexpr int kSpawnFailure = 78;

// What launchd gives every job: its own short PATH and the user's identity,
// nothing of the shell that ran launchctl. The stand-ins' knobs pass through so
// that tests reach the job; the plist's EnvironmentVariables come last.
std::vector<std::string> jobEnvironment(const Job& job) {
  std::vector<std::pair<std::string, std::string>> vars = {{"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"}};
  const passwd* user = ::getpwuid(::getuid());
  const char* home = std::getenv("HOME");
  const char* tmpdir = std::getenv("TMPDIR");
  vars.emplace_back("HOME", home != nullptr ? home : (user != nullptr ? user->pw_dir : "/"));
  vars.emplace_back("USER", user != nullptr ? user->pw_name : std::to_string(::getuid()));
  vars.emplace_back("SHELL", user != nullptr && *user->pw_shell != '\0' ? user->pw_shell : "/bin/sh");
  vars.emplace_back("TMPDIR", tmpdir != nullptr ? tmpdir : "/tmp/");
  // The directory as the plist spells it, as a shell would keep it after cd.
  vars.emplace_back("PWD", job.workingDirectory.value_or("/"));
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    if (text.starts_with("FRPC_STANDIN_") || text.starts_with("TESTBED_")) {
      vars.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
  }
  for (const auto& variable : job.environmentVariables) vars.push_back(variable);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    // A later setting of the same name wins.
    bool overridden = false;
    for (std::size_t j = i + 1; j < vars.size(); ++j) overridden = overridden || vars[j].first == vars[i].first;
    if (!overridden) out.push_back(vars[i].first + "=" + vars[i].second);
  }
  return out;
}

void redirect(int target, const char* path, int flags) {
  int fd = ::open(path, flags | O_CLOEXEC, 0644);
  if (fd < 0) _exit(kSpawnFailure);
  if (::dup2(fd, target) < 0) _exit(kSpawnFailure);
  ::close(fd);
}

// In the forked child: becomes the job's program.
[[noreturn]] void execJob(const Job& job) {
  // Each job is a session and process group of its own, as under launchd.
  ::setsid();
  // The supervisor's handlers are its own; exec would reset them, but a
  // signal before that must not reach the supervisor's pipe.
  for (int sig : kSignals) ::signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);

  constexpr int kAppend = O_WRONLY | O_APPEND | O_CREAT;
  redirect(STDIN_FILENO, "/dev/null", O_RDONLY);
  redirect(STDOUT_FILENO, job.standardOutPath ? job.standardOutPath->c_str() : "/dev/null", kAppend);
  redirect(STDERR_FILENO, job.standardErrorPath ? job.standardErrorPath->c_str() : "/dev/null", kAppend);
  // launchd starts a job in / unless the plist names another directory.
  if (::chdir(job.workingDirectory ? job.workingDirectory->c_str() : "/") != 0) _exit(kSpawnFailure);

  std::vector<char*> argv;
  for (const auto& argument : job.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = jobEnvironment(job);
  std::vector<char*> envp;
  for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
  envp.push_back(nullptr);
  // Looked up in launchd's PATH, not the caller's.
  const std::string program = LookUpProgram(job.program, "/usr/bin:/bin:/usr/sbin:/sbin");
  if (!program.empty()) ::execve(program.c_str(), argv.data(), envp.data());
  _exit(kSpawnFailure);
}

class Supervisor {
 public:
  Supervisor(const Store& store, const Job& job) : store_(store), job_(job), timing_(TimingFor(job)) {}

  [[noreturn]] void Run(int lockFd, int readyFd) {
    auto started = begin();
    if (!started) {
      // load reports the failure and forgets the job: nothing may keep running.
      if (state_.pid != 0) ::kill(state_.pid, SIGKILL);
      (void)WriteAll(readyFd, started.error());
      _exit(1);
    }
    // The caller keeps the shared store lock until it reads this.
    ::close(lockFd);
    (void)WriteAll(readyFd, "\1");
    ::close(readyFd);

    while (!(unloading_ && state_.pid == 0)) waitForEvent();
    // launchd lets go of the label only a while after the job has exited: it
    // stays listed, without a PID, and a load of it is refused until then.
    if (!hurried_) {
      // Some launchd versions drop the label from the listing first.
      if (timing_.teardownUnlisted) {
        state_.unlisted = 1;
        saveLocked();
      }
      teardownEnd_ = Clock::now() + std::chrono::milliseconds(timing_.teardownMs);
      while (!hurried_ && Clock::now() < *teardownEnd_) waitForEvent();
    }

    if (auto lock = store_.Lock()) store_.Forget(job_.label);
    _exit(0);
  }

 private:
  // Detaches, takes the supervisor lock and makes the first start; the store
  // lock is held through the caller's descriptor.
  Status begin() {
    ::chdir("/");
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
    // Dispositions come from whoever ran launchctl; start from launchd's.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    ::signal(SIGPIPE, SIG_IGN);
    // Signals are written to a pipe by their handler and read between events:
    // macOS has neither sigtimedwait nor sigwaitinfo.
    int wake[2];
    if (!PipeCloexec(wake)) return Fail(ErrnoText(errno, "pipe"));
    wakeRead_ = Fd(wake[0]);
    wakeWrite_ = Fd(wake[1]);
    for (const Fd* end : {&wakeRead_, &wakeWrite_}) ::fcntl(end->get(), F_SETFL, O_NONBLOCK);
    signalPipe = wakeWrite_.get();
    sigemptyset(&signals_);
    for (int sig : kSignals) sigaddset(&signals_, sig);
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
    // Whoever ran launchctl may have held some of them.
    ::sigprocmask(SIG_UNBLOCK, &signals_, nullptr);

    alive_ = Fd(::open(store_.SupervisorLockPath(job_.label).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!alive_ || ::flock(alive_.get(), LOCK_EX | LOCK_NB) != 0) {
      return Fail(ErrnoText(errno, store_.SupervisorLockPath(job_.label)));
    }
    auto recorded = store_.ReadState(job_.label);
    if (!recorded) return Fail(recorded.error());
    state_ = *recorded;
    state_.supervisor = ::getpid();
    state_.exitTimeoutMs = timing_.exitTimeoutMs;
    // A KeepAlive job is kept running from the moment it is loaded.
    if (job_.runAtLoad || job_.keepAlive) spawnSoon();
    return save();
  }

  void waitForEvent() {
    std::optional<Clock::time_point> next;
    for (const auto& deadline : {restartAt_, killAt_, teardownEnd_}) {
      if (deadline && (!next || *deadline < *next)) next = deadline;
    }
    int timeoutMs = -1;
    if (next) {
      const auto wait = std::max(Clock::duration::zero(), *next - Clock::now());
      // Rounded up: a wake-up before the deadline would only wait again.
      timeoutMs = static_cast<int>(std::min<long long>(
          (std::chrono::duration_cast<std::chrono::microseconds>(wait).count() + 999) / 1000, 1 << 30));
    }
    pollfd wake{wakeRead_.get(), POLLIN, 0};
    if (::poll(&wake, 1, timeoutMs) > 0) {
      unsigned char caught[64];
      bool seen[NSIG] = {};
      for (ssize_t n; (n = ::read(wakeRead_.get(), caught, sizeof caught)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
          if (caught[i] < NSIG) seen[caught[i]] = true;
        }
      }
      // In this order whatever order they came in: an exit is reaped before a
      // request is weighed.
      for (int sig : kSignals) {
        if (seen[sig]) handleSignal(sig);
      }
    }
    onTimers();
  }

  void handleSignal(int sig) {
    if (sig == SIGCHLD) reap();
    if (sig == SIGUSR1) handleRequests();
    if (sig == SIGTERM || sig == SIGINT || sig == SIGHUP) {
      unloading_ = true;
      hurried_ = hurried_ || sig == SIGINT;
      restartAt_.reset();
      terminateJob();
    }
  }

  // Caller holds the store lock. Requests belong to the commands: keep theirs.
  Status save() {
    auto recorded = store_.ReadState(job_.label);
    if (!recorded) return Fail(recorded.error());
    JobState merged = state_;
    merged.startRequests = recorded->startRequests;
    merged.stopRequests = recorded->stopRequests;
    merged.tearingDown = recorded->tearingDown || unloading_ ? 1 : 0;
    merged.spawnScheduled = restartAt_ ? 1 : 0;
    return store_.WriteState(job_.label, merged);
  }

  void saveLocked() {
    // Nothing to report to: the next command finds the job as the files show it.
    if (auto lock = store_.Lock()) (void)save();
  }

  // launchd accepts a load or a start at once and spawns the program after:
  // a start now without a spawn delay, else one scheduled (an earlier one,
  // such as the throttle's, stands).
  void spawnSoon() {
    if (timing_.spawnDelayMs <= 0) return startJob();
    const auto at = Clock::now() + std::chrono::milliseconds(timing_.spawnDelayMs);
    if (!restartAt_ || at < *restartAt_) restartAt_ = at;
  }

  void startJob() {
    lastStart_ = Clock::now();
    ++state_.runs;
    restartAt_.reset();
    int exec[2];
    if (!PipeCloexec(exec)) return scheduleRestart();
    Fd readEnd(exec[0]), writeEnd(exec[1]);
    // Blocked across the fork: the child resets the handlers before a signal
    // can run one.
    sigset_t before;
    ::sigprocmask(SIG_BLOCK, &signals_, &before);
    pid_t pid = ::fork();
    if (pid == 0) execJob(job_);
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return scheduleRestart();
    // The pipe closes on exec, so once it reads empty the PID is the program's.
    writeEnd.Reset();
    char byte;
    while (::read(readEnd.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    state_.pid = pid;
  }

  void scheduleRestart() {
    if (job_.keepAlive && !unloading_ && !switchedOff()) restartAt_ = lastStart_ + std::chrono::milliseconds(timing_.throttleMs);
  }

  // A job switched off in Login Items that stays loaded is started no more.
  // A glance at the list outside the lock: its writer replaces it whole.
  bool switchedOff() const { return store_.IsSwitchedOff(job_.label); }

  // The delay of the restart scheduleRestart chose, rounded up; -1 when none.
  long long restartAfterExitMs() const {
    if (!restartAt_) return -1;
    const auto wait = std::max(Clock::duration::zero(), *restartAt_ - Clock::now());
    return (std::chrono::duration_cast<std::chrono::microseconds>(wait).count() + 999) / 1000;
  }

  void terminateJob() {
    if (state_.pid == 0 || killAt_) return;
    ::kill(state_.pid, SIGTERM);
    killAt_ = Clock::now() + std::chrono::milliseconds(timing_.exitTimeoutMs);
  }

  void reap() {
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;) {
      if (pid != state_.pid) continue;
      // Whatever the job left behind in its process group goes with it.
      ::kill(-pid, SIGKILL);
      state_.pid = 0;
      state_.lastExitStatus = status;
      ++state_.exits;
      killAt_.reset();
      scheduleRestart();
      state_.restartAfterExitMs = restartAfterExitMs();
      saveLocked();
    }
  }

  void handleRequests() {
    auto lock = store_.Lock();
    if (!lock) return;
    auto recorded = store_.ReadState(job_.label);
    if (!recorded) return;
    if (recorded->stopRequests > state_.stopsHandled) terminateJob();
    if (recorded->startRequests > state_.startsHandled && state_.pid == 0 && !unloading_ && !switchedOff()) spawnSoon();
    state_.stopsHandled = recorded->stopRequests;
    state_.startsHandled = recorded->startRequests;
    (void)save();
  }

  void onTimers() {
    const auto now = Clock::now();
    if (killAt_ && now >= *killAt_) {
      killAt_.reset();
      if (state_.pid != 0) ::kill(state_.pid, SIGKILL);
    }
    if (restartAt_ && now >= *restartAt_) {
      restartAt_.reset();
      if (state_.pid != 0 || unloading_ || switchedOff()) return;
      auto lock = store_.Lock();
      startJob();
      if (lock) (void)save();
    }
  }

  const Store& store_;
  const Job& job_;
  const Timing timing_;
  JobState state_;
  Fd alive_;
  Fd wakeRead_, wakeWrite_;  // the signal pipe
  sigset_t signals_{};
  Clock::time_point lastStart_{};
  std::optional<Clock::time_point> restartAt_;
  std::optional<Clock::time_point> killAt_;
  std::optional<Clock::time_point> teardownEnd_;
  bool unloading_ = false;
  bool hurried_ = false;  // ended by SIGINT: forgotten without the teardown window
};

}  // namespace

Timing TimingFor(const Job& job) {
  Timing timing;
  timing.throttleMs = job.throttleIntervalSeconds ? *job.throttleIntervalSeconds * 1000
                                                  : EnvMillis("TESTBED_LAUNCHD_THROTTLE_MS", timing.throttleMs);
  timing.exitTimeoutMs = EnvMillis("TESTBED_LAUNCHD_EXIT_TIMEOUT_MS", timing.exitTimeoutMs);
  timing.teardownMs = EnvMillis("TESTBED_LAUNCHD_TEARDOWN_MS", timing.teardownMs);
  timing.spawnDelayMs = EnvMillis("TESTBED_LAUNCHD_SPAWN_DELAY_MS", timing.spawnDelayMs);
  timing.teardownUnlisted = EnvMillis("TESTBED_LAUNCHD_TEARDOWN_UNLISTED", 0) == 1;
  return timing;
}

Status SpawnSupervisor(const Store& store, const Job& job, int lockFd) {
  int ready[2];
  if (!PipeCloexec(ready)) return Fail(ErrnoText(errno, "pipe"));
  Fd readEnd(ready[0]), writeEnd(ready[1]);
  const pid_t middle = ::fork();
  if (middle < 0) return Fail(ErrnoText(errno, "fork"));
  if (middle == 0) {
    // Fork twice so the supervisor is nobody's child and leads no session.
    ::setsid();
    const pid_t supervisor = ::fork();
    if (supervisor != 0) _exit(supervisor < 0 ? 1 : 0);
    CloseDescriptorsExcept({lockFd, writeEnd.get()});
    Supervisor(store, job).Run(lockFd, writeEnd.get());
  }
  writeEnd.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  std::string reply;
  char buffer[512];
  for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  if (reply == "\1") return {};
  return Fail(reply.empty() ? "the supervisor ended before starting the job" : reply);
}

}  // namespace launchctl
