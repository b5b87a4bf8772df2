// The test sandbox's own facts: where it lies, and which of its processes
// count as the frpc of its directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

// Its paths are the resolved ones the kernel reports for its processes,
// whatever link TMPDIR goes through.
TEST(SandboxFacts, LiesUnderTMPDIRResolved) {
  Sandbox sandbox;
  char resolved[PATH_MAX];
  ASSERT_NE(realpath(sandbox.root().c_str(), resolved), nullptr);
  EXPECT_EQ(sandbox.root(), resolved);
  const char* tmpdir = std::getenv("TMPDIR");
  ASSERT_NE(realpath(tmpdir != nullptr && tmpdir[0] == '/' ? tmpdir : "/tmp", resolved), nullptr);
  EXPECT_EQ(std::filesystem::path(sandbox.root()).parent_path(), resolved);
}

// Told by the file a process runs, never by its name; a task one of them
// forked is part of that one. bash stands in for frpc: its subshell is a
// forked task running the same file (a Mac's /bin/sh only hands over to
// another shell, so bash is copied on both systems).
TEST(SandboxFacts, FrpcProcessesAreThoseOfItsDirectory) {
  Sandbox sandbox;
  const std::string elsewhere = sandbox.root() + "/elsewhere/frpc";
  for (const std::string& copy : {sandbox.Frpc("frpc"), elsewhere}) {
    std::filesystem::create_directories(std::filesystem::path(copy).parent_path());
    std::filesystem::copy_file("/bin/bash", copy);
    chmod(copy.c_str(), 0755);
  }
  const RunResult started = sandbox.Run(
      "/bin/sh", {"-c", "frpc/frpc -c '(sleep 60; exit 0) & wait' >/dev/null 2>&1 & echo $!; " + elsewhere +
                            " -c 'sleep 60; exit 0' >/dev/null 2>&1 &"});
  ASSERT_EQ(started.exitCode, 0) << started.err;
  const pid_t frpc = static_cast<pid_t>(std::stol(started.out));
  const auto runningOurs = [&] {
    std::vector<pid_t> found;
    for (const pid_t pid : sandbox.Processes()) {
      if (RunsExecutable(pid, sandbox.Frpc("frpc"))) found.push_back(pid);
    }
    return found;
  };
  ASSERT_TRUE(WaitFor([&] { return runningOurs().size() == 2; }, 5s)) << "the subshell did not start";
  // The subshell, and for a moment the child it forks before that execs
  // sleep, run the same file: each descends from frpc.
  for (const pid_t pid : runningOurs()) {
    pid_t up = pid;
    while (up != frpc && up > 1) up = ParentOf(up);
    EXPECT_EQ(up, frpc) << pid;
  }
  EXPECT_EQ(FrpcProcesses(sandbox), std::vector<pid_t>{frpc});
  ASSERT_TRUE(WaitFor([&] { return FrpcProcesses(sandbox, elsewhere).size() == 1; }, 5s));
  EXPECT_NE(FrpcProcesses(sandbox, elsewhere), std::vector<pid_t>{frpc});
}

}  // namespace
}  // namespace relaydeck::testing
