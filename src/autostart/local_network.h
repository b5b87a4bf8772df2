#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frpc/settings.h"

namespace relaydeck::autostart {

// Whether macOS's Local Network privacy (macOS 15 and later) covers host, an
// address or a name as a configuration gives it: the private IPv4 ranges of
// RFC 1918 (10/8, 172.16/12, 192.168/16), IPv4 link-local 169.254/16, IPv6
// unique local fc00::/7 and link-local fe80::/10 (brackets and a zone
// allowed), and multicast DNS names ending in ".local". Told from the text
// alone: nothing is resolved or dialled.
bool OnLocalNetwork(std::string_view host);

// What the settings have frpc reach on the local network, as the user wrote
// it: "serverAddr 192.168.1.2", "代理 ssh 的 localIP 10.0.0.5"; in the
// configuration's order, outside text escaped.
std::vector<std::string> LocalNetworkTargets(const frpc::Settings& settings);

// Whether the running macOS asks before a launchd agent reaches the local
// network: 15 and later.
bool LocalNetworkPrivacyApplies();

}  // namespace relaydeck::autostart
