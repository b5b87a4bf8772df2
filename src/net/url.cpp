// RFC 3986's grammar of an address, as far as an http or https address
// needs it.

#include "net/url.h"

#include <algorithm>

namespace relaydeck::net {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// Without the cast, a UTF-8 byte would be negative where char is signed, and so count as below
// 0x20.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool isNonASCII(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// Every "%" starts a two-digit hex escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must lie inside s: "%41" passes, "%4" and a final "%" do not.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters of s satisfy allowed, or are part of a valid escape.
template <class Pred>
bool onlyChars(std::string_view s, Pred allowed) {
  for (char c : s) {
    // A "%" is let through here and judged with its digits by validEscapes below.
    if (c != '%' && !allowed(c)) return false;
  }
  return validEscapes(s);
}

bool validUserinfo(std::string_view s) {
  return onlyChars(s, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}

// A registered name (internationalised names pass as raw UTF-8) or a
// bracketed IP literal.
bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    // Refuses "[]" and a bracket left open. Inside the brackets only the characters are judged,
    // not whether they form an address.
    if (host.size() < 3 || host.back() != ']') return false;
    return onlyChars(host.substr(1, host.size() - 2),
                     [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
  }
  return onlyChars(host, [](char c) { return isUnreserved(c) || isSubDelim(c) || isNonASCII(c); });
}

// The host ends after "]" or at the first ":", so "[::1]:7000" gives "[::1]" and ":7000". An IPv6
// address without brackets fails, as what follows its first ":" is not all digits. An empty port
// ("host:") passes, and the port's range is not checked.
bool validHostPort(std::string_view hostPort) {
  std::size_t hostEnd = 0;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    hostEnd = close + 1;
  } else {
    hostEnd = std::min(hostPort.find(':'), hostPort.size());
  }
  if (!validHost(hostPort.substr(0, hostEnd))) return false;
  std::string_view rest = hostPort.substr(hostEnd);
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  return std::all_of(rest.begin() + 1, rest.end(), isDigit);
}

// The parts of "scheme:" followed by "//authority"; nullopt for any other form.
struct Authority {
  // The views point into the text given to splitAuthority, which must outlive them.
  std::string_view scheme;
  std::string_view userinfo;  // without the "@"
  bool hasUserinfo = false;
  std::string_view hostPort;
  std::size_t offset = 0;  // where the authority starts in the text
};

std::optional<Authority> splitAuthority(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return std::nullopt;
  const std::string_view scheme = s.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  if (s.substr(colon + 1, 2) != "//") return std::nullopt;
  Authority a;
  a.scheme = scheme;
  a.offset = colon + 3;
  std::string_view authority = s.substr(a.offset);
  // Cut before the "@" is looked for, so that one in the path or query is not taken for the end of
  // user information.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last "@" ends the user information. With "a@b@host" it is "a@b", which validUserinfo then
  // refuses.
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    a.userinfo = authority.substr(0, at);
    a.hasUserinfo = true;
    a.hostPort = authority.substr(at + 1);
  } else {
    a.hostPort = authority;
  }
  return a;
}

// The whole UTF-8 sequence that starts at s[i] (one byte when it is not a lead byte).
std::string_view characterAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length: 0xC3 starts two bytes, 0xE4 three. The minimum below keeps a
  // sequence cut off at the end of s within it.
  const std::size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
  return s.substr(i, std::min(length, s.size() - i));
}

}  // namespace

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsHTTPURL(std::string_view s) {
  if (s.empty() || std::any_of(s.begin(), s.end(), isControl)) return false;
  const auto a = splitAuthority(s);
  if (!a || !(EqualFoldASCII(a->scheme, "http") || EqualFoldASCII(a->scheme, "https"))) return false;
  if (a->hasUserinfo && !validUserinfo(a->userinfo)) return false;
  if (!validHostPort(a->hostPort)) return false;
  const std::size_t tail = a->offset + (a->hasUserinfo ? a->userinfo.size() + 1 : 0) + a->hostPort.size();
  if (!validEscapes(s.substr(tail))) return false;
  return !a->hostPort.empty();
}

std::string PercentEncoded(std::string_view bytes) {
  static constexpr char kHexDigits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : bytes) {
    // Unsigned, so that the shift gives an index from 0 to 15: 0xE9 becomes "%E9".
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xf];
  }
  return out;
}

std::string HostPort(std::string_view host, int port) {
  const std::string named(host);
  // A colon marks an IPv6 address, whose own colons would otherwise run into the port's. The host
  // must come without brackets, or it would get a second pair.
  return (named.find(':') != std::string::npos ? "[" + named + "]" : named) + ":" + std::to_string(port);
}

// The checks run in a fixed order and the first that applies is the answer, so a foreign scheme is
// named even when the text holds a control character too.
std::optional<URLProblem> WhyNotHTTPURL(std::string_view s) {
  using Kind = URLProblem::Kind;
  if (IsHTTPURL(s)) return std::nullopt;
  const auto a = splitAuthority(s);
  if (!a) return std::nullopt;
  if (!EqualFoldASCII(a->scheme, "http") && !EqualFoldASCII(a->scheme, "https")) {
    return URLProblem{Kind::kScheme, std::string(a->scheme), {}};
  }
  if (std::any_of(s.begin(), s.end(), isControl)) return URLProblem{Kind::kControlCharacter, {}, {}};
  // The user information as a reader of the whole text finds it: up to the
  // last "@" before the host, so a password holding "@", "#", "?" or "/" is whole.
  const std::string_view rest = s.substr(a->offset);
  std::string_view hostPort = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t tail = hostPort.size();
  if (const std::size_t first = rest.find('@'); first != std::string_view::npos) {
    const std::size_t hostEnd = std::min(rest.find_first_of("/?#", first), rest.size());
    // hostEnd lies past the first "@", so this search always finds one. It takes the last before
    // the host's end: "p@q@h" splits into "p@q" and "h".
    const std::size_t at = rest.rfind('@', hostEnd - 1);
    const std::string_view userinfo = rest.substr(0, at);
    for (std::size_t i = 0; i < userinfo.size(); ++i) {
      const char c = userinfo[i];
      if (c == '%') {
        if (i + 2 >= userinfo.size() || !isHex(userinfo[i + 1]) || !isHex(userinfo[i + 2])) {
          return URLProblem{Kind::kUnencoded, {}, "%"};
        }
        i += 2;
      } else if (!isUnreserved(c) && !isSubDelim(c) && c != ':') {
        return URLProblem{Kind::kUnencoded, {}, std::string(characterAt(userinfo, i))};
      }
    }
    hostPort = rest.substr(at + 1, hostEnd - at - 1);
    // Counted from the start of rest, not of s as in IsHTTPURL.
    tail = hostEnd;
  }
  if (hostPort.empty()) return URLProblem{Kind::kNoHost, {}, {}};
  if (!validHostPort(hostPort)) return URLProblem{Kind::kInvalidHostPort, {}, {}};
  if (!validEscapes(rest.substr(tail))) return URLProblem{Kind::kInvalidEscape, {}, {}};
  // None of the checks above applied: the kind stays kOther, as nullopt would say that s is valid
  // or no address at all.
  return URLProblem{};
}

}  // namespace relaydeck::net
