#include "autostart/local_network.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "autostart/privacy.h"
#include "frpc/events.h"
#include "net/reach.h"
#include "util/unicode.h"

namespace relaydeck::autostart {

namespace {

bool localIPv4(const in_addr& address) {
  const std::uint32_t a = ntohl(address.s_addr);
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u) ||
         (a >> 16) == ((169u << 8) | 254u);
}

bool localIPv6(const in6_addr& address) {
  const unsigned char* b = address.s6_addr;
  if ((b[0] & 0xfe) == 0xfc) return true;                 // fc00::/7, unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10, link-local
  // An IPv4 address mapped into IPv6 is that address.
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    in_addr v4{};
    std::memcpy(&v4.s_addr, b + 12, 4);
    return localIPv4(v4);
  }
  return false;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// host without blanks, brackets and an IPv6 zone ("fe80::1%en0" names the
// interface, not the address).
std::string bareHost(std::string_view host) {
  std::string text(util::unicode::TrimSpace(host));
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (const auto zone = text.find('%'); zone != std::string::npos && text.find(':') != std::string::npos) {
    text.resize(zone);
  }
  return text;
}

// Whether text is an address (not a name), and then whether it is local.
std::optional<bool> localAddress(const std::string& text) {
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return localIPv4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return localIPv6(v6);
  return std::nullopt;
}

// The first local address a name resolves to; nothing when none is.
std::optional<std::string> localResolution(const std::string& name, const Resolver& resolve) {
  if (!resolve || net::IsLoopbackHost(name)) return std::nullopt;
  for (const std::string& address : resolve(name)) {
    if (localAddress(bareHost(address)).value_or(false)) return address;
  }
  return std::nullopt;
}

bool multicastDNSName(const std::string& text) {
  std::string name = lowered(text);
  if (name.ends_with('.')) name.pop_back();
  return name.ends_with(".local") && name.size() > std::strlen(".local");
}

// How host is on the local network: "" by its text, the resolved address
// for a name; nothing when it is not.
std::optional<std::string> localBy(std::string_view host, const Resolver& resolve) {
  const std::string text = bareHost(host);
  if (const std::optional<bool> address = localAddress(text)) return *address ? std::optional<std::string>("") : std::nullopt;
  if (text.empty()) return std::nullopt;
  if (multicastDNSName(text)) return "";
  return localResolution(text, resolve);
}

// setting and host as the user wrote it, with the address a name resolved
// to; "" when host is not on the local network.
std::string named(std::string_view host, const Resolver& resolve, const std::string& setting) {
  const std::optional<std::string> by = localBy(host, resolve);
  if (!by) return "";
  return setting + util::unicode::Escape(host) + (by->empty() ? "" : "（解析为 " + util::unicode::Escape(*by) + "）");
}

}  // namespace

Resolver SystemResolver() {
  return [](const std::string& name) {
    auto found = net::ResolveHost(name);
    // A name that does not resolve is frpc's to report, not a local one.
    return found ? *found : std::vector<std::string>{};
  };
}

bool OnLocalNetwork(std::string_view host, const Resolver& resolve) { return localBy(host, resolve).has_value(); }

std::vector<std::string> LocalNetworkTargets(const frpc::Settings& settings, const Resolver& resolve) {
  std::vector<std::string> targets;
  if (std::string server = named(settings.serverAddr, resolve, "serverAddr "); !server.empty()) {
    targets.push_back(std::move(server));
  }
  for (const frpc::ProxySettings& proxy : settings.proxies) {
    std::string local = named(proxy.localIP, resolve, "代理 " + util::unicode::Escape(proxy.name) + " 的 localIP ");
    if (!local.empty()) targets.push_back(std::move(local));
  }
  return targets;
}

std::optional<std::string> NoRouteToLocalNetwork(std::string_view words) {
  std::optional<std::string> host = frpc::NoRouteHost(words);
  if (!host || !localAddress(bareHost(*host)).value_or(false)) return std::nullopt;
  return host;
}

std::string LocalNetworkAdvice() {
  return "在 系统设置 › 隐私与安全性 › 本地网络 中允许 frpc（每次 -update-binary 后 macOS 可能再次询问）；"
         "列表中没有 frpc 时，可执行 relaydeck -disable-service，再在“终端”App 中执行 relaydeck -start 并保持“终端”打开";
}

std::string UnreachableSymptom(std::string_view words) {
  return words.find("no route to host") != std::string_view::npos ? "no route to host" : "host is down";
}

std::string BackgroundUnreachableAdvice(std::string_view address) {
  const std::string host = util::unicode::Escape(address);
  return "先检查这台 Mac 到 " + host + " 的路由和防火墙（如 ping " + host +
         "）；从“终端”或 SSH 启动的程序不受 macOS 本地网络权限限制，只有从其他终端 App 启动的后台 frpc "
         "才可能被它拦下，可改在“终端”中执行 relaydeck -restart";
}

bool LocalNetworkPrivacyApplies() {
  const std::optional<int> major = MacOSMajorVersion();
  return major && *major >= 15;
}

}  // namespace relaydeck::autostart
