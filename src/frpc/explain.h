#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "frpc/settings.h"

// Where and why frpc refuses a configuration, and what it accepts that the
// tunnel does not survive, told from relaydeck's own reading of the text
// with the line of each finding. frpc 0.65 names no line; these lines follow
// its words.
namespace relaydeck::frpc {

// The most findings said at once (a screenful); the rest are counted.
inline constexpr std::size_t kMaxFindings = 12;

// The faults relaydeck finds in a configuration frpc refused, one line each
// ("第 N 行：…": what frpc read there and the fix), ordered by line; when it
// finds none, one line saying so, so frpc's words stand alone. Keys and
// frpc's words are named; no value but a port number or a proxy's name and
// type is repeated, so a token on an offending line is never shown.
std::vector<std::string> ExplainRefusal(std::string_view configText, const ReadContext& context);

// What frpc accepts and the tunnel does not survive, one line each, in the
// same words: two proxies (or visitors) of one name, a tcp or udp proxy with
// neither localPort nor a plugin, two proxies on one remotePort, a port
// outside 1–65535 that frpc passes on. Nothing when the text cannot be read.
std::vector<std::string> Hazards(std::string_view configText, const ReadContext& context);

// The hazards as a verdict shows them: "警告：" before each, one per line.
std::string WarningLines(const std::vector<std::string>& hazards);

}  // namespace relaydeck::frpc
