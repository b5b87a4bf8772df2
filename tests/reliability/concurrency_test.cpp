// Two copies of the program acting on the same frpc directory at the same
// instant: whatever each reports, at most one frpc is left running, and the
// one that runs is the one the PID file records.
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

constexpr const char* kConfig = "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n";

// Races need many rounds; under a sanitizer, whose every start is slow, the
// point is memory errors, and a third of them does.
constexpr int rounds(int wanted) { return kSanitized ? wanted / 3 : wanted; }

class Concurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.Relaydeck({"-install"}).err, "");
    WriteFile(sandbox_.Frpc("frpc.toml"), kConfig);
  }

  std::vector<long> frpcs() const {
    const std::vector<pid_t> found = FrpcProcesses(sandbox_);
    return {found.begin(), found.end()};
  }

  // At most one frpc, and a running one is recorded. Unrecorded, it could
  // never be stopped by the program.
  ::testing::AssertionResult oneRecordedAtMost() const {
    const std::vector<long> running = frpcs();
    if (running.size() > 1) return ::testing::AssertionFailure() << running.size() << " frpc processes run";
    if (running.empty()) return ::testing::AssertionSuccess();
    const std::string record = ReadFile(sandbox_.Frpc("frpc.pid"));
    if (record != std::to_string(running[0]) + "\n") {
      return ::testing::AssertionFailure() << "frpc " << running[0] << " runs, the PID file holds \"" << record << "\"";
    }
    return ::testing::AssertionSuccess();
  }

  void stopAll() {
    EXPECT_EQ(sandbox_.Relaydeck({"-stop"}).out, "frpc 已停止（模式：process）\n");
    EXPECT_TRUE(WaitFor([&] { return frpcs().empty(); }, 2s));
  }

  OrphanReaper reaper_;
  Sandbox sandbox_;
};

TEST_F(Concurrency, TwoStartsAtOnceLaunchOneFrpc) {
  constexpr int kRounds = rounds(30);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Finished> results = RunTogether(sandbox_, {{"-start"}, {"-start"}});
    ASSERT_EQ(results.size(), 2u);
    ASSERT_TRUE(oneRecordedAtMost());
    ASSERT_EQ(frpcs().size(), 1u);
    const std::string refused = "启动失败：检测到 frpc 正在运行 (pid=" + std::to_string(frpcs()[0]) + ")\n";
    int launched = 0;
    for (const Finished& f : results) {
      if (f.out == "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000")) {
        ++launched;
        EXPECT_EQ(f.err, "");
      } else {
        EXPECT_EQ(f.err, refused) << f.out;
      }
    }
    EXPECT_EQ(launched, 1);
    stopAll();
  }
  RecordFigure("simultaneous-starts rounds=" + std::to_string(kRounds) + " programs=" + std::to_string(2 * kRounds) +
               " frpc-left-per-round=1 unrecorded=0");
}

TEST_F(Concurrency, TwoRestartsAtOnceLeaveOneRecordedFrpcAtMost) {
  constexpr int kRounds = rounds(20);
  ASSERT_EQ(sandbox_.Relaydeck({"-start"}).out, "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  int bothRestarted = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<Finished> results = RunTogether(sandbox_, {{"-restart"}, {"-restart"}});
    ASSERT_TRUE(oneRecordedAtMost());
    int restarted = 0;
    for (const Finished& f : results) {
      if (f.out == "frpc 已重启（模式：process）\n" + LoggedIn("127.0.0.1:7000")) {
        ++restarted;
      } else {
        // The other restart found this one's frpc recorded, or, this one awaiting
        // its verdict without the lock, stopped it first.
        EXPECT_TRUE(f.err.starts_with("重启失败：检测到 frpc 正在运行 (pid=") || f.err.starts_with("重启失败：frpc 启动后"))
            << f.err;
      }
    }
    EXPECT_GE(restarted, 1);
    bothRestarted += restarted == 2;
    if (frpcs().empty()) {
      ASSERT_EQ(sandbox_.Relaydeck({"-start"}).out, "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
    }
  }
  stopAll();
  RecordFigure("simultaneous-restarts rounds=" + std::to_string(kRounds) + " both-restarted=" +
               std::to_string(bothRestarted) + " unrecorded=0");
}

// A status query that finds a stale PID file removes it; a start at the same
// moment must not lose the record of what it launched.
TEST_F(Concurrency, StatusAndStartAtOnceKeepTheRecord) {
  constexpr int kRounds = rounds(40);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WriteFile(sandbox_.Frpc("frpc.pid"), std::to_string(DeadPID()) + "\n");
    const std::vector<Finished> results =
        RunTogether(sandbox_, {{"-status"}, {"-start"}, {"-status"}, {"-status"}});
    EXPECT_EQ(results[1].out, "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000")) << results[1].err;
    ASSERT_TRUE(oneRecordedAtMost());
    stopAll();
  }
  RecordFigure("status-during-start rounds=" + std::to_string(kRounds) + " unrecorded=0");
}

// A stop and a start at the same moment over a running frpc.
TEST_F(Concurrency, StopAndStartAtOnceLeaveOneRecordedFrpcAtMost) {
  constexpr int kRounds = rounds(30);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (frpcs().empty()) {
      ASSERT_EQ(sandbox_.Relaydeck({"-start"}).out, "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
    }
    const std::vector<Finished> results = RunTogether(sandbox_, {{"-stop"}, {"-start"}});
    EXPECT_EQ(results[0].out, "frpc 已停止（模式：process）\n") << results[0].err;
    ASSERT_TRUE(oneRecordedAtMost());
  }
  stopAll();
  RecordFigure("stop-during-start rounds=" + std::to_string(kRounds) + " unrecorded=0");
}

}  // namespace
}  // namespace relaydeck::testing
