/*
 * Masks the password of a URL, in the URL itself or in other text that may repeat it. Both public
 * functions rely on findPassword for an offset and length into the URL, and change nothing when it
 * finds none. RedactPassword then searches the text for each form the password may take there.
 */
#include "util/redact.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace relaydeck::util {

namespace {

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where the password sits: after "scheme:" and its slashes, inside
// "user:password@" of the authority. Lenient on purpose, so that texts which
// only look like URLs are covered too.
std::optional<std::pair<std::size_t, std::size_t>> findPassword(std::string_view url) {
  const std::size_t colon = url.find(":/");
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t start = colon + 1;
  while (start < url.size() && url[start] == '/') ++start;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' ends the password and the first ':' starts it, so both characters may occur
  // inside: "u:p@q@host" gives "p@q".
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t sep = authority.substr(0, at).find(':');
  if (sep == std::string_view::npos || sep + 1 == at) return std::nullopt;
  return std::pair{start + sep + 1, at - sep - 1};
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A '%' without two hex digits after it is kept as it stands, so malformed input never reaches
    // stoi.
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(std::string_view s) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, s.size() - i);
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) group = (group << 8) | (k < n ? static_cast<unsigned char>(s[i + k]) : 0u);
    // n input bytes give n + 1 characters, then padding: "ab" becomes "YWI=".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  std::string out(url);
  if (const auto pw = findPassword(url)) out.replace(pw->first, pw->second, "***");
  return out;
}

std::string RedactPassword(std::string_view text, std::string_view url) {
  const auto pw = findPassword(url);
  if (!pw) return std::string(text);
  const std::string password(url.substr(pw->first, pw->second));
  const std::size_t userStart = url.rfind('/', pw->first) + 1;
  const std::string user(url.substr(userStart, pw->first - 1 - userStart));
  std::string out(text);
  auto hide = [&out](const std::string& needle, std::string_view shown) {
    // The search resumes behind the replacement, so it ends even when the password is itself
    // "***".
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + shown.size())) {
      out.replace(at, needle.size(), shown);
    }
  };
  hide(":" + password + "@", ":***@");
  hide(":" + percentDecode(password) + "@", ":***@");
  // The Basic credentials built from the address, as a server may echo them.
  hide(base64(percentDecode(user) + ":" + percentDecode(password)), "***");
  return out;
}

}  // namespace relaydeck::util
