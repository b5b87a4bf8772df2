// -status's sentences, made from the runner's facts: every state in one
// table, outside text escaped.
#include "menu/status_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>
#include <string>

#include "autostart/launchd.h"
#include "runner/runner.h"
#include "util/process.h"

namespace relaydeck::menu {
namespace {

TEST(StatusText, FormatsTheFactsAndEscapesWhatComesFromOutside) {
  using Kind = runner::Record::Kind;
  const std::string listing = "{\n\t\"Program\" = \"/x/\x1b[2Jfrpc\";\n\t\"PID\" = 7;\n};";
  struct Case {
    const char* name;
    runner::Facts facts;
    std::string text;
  };
  auto process = [](Kind kind, std::int64_t pid, std::optional<autostart::Agent> foreign = std::nullopt) {
    return runner::Facts{"process", runner::Record{kind, pid, std::nullopt}, std::nullopt, std::move(foreign)};
  };
  auto service = [](autostart::Job job, Kind background = Kind::kNone) {
    return runner::Facts{"service", runner::Record{background, 99, std::nullopt}, std::move(job), std::nullopt};
  };
  const Case cases[] = {
      {"no PID file", process(Kind::kNone, 0), "frpc 未运行（PID 文件不存在）"},
      {"stale PID file", process(Kind::kStale, 12), "检测到遗留 PID 文件，已清理。frpc 未运行。"},
      {"our frpc", process(Kind::kOurs, 12), "frpc 正在运行 (pid=12)"},
      {"an agent of another directory", process(Kind::kOurs, 12, autostart::Agent{true, "/b/\x1b]0;x\a/frpc", false}),
       "frpc 正在运行 (pid=12)\n自启服务属于另一个目录：/b/\\x1b]0;x\\a/frpc"},
      {"an agent that names no program", process(Kind::kNone, 0, autostart::Agent{true, "", false}),
       "frpc 未运行（PID 文件不存在）\n自启服务不属于本目录（无法读出它运行的程序）"},
      {"job not loaded", service(autostart::Job{}), "frpc 未运行（自启服务未加载）"},
      {"job running", service(autostart::Job{true, 7, 0, listing}),
       "frpc 正在运行 (pid=7)\n{\n\t\"Program\" = \"/x/\\x1b[2Jfrpc\";\n\t\"PID\" = 7;\n};"},
      {"job exits again and again", service(autostart::Job{true, 0, 256, "{\n\t\"LastExitStatus\" = 256;\n};"}),
       "frpc 未运行（自启服务已加载，上次退出：exit status 1，可用 -logs 查看日志）\n{\n\t\"LastExitStatus\" = 256;\n};"},
      {"job killed by a signal", service(autostart::Job{true, 0, 9, "{}"}),
       "frpc 未运行（自启服务已加载，上次退出：signal: killed，可用 -logs 查看日志）\n{}"},
      {"job not yet run", service(autostart::Job{true, 0, std::nullopt, "{}"}), "frpc 未运行（自启服务已加载）\n{}"},
      {"both exits listed", service(autostart::Job{.loaded = true, .lastExitStatus = 256, .listing = "{}", .otherExitStatus = 9}),
       "frpc 未运行（自启服务已加载，上次退出：exit status 1 或 signal: killed（launchd 同时列出了这两项），可用 -logs 查看日志）\n{}"},
      {"no login session at the Mac", service(autostart::Job{.noLogin = true}),
       "frpc 未运行（自启服务已安装，会在该用户登录这台 Mac 时由 launchd 加载；" + autostart::NoLoginDescription() + "）"},
      {"a background frpc beside the job", service(autostart::Job{}, Kind::kOurs),
       "frpc 未运行（自启服务未加载）\n另有后台 frpc 正在运行 (pid=99)，停止时会一并停止"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatStatus(c.facts), c.text) << c.name;

  // Recent macOS keeps a job switched off loaded, and not running.
  runner::Facts off = service(autostart::Job{true, 0, 15, "{}"});
  off.switchedOff = true;
  EXPECT_EQ(FormatStatus(off), "frpc 未运行（" + autostart::SwitchedOffDescription() + "）");
}

// -status's whole text from a Look: the connection's line of our running
// frpc, its proxies (or the query's failure, on standard error) and the
// admin API's change, in the order written.
TEST(StatusText, TheConnectionAndTheProxiesFollowTheStatusLine) {
  using Kind = runner::Record::Kind;
  runner::Facts facts{"process", runner::Record{Kind::kOurs, 12, std::nullopt}};
  EXPECT_EQ(StatusText(facts, "2026-12-18").size(), 1u) << "nothing read of frpc, nothing more said";

  facts.connection = frpc::Connection{frpc::Connection::State::kConnected, "127.0.0.1:7000", "2026-12-18 10:40:56.123"};
  facts.proxies = runner::ProxyReport{};
  facts.proxies->asked = true;
  facts.proxies->states = std::vector<frpc::ProxyState>{{"web", "tcp", "running", "", "", ""}};
  facts.proxies->adminApiChanged = true;
  struct Expected {
    bool error;
    std::string text;
  };
  auto pieces = [&] {
    std::vector<Expected> said;
    for (const StatusPiece& p : StatusText(facts, "2026-12-18")) said.push_back({p.error, p.text});
    return said;
  };
  auto expect = [&](const std::vector<Expected>& expected) {
    const auto said = pieces();
    ASSERT_EQ(said.size(), expected.size());
    for (std::size_t i = 0; i < said.size(); ++i) {
      EXPECT_EQ(said[i].error, expected[i].error) << i;
      EXPECT_EQ(said[i].text, expected[i].text) << i;
    }
  };
  expect({{false, "frpc 正在运行 (pid=12)\n"},
          {false, "连接：已连接到 frps 127.0.0.1:7000（自 10:40:56 起）\n"},
          {false, "代理 web（tcp）：running\n"},
          {false, kAdminApiChangedLine}});

  facts.proxies->adminApiChanged = false;
  facts.proxies->states = std::vector<frpc::ProxyState>{};
  expect({{false, "frpc 正在运行 (pid=12)\n"},
          {false, "连接：已连接到 frps 127.0.0.1:7000（自 10:40:56 起）\n"},
          {false, "代理：frpc 没有报告任何代理\n"}});

  facts.proxies->states = util::Fail(util::ErrTimedOut());
  facts.proxies->settings.webServerPort = 7400;
  expect({{false, "frpc 正在运行 (pid=12)\n"},
          {false, "连接：已连接到 frps 127.0.0.1:7000（自 10:40:56 起）\n"},
          {true, "查询代理状态失败：frpc 的管理接口 127.0.0.1:7400 在 2 秒内没有回答\n"}});

  // Not asked (no admin API): no line for the proxies.
  facts.proxies->asked = false;
  expect({{false, "frpc 正在运行 (pid=12)\n"}, {false, "连接：已连接到 frps 127.0.0.1:7000（自 10:40:56 起）\n"}});
}

}  // namespace
}  // namespace relaydeck::menu
