#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frpc/admin_api.h"
#include "frpc/settings.h"
#include "runner/runner.h"
#include "util/error.h"

// -status's sentences about frpc, made from the runner's facts.
namespace relaydeck::menu {

// The status text of facts (the PID file valid and verified): one line in
// process mode; in service mode the same sentence followed by launchd's
// listing of a loaded job; outside text escaped.
std::string FormatStatus(const runner::Facts& facts);

// A piece of -status's text and the stream it goes to.
struct StatusPiece {
  bool error = false;  // standard error, else standard output
  std::string text;
};

// -status's whole text from a runner's Look: the status text, the line on
// the connection of our running frpc, its proxies (or why they could not be
// asked), and kAdminApiChangedLine when it applies; in the order written.
// today: frpc's date of today (frpc::Today()), which the connection's time omits.
std::vector<StatusPiece> StatusText(const runner::Facts& facts, std::string_view today);

// frpc's answer on its proxies: one line per proxy, "代理：frpc 没有报告任何
// 代理" for none, or, on standard error, "查询代理状态失败：" and the reason
// (the password never shown).
StatusPiece ProxyStatesText(const util::Result<std::vector<frpc::ProxyState>>& states, const frpc::Settings& settings);

// The line -status adds when the deployed file's admin API settings are not
// those the running frpc started with.
inline constexpr const char* kAdminApiChangedLine = "配置中的管理接口设置已修改，执行 relaydeck -restart 后生效\n";

}  // namespace relaydeck::menu
