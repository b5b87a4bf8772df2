#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
           describe(ForceKillProcess(root)) + "|" +
           (ProcessRunsExecutable(root, "/bin/sh") == ExecutableMatch::kUnknown ? "unknown" : "known");
  });
  EXPECT_EQ(report, "exists|operation not permitted|operation not permitted|unknown");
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

  // Zero or negative: one probe, no sleep.
  EXPECT_LT(timed(getpid(), 0ms, gone), 150ms);
  EXPECT_FALSE(gone);
  EXPECT_LT(timed(getpid(), -5s, gone), 150ms);
  EXPECT_FALSE(gone);

  // Already gone, also as an uncollected child: seen by the first probe.
  EXPECT_LT(timed(deadPid(), 5s, gone), 150ms);
  EXPECT_TRUE(gone);
  const pid_t exited = launch({"/bin/true"});
  ASSERT_TRUE(testing::WaitFor([&] { return processState(exited) == 'Z'; }, 5s));
  EXPECT_LT(timed(exited, 5s, gone), 150ms);
  EXPECT_TRUE(gone);

  // Ends during the wait.
  const pid_t brief = launch({"/bin/sleep", "0.3"});
  const auto took = timed(brief, 5s, gone);
  EXPECT_TRUE(gone);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1700ms);

  // Never ends: false once the deadline has passed.
  Child stubborn{launch({"/bin/sleep", "30"})};
  const auto waited = timed(stubborn.pid, 1000ms, gone);
  EXPECT_FALSE(gone);
  EXPECT_GE(waited, 1000ms);
  EXPECT_LT(waited, 1700ms) << "at most one poll interval past the deadline";
}

TEST(ProcessRunsExecutable, ComparesTheRunningFileWithThePath) {
  testing::Sandbox sandbox;
  const std::string frpc = sandbox.Frpc("frpc");
  std::filesystem::create_directories(sandbox.Frpc());
  std::filesystem::copy_file(testing::StandinFrpcPath(), frpc);
  testing::WriteFile(sandbox.Frpc("frpc.toml"), "serverAddr = \"127.0.0.1\"\n");
  ASSERT_EQ(symlink(frpc.c_str(), (sandbox.root() + "/link").c_str()), 0);

  Child running{launch({frpc, "-c", sandbox.Frpc("frpc.toml")})};
  Child sleeper{launch({"/bin/sleep", "30"})};
  EXPECT_EQ(ProcessRunsExecutable(running.pid, frpc), ExecutableMatch::kMatches);
  EXPECT_EQ(ProcessRunsExecutable(running.pid, sandbox.root() + "/link"), ExecutableMatch::kMatches);
  EXPECT_EQ(ProcessRunsExecutable(running.pid, sandbox.work() + "/./frpc/../frpc/frpc"), ExecutableMatch::kMatches);
  EXPECT_EQ(ProcessRunsExecutable(running.pid, "/bin/sleep"), ExecutableMatch::kDiffers);
  EXPECT_EQ(ProcessRunsExecutable(sleeper.pid, frpc), ExecutableMatch::kDiffers);
  EXPECT_EQ(ProcessRunsExecutable(deadPid(), frpc), ExecutableMatch::kDiffers);
  EXPECT_EQ(ProcessRunsExecutable(0, frpc), ExecutableMatch::kDiffers);
  EXPECT_EQ(ProcessRunsExecutable(running.pid, sandbox.root() + "/missing"), ExecutableMatch::kUnknown);

  // Reinstalled while running: the process still runs what was at that path.
  ASSERT_TRUE(AtomicWriteFile(frpc, "new build", 0755));
  EXPECT_EQ(ProcessRunsExecutable(running.pid, frpc), ExecutableMatch::kMatches);
}

}  // namespace
}  // namespace relaydeck::util
