// Arbitrary configuration text through the reader of frpc's settings, in
// every format it tells apart (TOML, JSON, YAML, legacy INI, templates): it
// never crashes, reads the same text the same way twice, and whatever it
// reads carries frpc's defaults where the text leaves a fact out.
//
// Input: the configuration's text. Texts naming includes are skipped: they
// would read whatever files the fuzzer names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "frpc/settings.h"

namespace {

using relaydeck::fuzz::Require;

bool mentionsIncludes(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return lower.find("nclude") != std::string::npos;
}

bool same(const relaydeck::frpc::Settings& a, const relaydeck::frpc::Settings& b) {
  if (a.proxies.size() != b.proxies.size()) return false;
  for (std::size_t i = 0; i < a.proxies.size(); ++i) {
    const auto &p = a.proxies[i], &q = b.proxies[i];
    if (p.name != q.name || p.type != q.type || p.localIP != q.localIP || p.localPort != q.localPort ||
        p.remotePort != q.remotePort)
      return false;
  }
  return a.serverAddr == b.serverAddr && a.serverPort == b.serverPort && a.protocol == b.protocol &&
         a.viaProxy == b.viaProxy && a.loginFailExit == b.loginFailExit && a.webServerAddr == b.webServerAddr &&
         a.webServerPort == b.webServerPort && a.webServerUser == b.webServerUser &&
         a.webServerPassword == b.webServerPassword && a.logTo == b.logTo && a.logLevel == b.logLevel &&
         a.envNames == b.envNames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (mentionsIncludes(text)) return 0;
  const relaydeck::frpc::ReadContext context{
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "RD_SERVER") return std::string("127.0.0.1");
        return std::nullopt;
      },
      "/nonexistent-relaydeck-fuzz"};
  const auto first = relaydeck::frpc::ReadSettings(text, context);
  const auto second = relaydeck::frpc::ReadSettings(text, context);
  Require(first.has_value() == second.has_value(), "the same text is read the same way twice");
  if (!first) {
    Require(!first.error().message().empty(), "a refusal says why");
    Require(first.error().message() == second.error().message(), "the same reason twice");
    return 0;
  }
  const relaydeck::frpc::Settings& s = *first;
  Require(same(s, *second), "the same facts twice");
  Require(!s.serverAddr.empty() && s.serverPort != 0, "the server has frpc's defaults");
  Require(!s.protocol.empty() && !s.logLevel.empty() && !s.webServerAddr.empty(), "frpc's defaults");
  Require(!s.logTo || (!s.logTo->empty() && *s.logTo != "console"), "log.to names a file or nothing");
  Require(!s.webServerPort || *s.webServerPort != 0, "an admin port is set or absent");
  for (const auto& p : s.proxies) {
    static constexpr std::string_view kTypes[] = {"tcp", "udp", "http", "https", "stcp", "sudp", "xtcp", "tcpmux"};
    Require(std::find(std::begin(kTypes), std::end(kTypes), p.type) != std::end(kTypes), "a proxy type frpc knows");
    Require(!p.localIP.empty(), "a local address");
    Require(!p.localPort || *p.localPort != 0, "a local port is set or absent");
    Require(!p.remotePort || p.type == "tcp" || p.type == "udp", "only tcp and udp proxies have a remote port");
  }
  return 0;
}
