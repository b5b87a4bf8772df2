#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "util/cancel.h"
#include "util/fd.h"
#include "util/process.h"
#include "util/unicode.h"

extern char** environ;

namespace relaydeck::util {

const Error& ErrTimedOut() {
  static const Error kError("timed out");
  return kError;
}

namespace {

// The signals that ask to end which this thread holds now (see SignalHold).
sigset_t heldEndingSignals() {
  sigset_t current, held;
  sigemptyset(&held);
  if (pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return held;
  for (int sig : kEndingSignals) {
    if (sigismember(&current, sig) == 1) sigaddset(&held, sig);
  }
  return held;
}

// posix_spawn's file actions and attributes for one launch. Every child gets
// standard input from /dev/null, no descriptor beyond 0-2, the default
// SIGPIPE action and no signal held, whatever this process chose for itself;
// a command run to its end while the caller holds the signals that ask to end
// holds them too, so a Ctrl-C at the terminal, which reaches the whole
// process group, cannot cut the step from beneath.
class Spawner {
 public:
  Spawner(short flags, const sigset_t& mask) {
    check(posix_spawn_file_actions_init(&actions_));
    actionsReady_ = failure_ == 0;
    check(posix_spawnattr_init(&attr_));
    attrReady_ = failure_ == 0;
    if (failure_ != 0) return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    check(posix_spawnattr_setsigmask(&attr_, &mask));
    check(posix_spawnattr_setsigdefault(&attr_, &pipe));
    flags |= POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    check(posix_spawnattr_setflags(&attr_, flags));
  }
  ~Spawner() {
    if (actionsReady_) posix_spawn_file_actions_destroy(&actions_);
    if (attrReady_) posix_spawnattr_destroy(&attr_);
  }
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;

  void Dup(int fd, int target) {
    if (failure_ == 0) check(posix_spawn_file_actions_adddup2(&actions_, fd, target));
  }
  void OpenNull(int target, int flags) {
    if (failure_ == 0) check(posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", flags, 0));
  }

  // Starts path with argv; a program that cannot be executed is reported
  // here with the system's reason, never as a child exiting 127.
  Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& argv) {
    OpenNull(STDIN_FILENO, O_RDONLY);
#ifndef __APPLE__
    if (failure_ == 0) check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
#endif
    if (failure_ != 0) return FailErrno(failure_, "fork/exec", path);
    std::vector<char*> cArgv;
    for (const std::string& arg : argv) cArgv.push_back(const_cast<char*>(arg.c_str()));
    cArgv.push_back(nullptr);
    pid_t pid = 0;
    if (int rc = posix_spawn(&pid, path.c_str(), &actions_, &attr_, cArgv.data(), environ); rc != 0) {
      return FailErrno(rc, "fork/exec", path);
    }
    return pid;
  }

 private:
  void check(int rc) {
    if (failure_ == 0) failure_ = rc;
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsReady_ = false;
  bool attrReady_ = false;
  int failure_ = 0;
};

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// A name with a slash is used as it is; otherwise the first executable file
// of that name in a PATH directory (an empty entry is the working directory).
Result<std::string> lookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* pathEnv = std::getenv("PATH");
  const std::string_view dirs = pathEnv != nullptr ? pathEnv : "";
  for (std::size_t start = 0; !dirs.empty();) {
    const std::size_t colon = dirs.find(':', start);
    const std::string_view dir = dirs.substr(start, colon == std::string_view::npos ? colon : colon - start);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(name);
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Fail("exec: " + unicode::Quote(name) + ": executable file not found in $PATH");
}

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (pipe(fds) != 0) return FailErrno(errno, "pipe");
  std::pair<UniqueFd, UniqueFd> ends{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
    return FailErrno(errno, "pipe");
  }
  return ends;
}

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// Copies the pipe into output until it reaches end of file, or fails with
// "timed out" once the deadline has passed.
Status drain(int fd, std::string& output, Deadline deadline) {
  for (;;) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(ErrTimedOut());
      wait = static_cast<int>(left.count());
    }
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, wait) < 0) {
      if (errno == EINTR) continue;
      return FailErrno(errno, "poll");
    }
    if (ready.revents == 0) continue;
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return FailErrno(errno, "read");
    if (n == 0) return {};
    output.append(buffer, static_cast<std::size_t>(n));
  }
}

// Blocks until pid has ended without collecting it, so the id cannot be
// reused while a stop request may still signal it.
Status awaitEnd(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return FailErrno(errno, "wait");
  }
  return {};
}

Status reap(pid_t pid, int& status) {
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return FailErrno(errno, "wait");
  }
  return {};
}

std::string signalName(int sig) {
  const char* text = strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Runs the command to its end, both its outputs through one pipe (which
// keeps the order they were written in) into output, and gives its wait status.
Result<int> runToEnd(std::string& output, std::string_view name, const std::vector<std::string>& args,
                     Deadline deadline) {
  auto path = lookPath(name);
  if (!path) return Fail(path.error());
  std::vector<std::string> argv{std::string(name)};
  argv.insert(argv.end(), args.begin(), args.end());

  auto ends = makePipe();
  if (!ends) return Fail(ends.error());
  Spawner spawner(0, heldEndingSignals());
  spawner.Dup(ends->second.get(), STDOUT_FILENO);
  spawner.Dup(ends->second.get(), STDERR_FILENO);
  auto pid = spawner.Spawn(*path, argv);
  ends->second.Reset();  // the child holds its own copy: end of file comes when it is done
  if (!pid) return Fail(pid.error());

  const Status drained = drain(ends->first.get(), output, deadline);
  // A broken drain or a late child leaves one nobody listens to: end it rather
  // than wait forever. It is our own unreaped child, so the id is still its.
  if (!drained) kill(*pid, SIGKILL);
  const Status ended = awaitEnd(*pid);
  int status = 0;
  if (auto reaped = reap(*pid, status); !reaped) return Fail(reaped.error());
  if (!drained) return Fail(drained.error());
  if (!ended) return Fail(ended.error());
  return status;
}

Result<CommandOutput> runForOutput(std::string_view name, const std::vector<std::string>& args, Deadline deadline) {
  std::string output;
  auto status = runToEnd(output, name, args, deadline);
  if (!status) return Fail(status.error());
  return CommandOutput{ExitStatus::FromWaitStatus(*status), std::string(unicode::TrimSpace(output))};
}

}  // namespace

ExitStatus ExitStatus::FromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return {0, WTERMSIG(status), WCOREDUMP(status) != 0};
  if (WIFEXITED(status)) return {WEXITSTATUS(status), 0, false};
  // Stopped or continued: a wait for the end never reports these.
  return {status, 0, false};
}

std::string ExitStatus::Text() const {
  if (signal == 0) return "exit status " + std::to_string(code);
  return "signal: " + signalName(signal) + (coreDumped ? " (core dumped)" : "");
}

Result<CommandOutput> RunCommandOutput(std::string_view name, const std::vector<std::string>& args) {
  return runForOutput(name, args, std::nullopt);
}

Result<CommandOutput> RunCommandOutput(std::string_view name, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout) {
  return runForOutput(name, args, std::chrono::steady_clock::now() + timeout);
}

Result<pid_t> StartDetached(const std::string& path, const std::vector<std::string>& argv, int outputFd) {
  // In a session of its own, frpc must end on SIGTERM whatever its starter held.
  sigset_t none;
  sigemptyset(&none);
  Spawner spawner(POSIX_SPAWN_SETSID, none);
  spawner.Dup(outputFd, STDOUT_FILENO);
  spawner.Dup(outputFd, STDERR_FILENO);
  return spawner.Spawn(path, argv);
}

}  // namespace relaydeck::util
