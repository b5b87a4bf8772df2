#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frpc/settings.h"

namespace relaydeck::autostart {

// The addresses a host name resolves to, as text ("192.168.1.2"); none when
// it cannot be told. Only where resolving is allowed: never in a test.
using Resolver = std::function<std::vector<std::string>(const std::string& name)>;

// The system's resolver (getaddrinfo).
Resolver SystemResolver();

// Whether macOS's Local Network privacy (macOS 15 and later) may cover host,
// an address or a name as a configuration gives it: the private IPv4 ranges
// of RFC 1918 (10/8, 172.16/12, 192.168/16), IPv4 link-local 169.254/16, IPv6
// unique local fc00::/7 and link-local fe80::/10 (brackets and a zone
// allowed), and multicast DNS names ending in ".local". Another name counts
// by what resolve makes of it (any of its addresses); without resolve, or
// for "localhost", by its text alone. Nothing is dialled. A private address
// reached through a VPN is no local network to macOS: the ranges say
// "may", not "is".
bool OnLocalNetwork(std::string_view host, const Resolver& resolve = {});

// What the settings have frpc reach on the local network, as the user wrote
// it, a name with the address it resolved to: "serverAddr 192.168.1.2",
// "代理 ssh 的 localIP nas.example（解析为 10.0.0.5）"; in the configuration's
// order, outside text escaped.
std::vector<std::string> LocalNetworkTargets(const frpc::Settings& settings, const Resolver& resolve = {});

// The address on the local network that frpc's words say it had no route to
// ("dial tcp 192.168.1.2:7000: connect: no route to host", "host is down",
// kcp's and quic's UDP forms), the symptom of Local Network privacy refusing
// an agent's frpc; nothing for any other words.
std::optional<std::string> NoRouteToLocalNetwork(std::string_view words);

// What the user can do once Local Network privacy holds frpc back: allow it,
// or, where frpc has no entry to allow, run it from Terminal.
std::string LocalNetworkAdvice();

// The symptom in such words, as frpc wrote it: "no route to host" or "host is down".
std::string UnreachableSymptom(std::string_view words);

// What to do about that symptom for a background frpc, which Local Network
// privacy spares when it was started from Terminal or over SSH: the route
// and firewall first, Local Network only for another terminal app.
std::string BackgroundUnreachableAdvice(std::string_view address);

// Whether the running macOS asks before a launchd agent reaches the local
// network: 15 and later.
bool LocalNetworkPrivacyApplies();

}  // namespace relaydeck::autostart
