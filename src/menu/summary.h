#pragma once

#include <string>
#include <string_view>

#include "frpc/connection.h"
#include "runner/runner.h"
#include "util/environment.h"

// One-word summaries of frpc's and autostart's state for the menu header, and
// the colours they are shown in. A failed query becomes summary text.
namespace relaydeck::menu {

// The runner's facts in a word: "运行中" (connected to frps),
// kRunningDisconnected, kRunningConnectionUnknown, "未运行", or "未知（<error>）"
// when the query failed.
std::string fetchStatusSummary(util::Environment env);

// The autostart summary of an agent the user switched off in Login Items.
inline constexpr std::string_view kSwitchedOff = "已在登录项中关闭";
// The same on macOS 11 and 12, which have no such switch: launchd's disabled override.
inline constexpr std::string_view kDisabledInLaunchd = "已被 launchd 禁用";

// "已启用", "未启用", kSwitchedOff (kDisabledInLaunchd), "不支持" or "状态未知（<error>）".
std::string fetchAutostartSummary(util::Environment env);

// "运行中", "未运行" or "未知".
std::string summarizeRunning(runner::Running running);

// A running frpc that is not connected to frps, or whose log does not tell.
inline constexpr std::string_view kRunningDisconnected = "运行中（未连接）";
inline constexpr std::string_view kRunningConnectionUnknown = "运行中（连接未知）";

// A running frpc's summary by its connection: "运行中" only while connected.
std::string summarizeConnection(const frpc::Connection& connection);

// "运行中"/"已启用" (green), "未运行"/"未启用" (plain), "不支持", kRunningDisconnected, kRunningConnectionUnknown,
// kSwitchedOff and kDisabledInLaunchd (yellow) show as themselves; anything else, a state that could
// not be told, is a yellow "未知".
std::string formatFrpcStatus(std::string_view status);
std::string formatAutostartStatus(std::string_view status);

std::string green(std::string_view text);
std::string yellow(std::string_view text);

}  // namespace relaydeck::menu
