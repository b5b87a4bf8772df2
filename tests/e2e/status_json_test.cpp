// -status -json through the command line with the stand-in frpc and the
// launchd stand-in: each field read back from the document, in process
// mode, beside an frpc started by hand, under the agent, and when the facts
// cannot be gathered at all.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "e2e/e2e.h"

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

  // Stopped, the agent stays installed and unloaded.
  ASSERT_EQ(run({"-stop"}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return frpcs().empty(); }, 3s));
  d = status();
  EXPECT_EQ(d["frpc"]["mode"], "service");
  EXPECT_EQ(d["autostart"]["installed"], true);
  EXPECT_EQ(d["autostart"]["loaded"], false);
  expectNothingRuns(d);

  ASSERT_EQ(run({"-disable-service"}).exitCode, 0);
  d = status();
  EXPECT_EQ(d["frpc"]["mode"], "process");
  EXPECT_EQ(d["autostart"]["installed"], false);
}

}  // namespace
}  // namespace relaydeck::testing::e2e
