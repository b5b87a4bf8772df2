#pragma once

#include <string>
#include <string_view>

#include "util/environment.h"

// One-word summaries of frpc's and autostart's state for the menu header, and
// the colours they are shown in. A failed query becomes summary text.
namespace relaydeck::menu {

// Condenses the runner's status text: "运行中", "未运行", "未知（<error>）",
// "未知" or a shortened first line.
std::string fetchStatusSummary(util::Environment env);

// The autostart summary of an agent the user switched off in Login Items.
inline constexpr std::string_view kSwitchedOff = "已在登录项中关闭";

// "已启用", "未启用", kSwitchedOff, "不支持" or "状态未知（<error>）".
std::string fetchAutostartSummary(util::Environment env);

std::string summarizeStatus(std::string_view raw);

// Only "运行中"/"已启用" (green), "不支持" and kSwitchedOff (yellow) show as
// themselves; anything else is a yellow "未知".
std::string formatFrpcStatus(std::string_view status);
std::string formatAutostartStatus(std::string_view status);

std::string green(std::string_view text);
std::string yellow(std::string_view text);

}  // namespace relaydeck::menu
