#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frpc/connection.h"
#include "runner/runner.h"
#include "util/environment.h"

// One-word summaries of frpc's and autostart's state for the menu header, and
// the colours they are shown in. A failed query becomes summary text.
namespace relaydeck::menu {

// What the header shows of frpc: whether it runs, as the runner's facts tell
// it, whether our running frpc is connected to frps, as the facts tell it
// (nothing for another directory's agent), and their word: "运行中" (connected),
// kRunningDisconnected, kRunningConnectionUnknown, "未运行", or "未知（<error>）"
// when the query failed.
struct FrpcSummary {
  runner::Running running = runner::Running::kUnknown;
  std::optional<frpc::Connection::State> connection;
  std::string text;
};
FrpcSummary fetchStatusSummary(util::Environment env);

// The header's summary of a runner's Look, or of its failure.
FrpcSummary SummarizeFrpc(const util::Result<runner::Facts>& facts);

// The autostart summary of an agent the user switched off in Login Items.
inline constexpr std::string_view kSwitchedOff = "已在登录项中关闭";
// The same on macOS 11 and 12, which have no such switch: launchd's disabled override.
inline constexpr std::string_view kDisabledInLaunchd = "已被 launchd 禁用";

// Without a login session at the Mac (launchd has no gui/UID for the user):
// no agent, and nothing can be loaded now; an agent launchd loads at the login.
inline constexpr std::string_view kNoLoginDisabled = "未启用（当前未登录这台 Mac）";
inline constexpr std::string_view kNoLoginEnabled = "已启用（登录这台 Mac 后加载）";

// "已启用", "未启用", kSwitchedOff (kDisabledInLaunchd), kNoLoginDisabled,
// kNoLoginEnabled, "不支持" or "状态未知（<error>）".
std::string fetchAutostartSummary(util::Environment env);

// The word of a running frpc of ours: "运行中" (connected), kRunningStuck,
// kRunningConnectionUnknown or kRunningDisconnected.
std::string summarizeConnected(frpc::Connection::State connection);

// "运行中", "未运行" or "未知".
std::string summarizeRunning(runner::Running running);

// A running frpc that is not connected to frps, one that stopped reconnecting,
// or one whose connection cannot be told.
inline constexpr std::string_view kRunningDisconnected = "运行中（未连接）";
inline constexpr std::string_view kRunningStuck = "运行中（已断开，不再重连）";
inline constexpr std::string_view kRunningConnectionUnknown = "运行中（连接未知）";

// frpc's summary in the header's colours: a green "运行中" only while it runs
// connected (or another directory's agent runs it), a yellow
// kRunningDisconnected or kRunningConnectionUnknown, a plain "未运行", or a
// yellow "未知" for a state that could not be told.
std::string formatFrpcStatus(const FrpcSummary& frpc);
// "已启用" (green), "未启用" and kNoLoginDisabled (plain), "不支持",
// kSwitchedOff, kDisabledInLaunchd and kNoLoginEnabled (yellow) show as themselves; anything else, a state that
// could not be told, is a yellow "未知".
std::string formatAutostartStatus(std::string_view status);

std::string green(std::string_view text);
std::string yellow(std::string_view text);

}  // namespace relaydeck::menu
