#include "menu/summary.h"

#include <memory>
#include <utility>

#include "autostart/launchd.h"
#include "autostart/manager.h"
#include "runner/runner.h"
#include "util/fs.h"
#include "util/identity.h"

namespace relaydeck::menu {

FrpcSummary fetchStatusSummary(util::Environment env) {
  // As root, launchctl would answer for the system domain: nothing is asked.
  if (util::RootRefusal()) return {runner::Running::kUnknown, std::nullopt, "未知（以 root 身份运行）"};
  return SummarizeFrpc(runner::New(std::move(env)).Look({.strays = false, .proxies = false}));
}

FrpcSummary SummarizeFrpc(const util::Result<runner::Facts>& facts) {
  if (!facts) return {runner::Running::kUnknown, std::nullopt, "未知（" + facts.error().message() + "）"};
  const runner::Running running = runner::RunningOf(*facts);
  // Another directory's agent runs with that directory's configuration and log: no connection of ours.
  if (!facts->connection) return {running, std::nullopt, summarizeRunning(running)};
  return {running, facts->connection->state, summarizeConnected(facts->connection->state)};
}

std::string fetchAutostartSummary(util::Environment env) {
  std::unique_ptr<autostart::Manager> manager = autostart::NewManager(env);
  if (!manager) return "不支持";
  auto agent = manager->InstalledAgent();
  if (!agent) return "状态未知（" + agent.error().message() + "）";
  const bool noLogin = agent->job && agent->job->noLogin;
  if (!agent->installed) return std::string(noLogin ? kNoLoginDisabled : "未启用");
  if (noLogin) return std::string(kNoLoginEnabled);
  if (agent->job && agent->job->loaded && agent->job->pid != 0) return "已启用";
  // An agent the user switched off in Login Items does not start at login.
  auto off = manager->SwitchedOff();
  if (!off) return "状态未知（" + off.error().message() + "）";
  if (!*off) return "已启用";
  return std::string(autostart::EnableOverrideCommand() ? kDisabledInLaunchd : kSwitchedOff);
}

std::string summarizeConnected(frpc::Connection::State connection) {
  switch (connection) {
    case frpc::Connection::State::kConnected: return "运行中";
    case frpc::Connection::State::kStuck: return std::string(kRunningStuck);
    case frpc::Connection::State::kUnknown: return std::string(kRunningConnectionUnknown);
    default: return std::string(kRunningDisconnected);
  }
}

std::string summarizeRunning(runner::Running running) {
  switch (running) {
    case runner::Running::kYes: return "运行中";
    case runner::Running::kNo: return "未运行";
    case runner::Running::kUnknown: return "未知";
  }
  return "未知";
}

// What is known shows as itself: the good news green, a plain fact plain,
// what needs the user's attention yellow; only what could not be told is "未知".
std::string formatFrpcStatus(const FrpcSummary& frpc) {
  switch (frpc.running) {
    case runner::Running::kYes:
      if (frpc.connection && *frpc.connection != frpc::Connection::State::kConnected) return yellow(frpc.text);
      return green(frpc.text);
    case runner::Running::kNo: return frpc.text;
    case runner::Running::kUnknown: break;
  }
  return yellow(summarizeRunning(runner::Running::kUnknown));
}

std::string formatAutostartStatus(std::string_view status) {
  if (status == "已启用") return green(status);
  if (status == "未启用" || status == kNoLoginDisabled) return std::string(status);
  if (status == kNoLoginEnabled) return yellow(status);
  if (status == "不支持" || status == kSwitchedOff || status == kDisabledInLaunchd) return yellow(status);
  return yellow("未知");
}

std::string green(std::string_view text) { return "\x1b[32m" + std::string(text) + "\x1b[0m"; }
std::string yellow(std::string_view text) { return "\x1b[33m" + std::string(text) + "\x1b[0m"; }

}  // namespace relaydeck::menu
