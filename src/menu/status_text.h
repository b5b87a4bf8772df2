#pragma once

#include <string>

#include "runner/runner.h"

// -status's sentences about frpc, made from the runner's facts.
namespace relaydeck::menu {

// The status text of facts (the PID file valid and verified): one line in
// process mode; in service mode the same sentence followed by launchd's
// listing of a loaded job; outside text escaped.
std::string FormatStatus(const runner::Facts& facts);

// The line -status adds when the deployed file's admin API settings are not
// those the running frpc started with.
inline constexpr const char* kAdminApiChangedLine = "配置中的管理接口设置已修改，执行 relaydeck -restart 后生效\n";

}  // namespace relaydeck::menu
