// Every file the program writes survives a power loss whole: its data is
// synced before it is renamed into place, and its directory after. Nothing
// shows this from outside short of pulling the plug, so the system calls are
// read with strace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/sandbox.h"
#include "support/strace.h"
#include "util/path.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

bool isSync(const Syscall& call) { return (call.name == "fsync" || call.name == "fdatasync") && call.result == 0; }

bool putsData(const Syscall& call) {
  return call.name == "write" || call.name == "pwrite64" || call.name == "writev" || call.name == "copy_file_range" ||
         call.name == "sendfile" || call.name == "fchmod";
}

// The last rename onto target came from a temporary file beside it that was
// synced after its last write, and target's directory was synced after it.
::testing::AssertionResult syncedAroundTheRename(const std::vector<Syscall>& calls, const std::string& target) {
  std::optional<std::size_t> renamed;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Syscall& call = calls[i];
    if (call.name.starts_with("rename") && call.result == 0 && call.strings.size() == 2 && call.strings[1] == target) {
      renamed = i;
    }
  }
  if (!renamed) return ::testing::AssertionFailure() << "nothing was renamed onto " << target;
  const std::string temp = calls[*renamed].strings[0];
  const std::string dir = util::ParentDir(target);
  if (util::ParentDir(temp) != dir || !temp.substr(dir.size() + 1).starts_with("tmp-")) {
    return ::testing::AssertionFailure() << "renamed from " << temp << ", not from a temporary file beside it";
  }

  std::optional<std::size_t> synced;
  for (std::size_t i = 0; i < *renamed; ++i) {
    if (isSync(calls[i]) && calls[i].fdPath == temp) synced = i;
  }
  if (!synced) return ::testing::AssertionFailure() << temp << " was renamed onto " << target << " unsynced";
  for (std::size_t i = *synced + 1; i < *renamed; ++i) {
    if (putsData(calls[i]) && calls[i].Mentions(temp)) {
      return ::testing::AssertionFailure() << "written after its sync: " << calls[i].line;
    }
  }
  for (std::size_t i = *renamed + 1; i < calls.size(); ++i) {
    if (isSync(calls[i]) && calls[i].fdPath == dir) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the directory " << dir << " was not synced after the rename";
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kStrace.c_str(), X_OK) != 0) FAIL() << kStrace << " is missing: scripts/deps.sh installs it";
  }
};

TEST_F(Durability, EveryFileIsSyncedBeforeItsRenameAndItsDirectoryAfter) {
  const auto deploy = [](const Sandbox& s) { ASSERT_EQ(s.Relaydeck({"-deploy-config"}).err, ""); };
  const auto installAndDeploy = [&](const Sandbox& s) {
    ASSERT_EQ(s.Relaydeck({"-install"}).err, "");
    deploy(s);
  };
  struct Case {
    std::string file;
    std::function<void(const Sandbox&)> prepare;
    std::string option;
    std::function<std::string(const Sandbox&)> target;
  };
  const std::vector<Case> cases = {
      {"installed frpc", [](const Sandbox&) {}, "-install", [](const Sandbox& s) { return s.Frpc("frpc"); }},
      {"configuration", [](const Sandbox&) {}, "-deploy-config", [](const Sandbox& s) { return s.Frpc("frpc.toml"); }},
      // Another configuration in place: the template is written behind a backup of it.
      {"backup, a second name of the configuration",
       [&](const Sandbox& s) {
         deploy(s);
         WriteFile(s.Frpc("frpc.toml"), ReadFile(s.Frpc("frpc.toml")) + "# edited\n", 0600);
       },
       "-deploy-config",
       [](const Sandbox& s) { return s.Frpc("frpc.toml.bak"); }},
      {"backup, a copy of a configuration of another mode",
       [](const Sandbox& s) { WriteFile(s.Frpc("frpc.toml"), "serverPort = 7000\n", 0644); }, "-deploy-config",
       [](const Sandbox& s) { return s.Frpc("frpc.toml.bak"); }},
      {"PID file", installAndDeploy, "-start", [](const Sandbox& s) { return s.Frpc("frpc.pid"); }},
      {"agent property list", installAndDeploy, "-enable-service",
       [](const Sandbox& s) { return s.home() + "/Library/LaunchAgents/com.frpc.client.plist"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Sandbox sandbox;
    c.prepare(sandbox);
    const Trace trace = TraceRelaydeck(sandbox, {c.option});
    ASSERT_EQ(trace.run.exitCode, 0) << trace.run.err;
    ASSERT_FALSE(trace.calls.empty()) << "strace recorded nothing: " << trace.run.err;
    EXPECT_TRUE(syncedAroundTheRename(trace.calls, c.target(sandbox)));
    (void)sandbox.Run(sandbox.bin() + "/launchctl", {"testbed-shutdown"});
  }
}

// kill -9 while -install writes the payload, held by strace in its copy (or,
// without one, at its sync): nothing may be at frpc/frpc, since whatever is
// there counts as installed from then on.
TEST_F(Durability, AKilledInstallLeavesNoExecutable) {
  Sandbox sandbox;
  StartedProgram tracer(sandbox, kStrace,
                        {"-o", "/dev/null", "-qq", "-e", "trace=copy_file_range,fsync", "-e",
                         "inject=copy_file_range,fsync:delay_enter=60000000:when=1", ProgramPath(), "-install"},
                        kTracedEnvironment);
  auto program = [&]() -> pid_t {
    for (pid_t pid : sandbox.Processes()) {
      std::error_code ec;
      if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == ProgramPath()) return pid;
    }
    return 0;
  };
  // Its temporary file exists before the held call.
  ASSERT_TRUE(WaitFor([&] { return program() != 0 && std::filesystem::exists(sandbox.Frpc()) &&
                                   !std::filesystem::is_empty(sandbox.Frpc()); },
                      10s));
  const pid_t held = program();
  ASSERT_NE(held, 0);
  // A traced program dies of its kill once strace lets go of it, before the
  // held call runs; strace would sit out the rest of the delay first.
  ASSERT_EQ(kill(held, SIGKILL), 0);
  tracer.Kill();
  (void)tracer.Wait();
  ASSERT_TRUE(WaitFor([&] { return program() == 0; }, 5s));

  EXPECT_FALSE(Exists(sandbox.Frpc("frpc"))) << "a killed install left an executable behind";
  EXPECT_EQ(TempFiles(sandbox.Frpc()).size(), 1u);
  RunResult again = sandbox.Relaydeck({"-install"});
  EXPECT_EQ(again.out, "frpc 已安装到：" + sandbox.Frpc("frpc") + "（版本：" STANDIN_FRPC_VERSION "）\n");
  EXPECT_TRUE(FileHolds(sandbox.Frpc("frpc"), ReadFile(StandinFrpcPath())));
  EXPECT_EQ(FileMode(sandbox.Frpc("frpc")), 0755u);
}

}  // namespace
}  // namespace relaydeck::testing
