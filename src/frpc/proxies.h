#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "frpc/settings.h"
#include "util/error.h"

// What frpc's admin API says of each proxy, through `frpc status`.
namespace relaydeck::frpc {

// One row of `frpc status`.
struct ProxyState {
  std::string name, type, status, localAddr, remoteAddr, error;
};

// The rows of `frpc status`: one table per proxy type, each under a header
// line whose column starts give every row's cells.
std::vector<ProxyState> ParseProxyStatus(std::string_view text);

// What an admin API that does not answer within it is told apart by.
inline constexpr std::chrono::seconds kProxyStatusTimeout{2};

// `binary status -c config` within timeout: frpc's rows, or its failure (its
// own words as printed, or util::ErrTimedOut when it did not end in time).
util::Result<std::vector<ProxyState>> AskProxyStates(const std::string& binary, const std::string& config,
                                                     std::chrono::milliseconds timeout);

// The failure of AskProxyStates within kProxyStatusTimeout as one line after
// "查询代理状态失败：", fit for the terminal: a refused login and a silent admin
// API (at the address settings give) said in plain words, frpc's own words
// escaped, the password never shown.
std::string DescribeProxyStatusFailure(const util::Error& error, const Settings& settings);

}  // namespace relaydeck::frpc
