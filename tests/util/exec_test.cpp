/*
 * Runs real shell commands through the two ways of starting a process. RunCommandOutput waits and
 * returns the output with the exit, while StartDetached returns a pid and leaves the child running
 * on the descriptor it was given. Both return an error when the program cannot be started. PATH,
 * open descriptors and the signal mask belong to the test process and could pass to its children,
 * so the tests change them through scoped objects that put them back. Several checks let the child
 * read its own state from /proc.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/sandbox.h"
#include "util/cancel.h"
#include "util/process.h"

namespace relaydeck::util {
namespace {

using namespace std::chrono_literals;

// Sets PATH for one test.
class PathGuard {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned.
  explicit PathGuard(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Descriptor 50 left open across exec, as a careless library would.
class StrayDescriptor {
 public:
  StrayDescriptor() {
    int fd = open("/dev/null", O_RDONLY);
    // A descriptor made by dup2 has no close-on-exec flag, so this one reaches a child unless the
    // launching code closes it.
    dup2(fd, kFd);
    close(fd);
  }
  ~StrayDescriptor() { close(kFd); }
  static constexpr int kFd = 50;
};

using testing::Child;

// Both outputs come through one pipe, in the order written; more than a pipe
// buffer on either must not block the other.
TEST(RunCommandOutput, TakesBothStreamsInOrderAndTrimmed) {
  // The 300000 bytes exceed the 64 KiB a Linux pipe holds by default, so the command can finish
  // only if its output is read while it runs.
  auto big = RunCommandOutput("sh", {"-c", "printf out1; head -c 300000 /dev/zero | tr '\\0' e >&2; printf out2"});
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->output, "out1" + std::string(300000, 'e') + "out2");
  auto mixed = RunCommandOutput("sh", {"-c", "printf '  a\\n'; echo b >&2; echo c; echo d >&2"});
  ASSERT_TRUE(mixed);
  // Trimming touches only the two ends of the whole output: the leading spaces and the final
  // newline go, the newlines between lines stay.
  EXPECT_EQ(mixed->output, "a\nb\nc\nd");
}

TEST(RunCommandOutput, NothingReachesOurOwnOutput) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto ran = RunCommandOutput("sh", {"-c", "echo visible; echo visible >&2"});
  // Both captures end before the first fatal check, since a return from that check would leave
  // them active.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->output, "visible\nvisible");
}

TEST(RunCommandOutput, ChildGetsNullInputAndNoStrayDescriptor) {
  StrayDescriptor stray;
  // The closing cat proves the input is at its end: it adds nothing to the output, and on an open
  // terminal it would wait forever.
  auto ran = RunCommandOutput(
      "sh", {"-c", "readlink /proc/self/fd/0; test -e /proc/self/fd/50 && echo leaked || echo clean; cat"});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->output, "/dev/null\nclean");
}

TEST(RunCommandOutput, LooksUpNamesOnPathAndNamesWhatCannotStart) {
  testing::Sandbox sandbox;
  const std::string first = sandbox.root() + "/first", second = sandbox.root() + "/second";
  testing::WriteFile(first + "/relaydeck-hello", "#!/bin/sh\necho wrong\n", 0644);  // not executable: skipped
  testing::WriteFile(second + "/relaydeck-hello", "#!/bin/sh\necho hi \"$@\"\n", 0755);
  PathGuard path(first + ":" + second + ":/usr/bin:/bin");

  auto found = RunCommandOutput("relaydeck-hello", {"a b"});
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->output, "hi a b");

  // A name with a slash is not looked up on PATH, so the error is that of the exec itself and
  // IsNotExist can recognise it.
  auto absent = RunCommandOutput("/nonexistent/relaydeck-prog", {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "fork/exec /nonexistent/relaydeck-prog: no such file or directory");
  EXPECT_TRUE(IsNotExist(absent.error()));

  // The search above passed over this same 0644 file; named directly, it is reported as a
  // permission error.
  auto denied = RunCommandOutput(first + "/relaydeck-hello", {});
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "fork/exec " + first + "/relaydeck-hello: permission denied");
}

// How the command ended is data: no caller matches "exit status N" in a message.
TEST(RunCommandOutput, GivesTheExitAndTheOutputAndFailsOnlyWhenNothingRan) {
  struct Case {
    std::string script;
    ExitStatus exit;
    std::string text, output;
  };
  const Case cases[] = {
      {"echo '  both'; echo err >&2", {0, 0, false}, "exit status 0", "both\nerr"},
      {"echo 'Could not find service' >&2; exit 113", {113, 0, false}, "exit status 113", "Could not find service"},
      {"kill -TERM $$", {0, SIGTERM, false}, "signal: terminated", ""},
      {"kill -KILL $$", {0, SIGKILL, false}, "signal: killed", ""},
  };
  for (const Case& c : cases) {
    auto ran = RunCommandOutput("sh", {"-c", c.script});
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(ran->exit.code, c.exit.code) << c.script;
    EXPECT_EQ(ran->exit.signal, c.exit.signal) << c.script;
    // A code of 0 alone is not success: a command ended by a signal also has code 0, so both
    // fields must be zero.
    EXPECT_EQ(ran->exit.Success(), c.exit.code == 0 && c.exit.signal == 0) << c.script;
    EXPECT_EQ(ran->exit.Text(), c.text);
    EXPECT_EQ(ran->output, c.output);
  }
  auto missing = RunCommandOutput("relaydeck-no-such-program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"relaydeck-no-such-program\": executable file not found in $PATH");

  // The raw wait statuses launchd lists as LastExitStatus.
  EXPECT_EQ(ExitStatus::FromWaitStatus(256).Text(), "exit status 1");
  // A wait status keeps the exit code in its second byte and the signal in the low seven bits: 256
  // is 1 * 256, so code 1, and 15 is SIGTERM.
  EXPECT_EQ(ExitStatus::FromWaitStatus(15).Text(), "signal: terminated");
  EXPECT_EQ(ExitStatus::FromWaitStatus(0).Text(), "exit status 0");
}

TEST(StartDetached, LaunchesInANewSessionWithExactlyTheGivenArguments) {
  testing::Sandbox sandbox;
  const std::string log = sandbox.root() + "/out.log";
  testing::WriteFile(log, "old\n");
  StrayDescriptor stray;
  // The script prints its own argument list with each NUL turned into a bar, then writes to the
  // error stream, reads its input to the end and looks for the stray descriptor. The final exec
  // keeps the same pid alive for 30 seconds.
  const std::string script =
      "tr '\\0' '|' < /proc/$$/cmdline; echo; echo err >&2; cat; echo eof; "
      "test -e /proc/self/fd/50 && echo leaked || echo clean; exec sleep 30";
  const std::vector<std::string> argv{"custom-zero", "-c", script, "a b", "c"};

  Child child;
  {
    int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto pid = StartDetached("/bin/sh", argv, fd);
    close(fd);
    ASSERT_TRUE(pid) << pid.error().message();
    child.pid = *pid;
  }
  // A session's id is the pid of the process that created it, so equality means the child leads
  // its own session.
  EXPECT_EQ(getsid(child.pid), child.pid);
  // StartDetached does not wait for the script, so the log is polled; "eof" appears only once cat
  // has met the end of its input.
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(log).find("eof\n") != std::string::npos; }, 5s));
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(log).ends_with("clean\n"); }, 5s))
      << testing::ReadFile(log);
  // The old line survives because the descriptor appends. Each argument ends in a NUL, hence the
  // bar after the last one, and "custom-zero" shows that argv[0] is passed as given, not replaced
  // by the program's path.
  EXPECT_EQ(testing::ReadFile(log), "old\ncustom-zero|-c|" + script + "|a b|c|\nerr\neof\nclean\n");
}

// A step that holds the signals that ask to end holds them in the commands
// it runs (a Ctrl-C at the terminal reaches them too), never in a detached frpc.
TEST(RunCommandOutput, ACommandRunUnderASignalHoldHoldsThemTooADetachedOneNot) {
  // The shell signals itself, interrupt first, so without a hold it dies there and neither the
  // later signals nor the echo are reached.
  const std::vector<std::string> selfInterrupt{"-c", "kill -INT $$; kill -TERM $$; kill -HUP $$; echo survived"};
  auto cut = RunCommandOutput("/bin/sh", selfInterrupt);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->exit.Text(), "signal: interrupt");
  {
    SignalHold hold;
    // Blocked signals stay blocked across fork and exec, so all three remain pending in the shell
    // and it runs on to the echo.
    auto held = RunCommandOutput("/bin/sh", selfInterrupt);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->exit.Success()) << held->exit.Text();
    EXPECT_EQ(held->output, "survived");

    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Started while the hold still lasts, so the child would inherit the blocked signals unless
    // the launch clears them.
    auto pid = StartDetached("/bin/sleep", {"sleep", "30"}, null);
    close(null);
    ASSERT_TRUE(pid) << pid.error().message();
    Child detached{*pid};
    const std::string status = testing::ReadFile("/proc/" + std::to_string(*pid) + "/status");
    // SigBlk is the mask of blocked signals in hexadecimal; all zeros means that none is held.
    EXPECT_NE(status.find("\nSigBlk:\t0000000000000000\n"), std::string::npos) << status;
  }
}

TEST(StartDetached, ReportsALaunchFailureInsteadOfAChild) {
  testing::Sandbox sandbox;
  const std::string program = sandbox.root() + "/frpc";
  testing::WriteFile(program, "#!/bin/sh\n", 0644);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);

  // The file exists but has no execute bit, so only the exec can fail, and that failure must come
  // back as an error in place of a pid.
  auto denied = StartDetached(program, {program}, devNull);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "fork/exec " + program + ": permission denied");

  // No PATH search: a bare name is a path relative to the working directory.
  auto bare = StartDetached("sh", {"sh"}, devNull);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message(), "fork/exec sh: no such file or directory");
  EXPECT_TRUE(IsNotExist(bare.error()));
  close(devNull);
}

}  // namespace
}  // namespace relaydeck::util
