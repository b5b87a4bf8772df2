#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "frpc/settings.h"
#include "util/error.h"

// frpc's admin API, asked through frpc's own commands (which take the API's
// address and credentials from the configuration): each proxy's state
// (`frpc status`), and a reload of the proxies (`frpc reload`).
namespace relaydeck::frpc {

// One row of `frpc status`.
struct ProxyState {
  std::string name, type, status, localAddr, remoteAddr, error;
};

// The rows of `frpc status`: one table per proxy type, each under a header
// line whose column starts give every row's cells.
std::vector<ProxyState> ParseProxyStatus(std::string_view text);

// What an admin API that does not answer within it is told apart by.
inline constexpr std::chrono::seconds kAdminApiTimeout{2};

// `binary status -c config` within timeout: frpc's rows, or its failure (its
// own words as printed, or util::ErrTimedOut when it did not end in time).
util::Result<std::vector<ProxyState>> AskProxyStates(const std::string& binary, const std::string& config,
                                                     std::chrono::milliseconds timeout);

// One line per proxy, as -status prints them: "代理 NAME（TYPE）：STATE",
// and "（ERROR）" after it when frpc gives one; outside text escaped.
std::string DescribeProxyStates(const std::vector<ProxyState>& states);

// frpc is still waiting for frps to start the proxy.
bool Starting(const ProxyState& state);

// The running frpc answered a reload with a refusal of the file (HTTP 400 or 500).
const util::Error& ErrReloadRefused();

// How long a reload waits for frps to answer the starts of the proxies it changed.
inline constexpr std::chrono::seconds kReloadSettleTime{5};

// `binary reload -c config` within timeout: the running frpc re-reads the file
// it was started with and applies its proxies and visitors (nothing else).
// Fails as AskProxyStates does, or, when frpc refused the file itself, with
// frpc's words (which carry no reason: that is in frpc's log) as
// ErrReloadRefused.
util::Status AskReload(const std::string& binary, const std::string& config, std::chrono::milliseconds timeout);

// A failure of AskProxyStates or AskReload within kAdminApiTimeout as one
// line, fit for the terminal: a refused login and a silent admin API (at the
// address settings give) said in plain words, frpc's own words escaped, the
// password never shown.
std::string DescribeAdminApiFailure(const util::Error& error, const Settings& settings);

}  // namespace relaydeck::frpc
