#include "net/redact.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace relaydeck::net {

namespace {

constexpr std::string_view kHidden = "***";
// A query value shorter than this is hidden inside addresses only.
constexpr std::size_t kShortestQuerySecret = 4;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isSchemeChar(char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; }

// Where an address quoted in free text ends: white space, a control, or the
// quotes and brackets that set it off (none of them may stand in an address).
bool endsAddress(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f || std::string_view("\"'<>`").find(c) != std::string_view::npos;
}

// A host with an optional numeric port, as a valid address has its authority.
bool looksLikeHostPort(std::string_view s) {
  std::size_t hostEnd = 0;
  if (!s.empty() && s.front() == '[') {
    hostEnd = s.find(']');
    if (hostEnd == std::string_view::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = std::min(s.find(':'), s.size());
    const bool hostChars = std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(hostEnd), [](char c) {
      return static_cast<unsigned char>(c) >= 0x80 || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos ||
             isAlpha(c) || isDigit(c);
    });
    if (!hostChars) return false;
  }
  const std::string_view port = s.substr(hostEnd);
  if (port.empty()) return true;
  return port.front() == ':' && std::all_of(port.begin() + 1, port.end(), isDigit);
}

// The length of the user information that starts address (the text after
// "scheme:" and its slashes), without its "@"; nullopt when there is none.
// It runs to the last "@" before the first "/", "?" or "#" after the first
// "@", so a password holding any of those is found whole. A "/" before that
// "@" may instead start the path of a valid address ("https://h/@alice/x"),
// which is what libcurl would read, so that reading wins.
std::optional<std::size_t> userinfoLength(std::string_view address) {
  const std::size_t first = address.find('@');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t hostEnd = std::min(address.find_first_of("/?#", first), address.size());
  const std::size_t at = address.rfind('@', hostEnd - 1);
  if (address.substr(0, at).find('/') == std::string_view::npos) return at;
  if (looksLikeHostPort(address.substr(0, address.find_first_of("/?#")))) return std::nullopt;
  return at;
}

// The address-shaped part of text whose "scheme:/" has its colon at colon:
// where it starts after the slashes, and where it ends (where free text would
// end it, or with text when wholeText); nothing when no scheme stands there.
std::optional<std::pair<std::size_t, std::size_t>> addressAt(std::string_view text, std::size_t colon, bool wholeText) {
  std::size_t scheme = colon;
  while (scheme > 0 && isSchemeChar(text[scheme - 1])) --scheme;
  while (scheme < colon && !isAlpha(text[scheme])) ++scheme;
  if (scheme == colon) return std::nullopt;
  std::size_t start = colon + 1;
  while (start < text.size() && text[start] == '/') ++start;
  std::size_t end = wholeText ? text.size() : start;
  while (end < text.size() && !endsAddress(text[end])) ++end;
  return std::pair{start, end};
}

// Calls found(start, length) for the user information of every address-shaped
// part of text ("scheme:" and one or more slashes), in order. Such a part ends
// where free text would end it, or with text when wholeText (a source given as
// one argument, blanks and quotes included).
template <class F>
void forEachUserinfo(std::string_view text, bool wholeText, F&& found) {
  for (std::size_t colon = text.find(":/"); colon != std::string_view::npos; colon = text.find(":/", colon + 1)) {
    const auto part = addressAt(text, colon, wholeText);
    if (!part) continue;
    const auto [start, end] = *part;
    const std::string_view address = text.substr(start, end - start);
    // No "@" left in this word: none of its other "scheme:/" can hold user information either.
    if (address.find('@') == std::string_view::npos) {
      colon = end;
      continue;
    }
    const auto length = userinfoLength(address);
    if (!length) continue;
    found(start, *length);
    colon = start + *length;
  }
}

// Calls found(start, end) for the query of every address-shaped part of text
// (what follows its first "?" up to a "#" or the part's end), in order. In free
// text a ":" that ends the word is punctuation ("GET URL: reason"), not part
// of the address.
template <class F>
void forEachQuery(std::string_view text, bool wholeText, F&& found) {
  for (std::size_t colon = text.find(":/"); colon != std::string_view::npos; colon = text.find(":/", colon + 1)) {
    const auto part = addressAt(text, colon, wholeText);
    if (!part) continue;
    auto [start, end] = *part;
    if (!wholeText) {
      while (end > start && text[end - 1] == ':') --end;
    }
    const std::size_t question = text.substr(start, end - start).find('?');
    if (question != std::string_view::npos) {
      const std::size_t from = start + question + 1;
      const std::size_t fragment = text.substr(from, end - from).find('#');
      found(from, fragment == std::string_view::npos ? end : from + fragment);
    }
    colon = std::max(end, colon + 1) - 1;
  }
}

// Each value of the query text[from, to) replaced with kHidden: what follows
// "=" in each "&"-separated parameter, or a whole parameter without "=".
void hideQueryValues(std::string_view text, std::size_t from, std::size_t to, std::string& out) {
  std::size_t at = from;
  while (at <= to) {
    const std::size_t end = std::min(text.find('&', at), to);
    const std::string_view parameter = text.substr(at, end - at);
    const std::size_t equals = parameter.find('=');
    if (equals == std::string_view::npos) {
      if (!parameter.empty()) out += kHidden;
    } else {
      out.append(parameter.substr(0, equals + 1));
      if (equals + 1 < parameter.size()) out += kHidden;
    }
    if (end == to) break;
    out += '&';
    at = end + 1;
  }
}

std::string redactQueries(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  forEachQuery(text, false, [&](std::size_t from, std::size_t to) {
    out.append(text.substr(copied, from - copied));
    hideQueryValues(text, from, to, out);
    copied = to;
  });
  out.append(text.substr(copied));
  return out;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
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
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3f] : '=';
  }
  return out;
}

void hideAll(std::string& text, const std::string& secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kHidden.size())) {
    text.replace(at, secret.size(), kHidden);
  }
}

}  // namespace

std::string RedactUserinfo(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  forEachUserinfo(text, false, [&](std::size_t start, std::size_t length) {
    const std::size_t sep = text.substr(start, length).find(':');
    // "user:password" keeps its user; a lone name is itself the token.
    const std::size_t hideFrom = sep == std::string_view::npos ? start : start + sep + 1;
    if (hideFrom == start + length) return;
    out.append(text.substr(copied, hideFrom - copied));
    out += kHidden;
    copied = start + length;
  });
  out.append(text.substr(copied));
  return redactQueries(out);
}

std::string RedactSecrets(std::string_view text, std::string_view source) {
  std::string out(text);
  forEachUserinfo(source, true, [&](std::size_t start, std::size_t length) {
    const std::string_view info = source.substr(start, length);
    const std::size_t sep = info.find(':');
    const bool token = sep == std::string_view::npos;
    const std::string_view secret = token ? info : info.substr(sep + 1);
    if (secret.empty()) return;
    // The Basic credentials first: hiding the secret inside them would leave the rest readable.
    const std::string user = token ? percentDecode(secret) : percentDecode(info.substr(0, sep));
    hideAll(out, base64(user + ":" + (token ? "" : percentDecode(secret))));
    hideAll(out, std::string(secret));
    hideAll(out, percentDecode(secret));
  });
  // The source's query values wherever they stand (a server may quote them),
  // but only those long enough to be a secret: hiding every "1" of "?page=1"
  // would hide ports and counts too.
  forEachQuery(source, true, [&](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to;) {
      const std::size_t end = std::min(source.find('&', at), to);
      const std::string_view parameter = source.substr(at, end - at);
      const std::size_t equals = parameter.find('=');
      const std::string_view value = equals == std::string_view::npos ? parameter : parameter.substr(equals + 1);
      // A value that is itself an address (a redirect's target) is shown as one, its own query hidden.
      const std::string decoded = percentDecode(value);
      if (value.size() >= kShortestQuerySecret && decoded.find("://") == std::string::npos) {
        hideAll(out, std::string(value));
        hideAll(out, decoded);
      }
      at = end + 1;
    }
  });
  return RedactUserinfo(out);
}

}  // namespace relaydeck::net
