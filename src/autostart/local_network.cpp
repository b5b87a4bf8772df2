#include "autostart/local_network.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "autostart/privacy.h"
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

}  // namespace

bool OnLocalNetwork(std::string_view host) {
  std::string text(util::unicode::TrimSpace(host));
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // A zone ("fe80::1%en0") names the interface, not the address.
  if (const auto zone = text.find('%'); zone != std::string::npos && text.find(':') != std::string::npos) {
    text.resize(zone);
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return localIPv4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return localIPv6(v6);
  std::string name = lowered(text);
  if (name.ends_with('.')) name.pop_back();
  return name.ends_with(".local") && name.size() > std::strlen(".local");
}

std::vector<std::string> LocalNetworkTargets(const frpc::Settings& settings) {
  std::vector<std::string> targets;
  if (OnLocalNetwork(settings.serverAddr)) targets.push_back("serverAddr " + util::unicode::Escape(settings.serverAddr));
  for (const frpc::ProxySettings& proxy : settings.proxies) {
    if (OnLocalNetwork(proxy.localIP)) {
      targets.push_back("代理 " + util::unicode::Escape(proxy.name) + " 的 localIP " + util::unicode::Escape(proxy.localIP));
    }
  }
  return targets;
}

bool LocalNetworkPrivacyApplies() {
  const std::optional<int> major = MacOSMajorVersion();
  return major && *major >= 15;
}

}  // namespace relaydeck::autostart
