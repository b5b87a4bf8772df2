// -status -json through the command line with the stand-in frpc and the
// launchd stand-in: each field read back from the document, in process
// mode, beside an frpc started by hand, under the agent, and when the facts
// cannot be gathered at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "frpc/connection.h"

namespace relaydeck::testing::e2e {
namespace {

using Json = nlohmann::json;

class StatusJson : public EndToEnd {
 protected:
  // The document -status -json printed, with -status's exit status and nothing on standard error.
  Json status(int exitCode = 0) const {
    const RunResult r = run({"-status", "-json"});
    EXPECT_EQ(r.exitCode, exitCode) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(Json::accept(r.out)) << r.out;
    return Json::accept(r.out) ? Json::parse(r.out) : Json();
  }

  // frpc's stamp of its last login, as the document gives it: local time and its offset.
  static bool isRfc3339(const Json& value) {
    static const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)");
    return value.is_string() && std::regex_match(value.get<std::string>(), form);
  }

  void expectNothingRuns(const Json& d) const {
    EXPECT_EQ(d["frpc"]["running"], false);
    EXPECT_TRUE(d["frpc"]["pid"].is_null());
    EXPECT_TRUE(d["frpc"]["ours"].is_null());
    EXPECT_TRUE(d["connection"].is_null());
    EXPECT_EQ(d["connectionWhy"], "frpc 未运行");
    EXPECT_TRUE(d["proxies"].is_null());
    EXPECT_EQ(d["proxiesWhy"], "frpc 未运行");
    EXPECT_TRUE(d["config"]["changedSinceStart"].is_null());
  }
};

TEST_F(StatusJson, ProcessModeFieldByField) {
  Json d = status();
  EXPECT_EQ(d["version"], 1);
  EXPECT_EQ(d["directory"], sandbox.work());
  EXPECT_EQ(d["frpc"]["installed"], false);
  EXPECT_TRUE(d["frpc"]["version"].is_null());
  EXPECT_EQ(d["frpc"]["versionWhy"], "frpc 未安装");
  EXPECT_EQ(d["frpc"]["mode"], "process");
  EXPECT_TRUE(d["frpc"]["exited"].is_null());
  EXPECT_EQ(d["autostart"]["installed"], false);
  EXPECT_EQ(d["autostart"]["loaded"], false);
  EXPECT_EQ(d["autostart"]["elsewhere"], false);
  EXPECT_EQ(d["config"]["path"], config());
  expectNothingRuns(d);

  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(run({"-deploy-config"}).exitCode, 0);
  d = status();
  EXPECT_EQ(d["frpc"]["installed"], true);
  EXPECT_EQ(d["frpc"]["version"], STANDIN_FRPC_VERSION);
  expectNothingRuns(d);
  // frpc -v was asked once for this executable, and its answer kept beside it.
  EXPECT_TRUE(Exists(sandbox.Frpc("frpc.version")));

  ASSERT_EQ(run({"-start"}).exitCode, 0);
  const long pid = recordedPID();
  d = status();
  EXPECT_EQ(d["frpc"]["running"], true);
  EXPECT_EQ(d["frpc"]["pid"], pid);
  EXPECT_EQ(d["frpc"]["ours"], true);
  EXPECT_EQ(d["frpc"]["notOurs"], Json::array());
  EXPECT_EQ(d["connection"]["state"], "connected");
  EXPECT_EQ(d["connection"]["server"], "frps.example.com:7000");
  EXPECT_TRUE(isRfc3339(d["connection"]["since"])) << d["connection"];
  EXPECT_TRUE(d["connection"]["lastError"].is_null());
  EXPECT_TRUE(d["connection"]["why"].is_null());
  EXPECT_TRUE(d["connection"]["wokeAt"].is_null());
  EXPECT_TRUE(d["proxies"].is_null());
  EXPECT_EQ(d["proxiesWhy"], "frpc 运行的配置没有启用管理接口（webServer.port）");
  EXPECT_EQ(d["config"]["changedSinceStart"], false);
  // The template's placeholder token, and nothing of the configuration's secrets.
  EXPECT_EQ(run({"-status", "-json"}).out.find("token"), std::string::npos);

  // A configuration deployed while frpc runs: frpc runs on the one before.
  WriteFile(sandbox.work() + "/next.toml", ReadFile(config()) + "\n# next\n");
  ASSERT_EQ(run({"-deploy-config", "-config-source", "next.toml"}).exitCode, 0);
  EXPECT_EQ(status()["config"]["changedSinceStart"], true);

  // Another frpc of this directory, started by hand.
  const RunResult byHand = sandbox.Run("/bin/sh", {"-c", "frpc/frpc -c frpc/frpc.toml >/dev/null 2>&1 & echo $!"});
  const long stray = std::stol(byHand.out);
  ASSERT_TRUE(WaitFor([&] { return frpcs().size() == 2; }, 5s));
  d = status();
  EXPECT_EQ(d["frpc"]["pid"], pid);
  EXPECT_EQ(d["frpc"]["ours"], true);
  EXPECT_EQ(d["frpc"]["notOurs"], Json::array({stray}));
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
  d = status();
  EXPECT_EQ(d["frpc"]["running"], true);
  EXPECT_EQ(d["frpc"]["pid"], stray);
  EXPECT_EQ(d["frpc"]["ours"], false);
  EXPECT_EQ(d["connectionWhy"], "frpc 不是由 relaydeck 启动的");
  ASSERT_EQ(kill(static_cast<pid_t>(stray), SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 5s));
  expectNothingRuns(status());

  // Facts that cannot be gathered: -status's failure on standard error, no document.
  const RunResult failed = run({"-status", "-json"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "print"}}});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(failed.err.starts_with("查询状态失败：")) << failed.err;
}

// frpc logged in by its log and holding no connection to frps after the Mac
// woke: stuck, with the wake; then an frpc that ended: its last words.
TEST_F(StatusJson, StuckAfterAWakeThenWhyFrpcEnded) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  WriteFile(sandbox.work() + "/tunnel.toml",
            "serverAddr = \"127.0.0.1\"\nserverPort = 7000\nauth.token = \"t0ken-s3cret\"\n\n[[proxies]]\nname = \"ssh\"\n"
            "type = \"tcp\"\nlocalPort = 22\nremotePort = 6000\n");
  ASSERT_EQ(run({"-deploy-config", "-config-source", "tunnel.toml"}).exitCode, 0);
  ASSERT_EQ(run({"-start"}, {.env = {{"FRPC_STANDIN_STUCK", "1"}}}).exitCode, 0);
  const std::time_t woke = std::time(nullptr) - 20;
  const RunResult r = run({"-status", "-json"}, {.env = {{"RELAYDECK_TESTBED_WAKE_TIME", std::to_string(woke)}}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const Json d = Json::parse(r.out);
  EXPECT_EQ(d["connection"]["state"], "stuck");
  EXPECT_EQ(d["connection"]["server"], "127.0.0.1:7000");
  EXPECT_EQ(d["connection"]["wokeAt"], *frpc::Rfc3339(std::chrono::system_clock::from_time_t(woke)));
  EXPECT_TRUE(d["frpc"]["exited"].is_null());
  EXPECT_EQ(r.out.find("t0ken-s3cret"), std::string::npos);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);

  EXPECT_EQ(run({"-start"}, {.env = {{"FRPC_STANDIN_LOGIN", "refused"}}}).exitCode, 1);
  const Json gone = status();
  EXPECT_EQ(gone["frpc"]["running"], false);
  EXPECT_EQ(gone["frpc"]["exited"],
            "login to the server failed: token in login doesn't match token from configuration. With loginFailExit "
            "enabled, no additional retries will be attempted");
  // A start that ends well leaves no last words.
  ASSERT_EQ(run({"-start"}).exitCode, 0);
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
  EXPECT_TRUE(status()["frpc"]["exited"].is_null());
}

TEST_F(StatusJson, TheAgentFieldByField) {
  if (!Exists(StandinLaunchctlPath())) GTEST_SKIP() << "the launchd stand-in is not built";
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  ASSERT_EQ(run({"-deploy-config"}).exitCode, 0);
  ASSERT_EQ(run({"-enable-service"}).exitCode, 0);
  const long pid = waitForOneFrpc();
  ASSERT_NE(pid, 0);
  Json d = status();
  EXPECT_EQ(d["frpc"]["mode"], "service");
  EXPECT_EQ(d["frpc"]["running"], true);
  EXPECT_EQ(d["frpc"]["pid"], pid);
  EXPECT_EQ(d["frpc"]["ours"], true);
  EXPECT_EQ(d["autostart"]["installed"], true);
  EXPECT_EQ(d["autostart"]["loaded"], true);
  EXPECT_EQ(d["autostart"]["disabled"], false);
  EXPECT_EQ(d["autostart"]["elsewhere"], false);
  EXPECT_TRUE(d["connection"].is_object()) << d;
  EXPECT_EQ(d["connection"]["server"], "frps.example.com:7000");

  EXPECT_EQ(d["autostart"]["session"], true);

  // Stopped, the agent stays installed and unloaded.
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  d = status();
  EXPECT_EQ(d["frpc"]["mode"], "service");
  EXPECT_EQ(d["autostart"]["installed"], true);
  EXPECT_EQ(d["autostart"]["loaded"], false);
  expectNothingRuns(d);

  // Over SSH with nobody logged in at the Mac: launchd has no graphical session to load the agent into.
  const RunResult overSSH = run({"-status", "-json"}, {.env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", "1"}}});
  EXPECT_EQ(overSSH.exitCode, 0) << overSSH.err;
  const Json noSession = Json::parse(overSSH.out);
  EXPECT_EQ(noSession["autostart"]["session"], false);
  EXPECT_EQ(noSession["autostart"]["installed"], true);
  EXPECT_EQ(noSession["autostart"]["loaded"], false);
  EXPECT_EQ(noSession["frpc"]["running"], false);

  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
  d = status();
  EXPECT_EQ(d["frpc"]["mode"], "process");
  EXPECT_EQ(d["autostart"]["installed"], false);
  EXPECT_EQ(d["autostart"]["session"], true);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
