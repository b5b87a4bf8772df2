// The runner's procedures on a running frpc besides the start: the update of
// its executable, the reload through its admin API and the query of its
// proxies, driven in this process with the fake autostart manager.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "frpc/admin_api.h"
#include "frpc/launch_record.h"
#include "runner/fake_manager.h"
#include "runner/runner.h"
#include "support/sandbox.h"
#include "util/error.h"

namespace relaydeck::testing {
namespace {

using runner::Runner;

std::int64_t recordedPID(const std::string& path) { return std::stoll(ReadFile(path)); }

bool alive(std::int64_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::span<const unsigned char> bytes(const std::string& text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// An executable that answers only `-v` and refuses every configuration.
const std::string kRefusingFrpc = "#!/bin/sh\n[ \"$1\" = -v ] && { echo 9.9.9; exit 0; }\necho 'new frpc refuses it'\nexit 1\n";

// The previous stand-in installed and a background frpc on it, unless quiet.
struct Update {
  Installed t;
  std::int64_t running = 0;
  explicit Update(bool start) {
    t.calls.agent = autostart::Agent{};
    WriteFile(t.env.BinaryPath, ReadFile(StandinPreviousFrpcPath()), 0755);
    if (!start) return;
    EXPECT_EQ(t.withoutManager().Start().value().mode, "process");
    running = recordedPID(t.env.PIDFilePath);
  }
};

TEST(RunnerUpdate, ReplacesTheFileAndStartsWhatRanOnIt) {
  const std::string embedded = ReadFile(StandinFrpcPath());
  {
    Update quiet(false);
    auto updated = quiet.t.withFake().Update(bytes(embedded));
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_FALSE(updated->unchanged || updated->installed);
    EXPECT_EQ(updated->from, "0.64.0");
    EXPECT_EQ(updated->to, STANDIN_FRPC_VERSION);
    EXPECT_FALSE(updated->restarted) << "nothing ran, nothing is started";
    EXPECT_EQ(ReadFile(quiet.t.env.BinaryPath), embedded);
    auto again = quiet.t.withFake().Update(bytes(embedded));
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->unchanged);
  }
  Update u(true);
  auto updated = u.t.withFake().Update(bytes(embedded));
  ASSERT_TRUE(updated) << updated.error().message();
  ASSERT_TRUE(updated->restarted && *updated->restarted);
  EXPECT_EQ((*updated->restarted)->mode, "process");
  EXPECT_EQ(ReadFile(u.t.env.BinaryPath), embedded);
  EXPECT_FALSE(alive(u.running));
  const std::int64_t fresh = recordedPID(u.t.env.PIDFilePath);
  EXPECT_TRUE(alive(fresh));
  EXPECT_EQ(ReadFile("/proc/" + std::to_string(fresh) + "/exe"), embedded);
  EXPECT_EQ(u.t.withoutManager().Stop().value(), "process");
}

// The new file judges the deployed configuration before anything is stopped:
// what it refuses (the old one accepting it or not) keeps the old file and
// the frpc that runs on it.
TEST(RunnerUpdate, AConfigurationTheNewFileRefusesStopsNothing) {
  struct Case {
    const char* name;
    std::string payload;
    std::string config;  // deployed after the start; empty: as it was
    bool applied;        // the running frpc runs what is deployed (its start's copy holds it)
    std::string refusal;
  };
  const Case cases[] = {
      {"refused by both", ReadFile(StandinFrpcPath()), "serverAddr: 127.0.0.1\n", true, "frpc 校验未通过："},
      {"refused by the new file only", kRefusingFrpc, "", true, "frpc 校验未通过：new frpc refuses it"},
      // The restart would start what frpc has not applied yet.
      {"deployed, not applied", ReadFile(StandinFrpcPath()), "serverAddr = \"127.0.0.2\"\n", false,
       "部署的配置还没有应用到运行中的 frpc：请先执行 relaydeck -restart 应用它（或恢复之前的配置），再更新 frpc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update u(true);
    if (!c.config.empty()) WriteFile(u.t.env.ConfigPath, c.config);
    if (c.applied) {
      ASSERT_TRUE(frpc::RecordReload(u.t.env, u.running));
    }
    const std::string previous = ReadFile(u.t.env.BinaryPath);
    auto updated = u.t.withFake().Update(bytes(c.payload));
    ASSERT_FALSE(updated);
    const std::string message = updated.error().message();
    EXPECT_TRUE(message.starts_with(c.refusal)) << message;
    EXPECT_TRUE(message.ends_with("；未替换 frpc，运行中的 frpc 不受影响")) << message;
    EXPECT_EQ(ReadFile(u.t.env.BinaryPath), previous);
    EXPECT_TRUE(alive(u.running));
    EXPECT_EQ(recordedPID(u.t.env.PIDFilePath), u.running);
    EXPECT_EQ(u.t.calls.log, (std::vector<std::string>{"InstalledAgent"})) << "launchd was asked to act";
    EXPECT_EQ(u.t.withoutManager().Stop().value(), "process");
  }
}

// A stand-in for frpc's admin commands: `verify` accepts, `status` names the
// file it was given (as a failure, so the test can read it), and `reload`
// keeps what the copy of the start held when frpc was asked (the file a frpc
// brought back on what it ran re-reads), then does what the test says,
// writing to frpc's log as frpc would.
std::string adminFrpc(const std::string& log, const std::string& reload) {
  return "#!/bin/sh\ncase \"$1\" in\n"
         "  verify) echo \"frpc: the configuration file $3 syntax is ok\" ;;\n"
         "  status) echo \"asked with $3\"; exit 1 ;;\n"
         "  reload) LOG='" + log + "'\n"
         "    cp \"$(dirname \"$LOG\")/frpc.started.toml\" \"$(dirname \"$LOG\")/seen-by-reload\"\n" + reload + "\n ;;\n"
         "esac\n";
}

constexpr const char* kLine = "2026-12-16 18:16:53.132 [I] [client/admin_api.go:108] ";
const std::string kAdmin = "serverAddr = \"127.0.0.1\"\nwebServer.port = 7400\nwebServer.password = \"a\"\n";
const std::string kProxy = "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalPort = 22\nremotePort = 6000\n";

// This process stands for the agent's frpc, started with the text ran; the
// deployed file holds deployed now.
struct Running {
  Installed t;
  Running(const std::string& reload, const std::string& ran, const std::string& deployed) {
    t.calls.job = autostart::Job{true, getpid(), 0, "{}"};
    WriteFile(t.env.BinaryPath, adminFrpc(t.env.LogFilePath, reload), 0755);
    WriteFile(t.env.LogFilePath, "");
    WriteFile(t.env.ConfigPath, ran);
    // The copy of its start, dated at it.
    EXPECT_TRUE(frpc::RecordReload(t.env, getpid()));
    WriteFile(t.env.ConfigPath, deployed);
  }
  std::string copy() const { return ReadFile(frpc::LaunchRecordPath(t.env)); }
};

// frpc's log decides what a reload did when its answer does not: a request
// that timed out while frpc applied the file is a reload, and the copy of the
// start then holds what frpc runs.
TEST(RunnerReload, FrpcsAnswerOrItsLogSaysWhetherTheFileWasApplied) {
  using namespace std::string_literals;
  const std::string applied = "echo \""s + kLine + "success reload conf\" >> \"$LOG\"; echo 'reload success'";
  const std::string refused = "echo \""s + kLine +
                              "reload frpc proxy config error: proxy [ssh]: bad\" >> \"$LOG\"; "
                              "echo 'reload error: api status code [400]'; exit 1";
  struct Case {
    const char* name;
    std::string reload;
    bool applied;
    std::string reason;
    bool unknown = false;  // whether frpc applied it cannot be told yet
  };
  const Case cases[] = {
      {"answered", applied, true, ""},
      {"timed out, applied as frpc logged", applied + "; exec sleep 10", true, ""},
      {"timed out, nothing logged", "exec sleep 10", false, "", true},
      {"refused", refused, false, "proxy [ssh]: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r(c.reload, kAdmin, kAdmin + kProxy);
    auto reloaded = r.t.withFake().Reload();
    ASSERT_TRUE(reloaded) << reloaded.error().message();
    EXPECT_EQ(reloaded->pid, getpid());
    EXPECT_TRUE(reloaded->startSettingsKnown);
    EXPECT_EQ(bool(reloaded->applied), c.applied);
    EXPECT_EQ(reloaded->refusalReason, c.reason);
    EXPECT_EQ(r.copy(), c.applied ? kAdmin + kProxy : kAdmin) << "the copy of the start";
    EXPECT_EQ(ReadFile(r.t.env.FrpcDir + "/seen-by-reload"), kAdmin + kProxy) << "the copy frpc re-reads was not the deployed text";
    // And it still speaks for frpc's start: the deployed file once applied,
    // the copy once refused; neither while that is unknown.
    const frpc::RunningConfig running = frpc::RunningConfigOf(r.t.env, getpid());
    EXPECT_EQ(reloaded->outcomeUnknown, c.unknown);
    EXPECT_EQ(running.reloadUnknown, c.unknown);
    EXPECT_EQ(running.known, !c.unknown);
    if (!c.unknown) {
      EXPECT_EQ(running.path, c.applied ? r.t.env.ConfigPath : frpc::LaunchRecordPath(r.t.env));
    }
    if (!c.applied) {
      const util::Error& error = reloaded->applied.error();
      EXPECT_TRUE(c.reason.empty() ? error.Is(util::ErrTimedOut()) : error.Is(frpc::ErrReloadRefused()));
    } else {
      // Each proxy's state is asked once the file was applied.
      EXPECT_EQ(reloaded->states.error().message(), "asked with " + r.t.env.ConfigPath);
    }
  }

  // Unknown, then a reload frpc answers: the copy's start settings were still
  // known, and the deployed file is what frpc runs, nothing unknown left.
  Running late("exec sleep 10", kAdmin, kAdmin + kProxy);
  ASSERT_TRUE(late.t.withFake().Reload().value().outcomeUnknown);
  WriteFile(late.t.env.BinaryPath, adminFrpc(late.t.env.LogFilePath, applied), 0755);
  auto answered = late.t.withFake().Reload();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_TRUE(answered->startSettingsKnown);
  EXPECT_TRUE(answered->applied);
  EXPECT_EQ(late.copy(), kAdmin + kProxy);
  EXPECT_FALSE(Exists(frpc::UnknownReloadPath(late.t.env)));
  EXPECT_FALSE(frpc::RunningConfigOf(late.t.env, getpid()).deployedIsNewer);

  // No frpc of ours runs: nothing is asked, and the facts say what runs.
  Running idle("exit 1", kAdmin, kAdmin + kProxy);
  idle.t.calls.job = autostart::Job{true, 0, 256, "{}"};
  auto reloaded = idle.t.withFake().Reload();
  ASSERT_TRUE(reloaded);
  EXPECT_FALSE(reloaded->pid);
  EXPECT_EQ(idle.copy(), kAdmin);

  // A setting frpc reads only at its start is refused before frpc is asked.
  Running moved("exit 1", kAdmin, "serverAddr = \"localhost\"\nwebServer.port = 7400\nwebServer.password = \"a\"\n");
  auto refusedMove = moved.t.withFake().Reload();
  ASSERT_FALSE(refusedMove);
  EXPECT_EQ(refusedMove.error().message(),
            "frpc 启动后修改了重新加载不会应用的设置：serverAddr；执行 relaydeck -restart 应用（会中断经隧道的连接）");
}

// The admin API is asked with what frpc runs on; the deployed file's admin
// settings, when they differ, are said to wait for a restart.
TEST(RunnerProxies, AskedWithWhatFrpcRunsOn) {
  const std::string other = "serverAddr = \"127.0.0.1\"\nwebServer.port = 7400\nwebServer.password = \"b\"\n";
  struct Case {
    const char* name;
    std::string ran, deployed;
    bool asked;
    bool copy;  // asked with the copy of the start, not the deployed file
    bool changed;
  };
  const Case cases[] = {
      {"unchanged", kAdmin, kAdmin, true, false, false},
      {"a proxy added since", kAdmin, kAdmin + kProxy, true, true, false},
      {"a new password deployed", kAdmin, other, true, true, true},
      {"the admin API enabled since", "serverAddr = \"127.0.0.1\"\n", kAdmin, false, false, true},
      {"the admin API turned off since", kAdmin, "serverAddr = \"127.0.0.1\"\n", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Running r("exit 1", c.ran, c.deployed);
    Runner runner = r.t.withFake();
    auto facts = runner.InspectAndTidy(true);
    ASSERT_TRUE(facts);
    const runner::ProxyReport report = runner.AskProxies(*facts);
    EXPECT_EQ(report.asked, c.asked);
    EXPECT_EQ(report.adminApiChanged, c.changed);
    if (c.asked) {
      const std::string file = c.copy ? frpc::LaunchRecordPath(r.t.env) : r.t.env.ConfigPath;
      ASSERT_FALSE(report.states);
      EXPECT_EQ(report.states.error().message(), "asked with " + file);
      EXPECT_EQ(report.settings.webServerPassword, "a");
    }
  }

  // Nothing of ours runs: nothing is asked.
  Running r("exit 1", kAdmin, other);
  r.t.calls.job = autostart::Job{true, 0, 256, "{}"};
  Runner runner = r.t.withFake();
  const runner::ProxyReport report = runner.AskProxies(runner.InspectAndTidy(true).value());
  EXPECT_FALSE(report.asked || report.adminApiChanged);
}

}  // namespace
}  // namespace relaydeck::testing
