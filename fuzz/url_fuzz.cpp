// Arbitrary text through IsHTTPURL: whatever it accepts is an absolute http
// or https URL with a non-empty host, and has no control character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using relaydeck::fuzz::Require;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!relaydeck::net::IsHTTPURL(text)) return 0;

  const std::string lower = relaydeck::fuzz::AsciiLower(text);
  const std::size_t schemeEnd = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
  Require(schemeEnd != 0, "an accepted text starts with http:// or https://");
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    Require(b >= 0x20 && b != 0x7F, "an accepted text has no ASCII control character");
  }
  std::string_view authority = text.substr(schemeEnd);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  Require(!hostPort.empty(), "an accepted text has a host");
  return 0;
}
