// -status -json made from the runner's facts: whole documents for each kind
// of state in one table, then what comes from outside (secrets, escapes,
// invalid bytes) and the names of the connection's states.
#include "menu/status_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "frpc/admin_api.h"
#include "frpc/connection.h"
#include "runner/runner.h"
#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::menu {
namespace {

using Json = nlohmann::json;
using Kind = runner::Record::Kind;
using State = frpc::Connection::State;

// frpc's time stamps are local time: the table's are read at UTC+08:00.
class StatusJson : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) ::setenv("TZ", saved_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

util::Environment env() {
  util::Environment env = util::EnvironmentFor("/Users/demo/edge");
  env.AutostartKind = std::string(util::AutostartKindLaunchd);
  return env;
}

Json document(const runner::Facts& facts, const util::Environment& e = env()) {
  const std::string text = menu::StatusJson(facts, e);
  EXPECT_TRUE(text.ends_with("}\n"));
  return Json::parse(text);
}

runner::Facts installed() {
  runner::Facts facts;
  facts.graphicalSession = true;
  facts.installed = true;
  facts.version = "0.65.0";
  return facts;
}

// Our background frpc, logged in, two proxies through its admin API.
runner::Facts connected() {
  runner::Facts facts = installed();
  facts.record = {Kind::kOurs, 4242, std::nullopt};
  frpc::Connection c;
  c.state = State::kConnected;
  c.server = "127.0.0.1:7000";
  c.since = "2026-12-18 10:40:56.123";
  facts.connection = c;
  facts.runningConfig = frpc::RunningConfig{true, "/Users/demo/edge/frpc/frpc.started.toml", true};
  runner::ProxyReport proxies;
  proxies.asked = true;
  proxies.states = std::vector<frpc::ProxyState>{{"web", "tcp", "running", "127.0.0.1:80", "127.0.0.1:6000", ""},
                                                 {"ssh", "tcp", "start error", "127.0.0.1:22", "", "port unavailable"}};
  facts.proxies = proxies;
  return facts;
}

TEST_F(StatusJson, EveryStateIsAWholeDocument) {
  struct Case {
    const char* name;
    runner::Facts facts;
    const char* expected;
  };
  runner::Facts nobody;
  nobody.graphicalSession = false;
  runner::Facts strays = installed();
  strays.strays = {77, 78};
  runner::Facts agent = installed();
  agent.mode = "service";
  agent.job = autostart::Job{true, 9001, 0, "{}"};
  agent.connection = frpc::Connection{State::kUnknown, "", "", "", "frpc 的日志级别为 warn，不记录登录", true};
  agent.runningConfig = frpc::RunningConfig{false, "/Users/demo/edge/frpc/frpc.toml", true};
  agent.proxies = runner::ProxyReport{};
  runner::Facts switchedOff = installed();
  switchedOff.mode = "service";
  switchedOff.job = autostart::Job{};
  switchedOff.switchedOff = true;
  const Case cases[] = {
      {"nothing installed, nobody logged in at the Mac", nobody, R"({
        "version": 1, "directory": "/Users/demo/edge",
        "frpc": {"installed": false, "version": null, "versionWhy": "frpc 未安装", "running": false, "runningWhy": null,
                 "pid": null, "mode": "process", "ours": null, "notOurs": [], "exited": null},
        "connection": null, "connectionWhy": "frpc 未运行", "proxies": null, "proxiesWhy": "frpc 未运行",
        "autostart": {"installed": false, "loaded": false, "loadedWhy": null, "disabled": false, "disabledWhy": null,
                      "elsewhere": false, "session": false, "sessionWhy": null},
        "autostartWhy": null,
        "config": {"path": "/Users/demo/edge/frpc/frpc.toml", "changedSinceStart": null, "changedSinceStartWhy": "frpc 未运行"}})"},
      {"our frpc connected, with proxies", connected(), R"({
        "version": 1, "directory": "/Users/demo/edge",
        "frpc": {"installed": true, "version": "0.65.0", "versionWhy": null, "running": true, "runningWhy": null,
                 "pid": 4242, "mode": "process", "ours": true, "notOurs": [], "exited": null},
        "connection": {"state": "connected", "server": "127.0.0.1:7000", "since": "2026-12-18T10:40:56.123+08:00",
                       "lastError": null, "why": null, "wokeAt": null},
        "connectionWhy": null,
        "proxies": [{"name": "web", "type": "tcp", "status": "running", "remote": "127.0.0.1:6000", "error": null},
                    {"name": "ssh", "type": "tcp", "status": "start error", "remote": null, "error": "port unavailable"}],
        "proxiesWhy": null,
        "autostart": {"installed": false, "loaded": false, "loadedWhy": null, "disabled": false, "disabledWhy": null,
                      "elsewhere": false, "session": true, "sessionWhy": null},
        "autostartWhy": null,
        "config": {"path": "/Users/demo/edge/frpc/frpc.toml", "changedSinceStart": true, "changedSinceStartWhy": null}})"},
      {"frpcs started by hand", strays, R"({
        "version": 1, "directory": "/Users/demo/edge",
        "frpc": {"installed": true, "version": "0.65.0", "versionWhy": null, "running": true, "runningWhy": null,
                 "pid": 77, "mode": "process", "ours": false, "notOurs": [77, 78], "exited": null},
        "connection": null, "connectionWhy": "frpc 不是由 relaydeck 启动的",
        "proxies": null, "proxiesWhy": "frpc 不是由 relaydeck 启动的",
        "autostart": {"installed": false, "loaded": false, "loadedWhy": null, "disabled": false, "disabledWhy": null,
                      "elsewhere": false, "session": true, "sessionWhy": null},
        "autostartWhy": null,
        "config": {"path": "/Users/demo/edge/frpc/frpc.toml", "changedSinceStart": null,
                   "changedSinceStartWhy": "frpc 不是由 relaydeck 启动的"}})"},
      {"the agent's frpc, its log level hiding logins, no admin API", agent, R"({
        "version": 1, "directory": "/Users/demo/edge",
        "frpc": {"installed": true, "version": "0.65.0", "versionWhy": null, "running": true, "runningWhy": null,
                 "pid": 9001, "mode": "service", "ours": true, "notOurs": [], "exited": null},
        "connection": {"state": "unknown", "server": null, "since": null, "lastError": null,
                       "why": "frpc 的日志级别为 warn，不记录登录", "wokeAt": null},
        "connectionWhy": null,
        "proxies": null, "proxiesWhy": "frpc 运行的配置没有启用管理接口（webServer.port）",
        "autostart": {"installed": true, "loaded": true, "loadedWhy": null, "disabled": false, "disabledWhy": null,
                      "elsewhere": false, "session": true, "sessionWhy": null},
        "autostartWhy": null,
        "config": {"path": "/Users/demo/edge/frpc/frpc.toml", "changedSinceStart": false, "changedSinceStartWhy": null}})"},
      {"an agent switched off", switchedOff, R"({
        "version": 1, "directory": "/Users/demo/edge",
        "frpc": {"installed": true, "version": "0.65.0", "versionWhy": null, "running": false, "runningWhy": null,
                 "pid": null, "mode": "service", "ours": null, "notOurs": [], "exited": null},
        "connection": null, "connectionWhy": "frpc 未运行", "proxies": null, "proxiesWhy": "frpc 未运行",
        "autostart": {"installed": true, "loaded": false, "loadedWhy": null, "disabled": true, "disabledWhy": null,
                      "elsewhere": false, "session": true, "sessionWhy": null},
        "autostartWhy": null,
        "config": {"path": "/Users/demo/edge/frpc/frpc.toml", "changedSinceStart": null, "changedSinceStartWhy": "frpc 未运行"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(document(c.facts), Json::parse(c.expected)) << c.name;
}

// Each fact that could not be read is null beside its reason.
TEST_F(StatusJson, WhatCouldNotBeReadIsNullWithItsReason) {
  runner::Facts facts = connected();
  facts.version.reset();
  facts.proxies->unreadable.reset();
  facts.proxies->states = util::Fail(util::Error("connection refused"));
  facts.connection->since = "not a time";
  Json d = document(facts);
  EXPECT_EQ(d["frpc"]["versionWhy"], "frpc -v 没有回答");
  EXPECT_TRUE(d["connection"]["since"].is_null());
  EXPECT_TRUE(d["proxies"].is_null());
  EXPECT_EQ(d["proxiesWhy"], "查询代理状态失败：" + frpc::DescribeAdminApiFailure(util::Error("connection refused"), {}));

  facts.proxies = runner::ProxyReport{};
  facts.proxies->unreadable = util::Error("line 3: \x1b[2J");
  EXPECT_EQ(document(facts)["proxiesWhy"], "读不了 frpc 运行的配置：line 3: \\x1b[2J");

  // An agent of another directory, switched off or not as launchd says; a
  // service-mode agent that starts frpc elsewhere: its frpc's facts are that directory's.
  runner::Facts foreign = installed();
  foreign.foreignAgent = autostart::Agent{true, "/Users/demo/other/frpc/frpc", false, autostart::Job{}};
  foreign.foreignSwitchedOff = util::Result<bool>(util::Fail(util::Error("launchctl print-disabled: exit status 5")));
  d = document(foreign);
  EXPECT_EQ(d["autostart"]["installed"], true);
  EXPECT_EQ(d["autostart"]["elsewhere"], true);
  EXPECT_EQ(d["autostart"]["loaded"], false);
  EXPECT_TRUE(d["autostart"]["disabled"].is_null());
  EXPECT_EQ(d["autostart"]["disabledWhy"], "launchctl print-disabled: exit status 5");
  foreign.foreignSwitchedOff = util::Result<bool>(true);
  EXPECT_EQ(document(foreign)["autostart"]["disabled"], true);

  runner::Facts elsewhere = installed();
  elsewhere.mode = "service";
  elsewhere.job = autostart::Job{true, 9001, 0, "{}"};
  elsewhere.agentElsewhere = true;
  d = document(elsewhere);
  EXPECT_EQ(d["frpc"]["pid"], 9001);
  EXPECT_EQ(d["autostart"]["elsewhere"], true);
  EXPECT_EQ(d["connectionWhy"], "自启服务在另一个目录运行 frpc，以那个目录的配置和日志为准");

  // frpc stuck after the Mac woke: the wake in RFC 3339, to the second.
  runner::Facts stuck = connected();
  stuck.connection->state = State::kStuck;
  stuck.connection->wokeAt = std::chrono::system_clock::from_time_t(1797561656);  // 2026-12-18 02:40:56 UTC
  d = document(stuck);
  EXPECT_EQ(d["connection"]["state"], "stuck");
  EXPECT_EQ(d["connection"]["wokeAt"], "2026-12-18T10:40:56+08:00");

  // frpc gone: its last words, colours dropped and an address's password hidden.
  runner::Facts gone = installed();
  gone.lastWords = "\x1b[1;31mfatal error: dial https://alice:s3cret@proxy.example:8080\x1b[0m";
  d = document(gone);
  EXPECT_EQ(d["frpc"]["running"], false);
  EXPECT_EQ(d["frpc"]["exited"], "fatal error: dial https://alice:***@proxy.example:8080");

  // A reload that timed out: which file frpc runs is not known yet.
  runner::Facts reloaded = connected();
  reloaded.runningConfig->reloadUnknown = true;
  reloaded.runningConfig->known = false;
  d = document(reloaded);
  EXPECT_TRUE(d["config"]["changedSinceStart"].is_null());
  EXPECT_EQ(d["config"]["changedSinceStartWhy"], "上一次重新加载的结果未知，不知道 frpc 运行的是哪一份配置");

  // A HOME that is a file: no agent could be read, process mode went ahead.
  runner::Facts homeless = installed();
  homeless.autostartUnreadable = util::Error("stat /x/Library/LaunchAgents: not a directory");
  d = document(homeless);
  EXPECT_TRUE(d["autostart"].is_null());
  EXPECT_EQ(d["autostartWhy"], "无法读取自启服务：stat /x/Library/LaunchAgents: not a directory");

  runner::Facts unasked = installed();
  unasked.graphicalSession.reset();
  d = document(unasked);
  EXPECT_TRUE(d["autostart"]["session"].is_null());
  EXPECT_EQ(d["autostart"]["sessionWhy"], "launchd 没有回答");

  util::Environment unsupported = env();
  unsupported.AutostartKind = "";
  d = document(installed(), unsupported);
  EXPECT_TRUE(d["autostart"].is_null());
  EXPECT_EQ(d["autostartWhy"], "本机不支持自启服务");
}

// frpc's words keep no secret of an address, and nothing in the document can
// act on a terminal: JSON's escapes for controls, \u escapes for the
// characters JSON lets through (DEL, C1 controls, format characters), U+FFFD
// for invalid bytes; the decoded strings are the words themselves.
TEST_F(StatusJson, OutsideTextIsDataThatCannotActOnATerminal) {
  runner::Facts facts = connected();
  facts.connection->state = State::kLost;
  facts.connection->lastError =
      "\x1b[31mlogin to server failed: dial https://alice:s3cret@proxy.example:8080?token=abc123\x1b[0m";
  facts.proxies->states->front().error = "\x7f\xc2\x9b" "2J \xe2\x80\xae" "evil \xf0\x9f\x98\x80 \xff";
  util::Environment e = env();
  e.BaseDir = "/Users/demo/\x1b]0;title\x07\"quoted\"";
  const std::string text = menu::StatusJson(facts, e);
  for (const std::string_view raw : {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\xe2\x80\xae", "s3cret", "abc123"}) {
    EXPECT_EQ(text.find(raw), std::string::npos) << text;
  }
  EXPECT_NE(text.find("\\u007f\\u009b2J \\u202eevil \xf0\x9f\x98\x80 \xef\xbf\xbd"), std::string::npos) << text;
  const Json d = Json::parse(text);
  EXPECT_EQ(d["directory"], "/Users/demo/\x1b]0;title\x07\"quoted\"");
  EXPECT_EQ(d["connection"]["state"], "lost");
  EXPECT_EQ(d["connection"]["lastError"], "login to server failed: dial https://alice:***@proxy.example:8080?token=***");
  EXPECT_EQ(d["proxies"][0]["error"], "\x7f\xc2\x9b" "2J \xe2\x80\xae" "evil \xf0\x9f\x98\x80 \xef\xbf\xbd");
}

TEST(ConnectionStateName, OneNamePerState) {
  EXPECT_EQ(ConnectionStateName(State::kConnected), "connected");
  EXPECT_EQ(ConnectionStateName(State::kStuck), "stuck");
  EXPECT_EQ(ConnectionStateName(State::kLost), "lost");
  EXPECT_EQ(ConnectionStateName(State::kNeverLoggedIn), "never");
  EXPECT_EQ(ConnectionStateName(State::kUnknown), "unknown");
}

}  // namespace
}  // namespace relaydeck::menu
