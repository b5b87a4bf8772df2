// A terminal that is gone: standard output and error full, or closed. The
// actions still happen, the program ends normally, and none of its lines
// lands in a file it writes (a closed descriptor is the first one reused).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/orphan_reaper.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

TEST(OutputFaults, ActionsHappenWhenNothingCanBePrinted) {
  OrphanReaper reaper;
  int runs = 0;
  for (const std::string redirect : {">/dev/full 2>/dev/full", ">&- 2>&-"}) {
    SCOPED_TRACE(redirect);
    Sandbox sandbox;
    auto run = [&](const std::string& option) {
      ++runs;
      return sandbox.Run("/bin/sh", {"-c", "exec \"$0\" $1 " + redirect + " </dev/null", ProgramPath(), option});
    };
    for (const std::string option : {"-install", "-deploy-config", "-start", "-status", ""}) {
      RunResult r = run(option);
      EXPECT_EQ(r.exitCode, 0) << option << " ended by signal " << r.signal;
    }
    EXPECT_TRUE(FileHolds(sandbox.Frpc("frpc"), ReadFile(StandinFrpcPath())));
    EXPECT_TRUE(ReadFile(sandbox.Frpc("frpc.toml")).starts_with("# 默认 frpc TOML 配置模板"));
    const std::string pid = ReadFile(sandbox.Frpc("frpc.pid"));
    ASSERT_FALSE(pid.empty());
    const std::string status = sandbox.Relaydeck({"-status"}).out;
    EXPECT_TRUE(status.starts_with("frpc 正在运行 (pid=" + pid.substr(0, pid.size() - 1) + ")\n连接：已连接到 frps frps.example.com:7000（自 "))
        << status;
    EXPECT_EQ(run("-stop").exitCode, 0);
    EXPECT_TRUE(WaitFor([&] { return sandbox.Processes().empty(); }, 2s));
    EXPECT_FALSE(Exists(sandbox.Frpc("frpc.pid")));
    for (const auto& [path, entry] : Snapshot(sandbox.Frpc())) {
      EXPECT_EQ(entry.find("frpc 已"), std::string::npos) << path << " holds a line meant for the terminal";
      EXPECT_EQ(entry.find("失败："), std::string::npos) << path << " holds a line meant for the terminal";
    }
  }
  RecordFigure("lost-terminal runs=" + std::to_string(runs) + " crashes=0 actions-lost=0");
}

}  // namespace
}  // namespace relaydeck::testing
