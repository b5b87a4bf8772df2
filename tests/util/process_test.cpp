#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <limits>

#include "support/child.h"
#include "support/sandbox.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/process_list.h"

namespace relaydeck::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

using testing::Child;

pid_t launch(const std::vector<std::string>& argv) {
  UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto pid = StartDetached(argv.front(), argv, devNull.get());
  EXPECT_TRUE(pid) << pid.error().message();
  return pid ? *pid : -1;
}

// The state letter of /proc/<pid>/stat ('Z' for an uncollected exited child).
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return '?';
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
}

// The id of a process that has come and gone.
pid_t deadPid() {
  const pid_t pid = launch({"/bin/true"});
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string describe(const Status& status) { return status ? "ok" : status.error().message(); }
std::string describe(const Result<bool>& answer) {
  return answer ? (*answer ? "yes" : "no") : answer.error().message();
}

TEST(ProcessExists, ProbesLiveDeadAndInvalidIds) {
  EXPECT_TRUE(ProcessExists(getpid()));
  EXPECT_FALSE(ProcessExists(deadPid()));
  for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::max(),
                           (std::int64_t{1} << 32) + getpid()}) {
    EXPECT_FALSE(ProcessExists(pid)) << pid;
  }
}

TEST(ProcessExists, CollectsAnExitedChildButNeverWaitsForARunningOne) {
  Child running{launch({"/bin/sleep", "30"})};
  EXPECT_TRUE(ProcessExists(running.pid));
  EXPECT_TRUE(ProcessExists(running.pid));
  EXPECT_EQ(waitpid(running.pid, nullptr, WNOHANG), 0) << "still ours to collect";

  const pid_t exited = launch({"/bin/true"});
  ASSERT_TRUE(testing::WaitFor([&] { return processState(exited) == 'Z'; }, 5s));
  EXPECT_FALSE(ProcessExists(exited));
  EXPECT_EQ(waitpid(exited, nullptr, WNOHANG), -1) << "collected by the probe";
}

// Runs checks as the unprivileged user in a process group of its own and
// returns what it reports, so a wrongly sent group signal only hits itself.
std::string asNobody(const std::function<std::string()>& checks) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    setpgid(0, 0);
    std::string report;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      report = "cannot become nobody";
    } else {
      report = checks();
    }
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  UniqueFd reader(fds[0]);
  auto report = ReadAll(reader.get());
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return report ? *report : "read failed";
}

TEST(ProcessExists, AnotherUsersProcessCountsAsExisting) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Child sleeper{launch({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                        "/bin/sleep", "30"})};
  EXPECT_TRUE(ProcessExists(sleeper.pid));

  // The unprivileged side: the probe of a root process fails with EPERM.
  const pid_t root = getpid();
  const std::string report = asNobody([root] {
    return std::string(ProcessExists(root) ? "exists" : "gone") + "|" + describe(KillProcess(root)) + "|" +
           describe(ForceKillProcess(root)) + "|" + describe(ProcessRunsExecutable(root, "/bin/sh"));
  });
  EXPECT_EQ(report, "exists|operation not permitted|operation not permitted|stat /proc/" + std::to_string(root) +
                        "/exe: permission denied");
}

// Another user's process runs the same file: never listed, by the file or by
// its name, though root could look into it and signal it.
TEST(ProcessLists, LeaveOutAnotherUsersProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string sleep = std::filesystem::canonical("/bin/sleep");
  Child theirs{launch({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", sleep, "30"})};
  Child ours{launch({sleep, "30"})};
  ASSERT_TRUE(testing::WaitFor([&] { return testing::RunsExecutable(theirs.pid, sleep); }, 5s));
  auto running = ProcessesRunning(sleep);
  ASSERT_TRUE(running) << running.error().message();
  auto runs = [&](pid_t pid) {
    return std::any_of(running->begin(), running->end(), [&](const ProcessOfFile& p) { return p.pid == pid; });
  };
  EXPECT_TRUE(runs(ours.pid));
  EXPECT_FALSE(runs(theirs.pid));
  auto named = ProcessesNamed("sleep");
  ASSERT_TRUE(named) << named.error().message();
  auto isNamed = [&](pid_t pid) {
    return std::any_of(named->begin(), named->end(), [&](const ProcessInfo& p) { return p.pid == pid; });
  };
  EXPECT_TRUE(isNamed(ours.pid));
  EXPECT_FALSE(isNamed(theirs.pid));
}

TEST(Signals, NeverReachMoreThanOneProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // Sent for real, 0 and -1 would hit the whole group or every process, and
  // the large id would truncate to this process's own.
  const std::string report = asNobody([] {
    std::string out;
    for (std::int64_t pid : {std::int64_t{0}, std::int64_t{-1}}) {
      out += describe(KillProcess(pid)) + "\n" + describe(ForceKillProcess(pid)) + "\n";
    }
    const std::int64_t truncatesToSelf = (std::int64_t{1} << 32) + getpid();
    const std::string refusal = "无效的 PID 值: \"" + std::to_string(truncatesToSelf) + "\"";
    out += describe(KillProcess(truncatesToSelf)) == refusal ? "refused\n" : "sent\n";
    out += describe(ForceKillProcess(truncatesToSelf)) == refusal ? "refused\n" : "sent\n";
    return out;
  });
  EXPECT_EQ(report,
            "无效的 PID 值: \"0\"\n无效的 PID 值: \"0\"\n"
            "无效的 PID 值: \"-1\"\n无效的 PID 值: \"-1\"\n"
            "refused\nrefused\n");
}

TEST(Signals, TerminateAndKillExactlyThatProcess) {
  for (int sig : {SIGTERM, SIGKILL}) {
    Child child{launch({"/bin/sleep", "30"})};
    auto sent = sig == SIGTERM ? KillProcess(child.pid) : ForceKillProcess(child.pid);
    ASSERT_TRUE(sent) << sent.error().message();
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    child.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig);
  }

  auto gone = KillProcess(deadPid());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "no such process");
  EXPECT_EQ(gone.error().errnum(), ESRCH);
}

TEST(WaitProcessExit, ProbesFirstAndPollsUntilTheDeadline) {
  auto timed = [](std::int64_t pid, std::chrono::milliseconds timeout, bool& gone) {
    const auto start = Clock::now();
    gone = WaitProcessExit(pid, timeout);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  };
  bool gone = true;
  // Answers that must not wait for their deadline are checked against one far longer than any load.
  constexpr auto kLong = 120s;

  // Zero or negative: one probe, no wait.
  EXPECT_LT(timed(getpid(), 0ms, gone), kLong / 4);
  EXPECT_FALSE(gone);
  EXPECT_LT(timed(getpid(), -kLong, gone), kLong / 4);
  EXPECT_FALSE(gone);

  // Already gone, also as an uncollected child: seen by the first probe.
  EXPECT_LT(timed(deadPid(), kLong, gone), kLong / 4);
  EXPECT_TRUE(gone);
  const pid_t exited = launch({"/bin/true"});
  ASSERT_TRUE(testing::WaitFor([&] { return processState(exited) == 'Z'; }, 5s));
  EXPECT_LT(timed(exited, kLong, gone), kLong / 4);
  EXPECT_TRUE(gone);

  // Ends during the wait: seen then, not at the deadline.
  const pid_t brief = launch({"/bin/sleep", "0.3"});
  const auto took = timed(brief, kLong, gone);
  EXPECT_TRUE(gone);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, kLong / 4);

  // Never ends: false once the deadline has passed, and the deadline ends the wait.
  Child stubborn{launch({"/bin/sleep", "300"})};
  const auto waited = timed(stubborn.pid, 1000ms, gone);
  EXPECT_FALSE(gone);
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 10s);
}

// With the recorded file gone, a process counts by its name and its start: the
// whole file name, or as much of it as the system keeps (15 bytes here), never
// a shorter prefix of it ("frp", "f"), which a foreign process may well bear.
TEST(ProcessIsRecorded, AGoneFileCountsByItsWholeNameAndTheStartOnly) {
  testing::Sandbox sandbox;
  struct Case {
    std::string runs, recorded;  // the running file's name, the name of the file the record was made for
    bool recordedLongBefore;     // the record is an hour older than the process
    std::string answer;
  };
  const Case cases[] = {
      {"frpc", "frpc", false, "yes"},
      {"frp", "frpc", false, "no"},
      {"f", "frpc", false, "no"},
      {"frpc-on-a-long-name", "frpc-on-a-long-name", false, "yes"},   // kept as "frpc-on-a-long-"
      {"frpc-on-a-long-name", "frpc-on-a-long-other", false, "yes"},  // the same 15 bytes: all there is to compare
      {"frpc", "frpc", true, "no"},                                    // started after the record was made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runs + " for " + c.recorded);
    const std::string running = sandbox.root() + "/" + c.runs;
    std::filesystem::copy_file("/bin/sleep", running, std::filesystem::copy_options::overwrite_existing);
    Child process{launch({running, "30"})};
    // Made right after the launch, as the start writes its record.
    const auto recordedAt = std::chrono::system_clock::now() - (c.recordedLongBefore ? std::chrono::hours(1) : std::chrono::hours(0));
    const std::string gone = sandbox.work() + "/" + c.recorded;  // no file there
    EXPECT_EQ(describe(ProcessIsRecorded(process.pid, gone, recordedAt)), c.answer);
  }
}

TEST(ProcessRunsExecutable, ComparesTheRunningFileNotItsName) {
  testing::Sandbox sandbox;
  const std::string frpc = sandbox.Frpc("frpc");
  std::filesystem::create_directories(sandbox.Frpc());
  std::filesystem::copy_file(testing::StandinFrpcPath(), frpc);
  testing::WriteFile(sandbox.Frpc("frpc.toml"), "serverAddr = \"127.0.0.1\"\n");
  // Other spellings of the same file: a link to it, a hard link, a path through a linked directory.
  ASSERT_EQ(symlink(frpc.c_str(), (sandbox.root() + "/link").c_str()), 0);
  ASSERT_EQ(link(frpc.c_str(), (sandbox.root() + "/hard").c_str()), 0);
  ASSERT_EQ(symlink(sandbox.Frpc().c_str(), (sandbox.root() + "/dir").c_str()), 0);
  std::filesystem::copy_file(testing::StandinFrpcPath(), sandbox.root() + "/copy");

  Child running{launch({frpc, "-c", sandbox.Frpc("frpc.toml")})};
  Child sleeper{launch({"/bin/sleep", "30"})};
  struct Case {
    const char* name;
    pid_t pid;
    std::string path;
    std::string answer;
  };
  const Case cases[] = {
      {"its own path", running.pid, frpc, "yes"},
      {"a symbolic link", running.pid, sandbox.root() + "/link", "yes"},
      {"a hard link", running.pid, sandbox.root() + "/hard", "yes"},
      {"a linked directory", running.pid, sandbox.root() + "/dir/frpc", "yes"},
      {"dots in the path", running.pid, sandbox.work() + "/./frpc/../frpc/frpc", "yes"},
      {"an identical copy", running.pid, sandbox.root() + "/copy", "no"},
      {"another program", running.pid, "/bin/sleep", "no"},
      {"another process", sleeper.pid, frpc, "no"},
      {"no process", deadPid(), frpc, "no"},
      {"no single process", 0, frpc, "no"},
      {"a missing file", running.pid, sandbox.root() + "/missing",
       "stat " + sandbox.root() + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe(ProcessRunsExecutable(c.pid, c.path)), c.answer) << c.name;

  // Reinstalled while running: the process still runs what was at that path.
  ASSERT_TRUE(AtomicWriteFile(frpc, "new build", 0755));
  EXPECT_EQ(describe(ProcessRunsExecutable(running.pid, frpc)), "yes");
  EXPECT_EQ(describe(ProcessRunsExecutable(running.pid, sandbox.root() + "/copy")), "no");
}

// macOS's proc_pidpath answers ESRCH also for a live process that is
// exiting: that cannot tell (the name-and-start-time rule decides), only a
// process that is gone is not ours.
TEST(PathLookupFailure, ESRCHFromALiveProcessCannotTell) {
  const pid_t gone = deadPid();
  const struct {
    const char* name;
    pid_t pid;
    int errnum;
    const char* result;
  } cases[] = {
      {"alive, ESRCH", getpid(), ESRCH, "error"},
      {"gone, ESRCH", gone, ESRCH, "false"},
      {"alive, ENOENT", getpid(), ENOENT, "error"},
      {"alive, EPERM", getpid(), EPERM, "error"},
  };
  for (const auto& c : cases) {
    const Result<bool> read = PathLookupFailure(c.pid, c.errnum, "proc_pidpath");
    EXPECT_EQ(read ? (*read ? "true" : "false") : "error", std::string(c.result)) << c.name;
    if (!read) {
      EXPECT_EQ(read.error().errnum(), c.errnum) << c.name;
    }
  }
}

TEST(ProcessStartOf, NamesTheProcessAndWhenItStarted) {
  const auto before = std::chrono::system_clock::now();
  Child sleeper{launch({"/bin/sleep", "30"})};
  auto start = ProcessStartOf(sleeper.pid);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(start->name, "sleep");
  // The boot time it counts from is whole seconds, and drifts by about one.
  EXPECT_LT(std::chrono::abs(start->at - before), 3s);

  auto gone = ProcessStartOf(deadPid());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().errnum(), ESRCH);
}

// A child of someone else that has ended answers signal 0 until that parent
// collects it; on a machine whose init collects orphans late that is seconds.
TEST(ProcessExists, AnotherParentsExitedChildIsNotRunning) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Child parent{fork()};
  if (parent.pid == 0) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    (void)!write(fds[1], &child, sizeof child);
    pause();  // never collects it
    _exit(0);
  }
  close(fds[1]);
  pid_t zombie = 0;
  ASSERT_EQ(read(fds[0], &zombie, sizeof zombie), static_cast<ssize_t>(sizeof zombie));
  close(fds[0]);
  ASSERT_TRUE(testing::WaitFor([&] { return processState(zombie) == 'Z'; }, 5s));

  EXPECT_EQ(kill(zombie, 0), 0) << "the probe alone still sees it";
  EXPECT_TRUE(ProcessIsZombie(zombie));
  EXPECT_FALSE(ProcessExists(zombie));
  const auto start = Clock::now();
  EXPECT_TRUE(WaitProcessExit(zombie, 120s));
  EXPECT_LT(Clock::now() - start, 30s) << "seen gone, not waited for until the deadline";
  EXPECT_EQ(describe(ProcessRunsExecutable(zombie, "/bin/sleep")), "no");

  EXPECT_FALSE(ProcessIsZombie(getpid()));
  EXPECT_FALSE(ProcessIsZombie(parent.pid));
  EXPECT_FALSE(ProcessIsZombie(deadPid()));
}

TEST(WaitChildExit, TellsHowAChildEndedWithinTheTimeOrLeavesItRunning) {
  const pid_t failing = launch({"/bin/sh", "-c", "exit 3"});
  auto ended = WaitChildExit(failing, 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Text(), "exit status 3");
  EXPECT_EQ(waitpid(failing, nullptr, WNOHANG), -1) << "collected";

  Child running{launch({"/bin/sleep", "30"})};
  const auto start = Clock::now();
  EXPECT_FALSE(WaitChildExit(running.pid, 200ms));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s) << "the time limit ends the wait";
  EXPECT_EQ(waitpid(running.pid, nullptr, WNOHANG), 0) << "still running, still ours to collect";

  ASSERT_EQ(kill(running.pid, SIGKILL), 0);
  ended = WaitChildExit(running.pid, 5s);
  running.pid = -1;
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Text(), "signal: killed");
  EXPECT_FALSE(WaitChildExit(getpid(), 5s)) << "not a child: nothing to watch";
}

}  // namespace
}  // namespace relaydeck::util
