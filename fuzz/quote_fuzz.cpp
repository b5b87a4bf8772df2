// Arbitrary bytes through the %q quoting: the result is valid UTF-8 in double
// quotes with no control character left raw, and unquoting it gives back
// the input byte for byte; the unquoted escaping agrees with it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "util/unicode.h"

namespace {

using relaydeck::fuzz::Require;

std::optional<std::uint32_t> hexValue(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;  // the quoting writes lower-case hexadecimal only
    }
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return value;
}

// The inverse of the quoting: \xNN is one byte, \u and \U a code point.
std::optional<std::string> unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::nullopt;
  std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string out;
  while (!body.empty()) {
    const char c = body.front();
    body.remove_prefix(1);
    if (c == '"') return std::nullopt;  // an inner quote must be escaped
    if (c != '\\') {
      out += c;
      continue;
    }
    if (body.empty()) return std::nullopt;
    const char kind = body.front();
    body.remove_prefix(1);
    std::size_t digits = 0;
    switch (kind) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (body.size() < digits) return std::nullopt;
    const auto value = hexValue(body.substr(0, digits));
    body.remove_prefix(digits);
    if (!value) return std::nullopt;
    if (kind == 'x') {
      out += static_cast<char>(*value);
    } else {
      if (*value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
      relaydeck::fuzz::AppendUTF8(out, *value);
    }
  }
  return out;
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string quoted = relaydeck::util::unicode::Quote(input);

  Require(quoted.size() >= 2 && quoted.front() == '"' && quoted.back() == '"', "the result is in double quotes");
  const auto runes = relaydeck::fuzz::DecodeStrictUTF8(quoted);
  Require(runes.has_value(), "the result is valid UTF-8");
  for (char32_t r : *runes) Require(!isControl(r), "no control character is left raw");
  const auto back = unquote(quoted);
  Require(back.has_value(), "the result unquotes");
  Require(*back == input, "unquoting gives back the input");

  // Escape is the same text without the quotes, its double quotes left as they are.
  std::string requoted = "\"";
  for (char c : relaydeck::util::unicode::Escape(input)) requoted += c == '"' ? std::string("\\\"") : std::string(1, c);
  requoted += '"';
  Require(requoted == quoted, "Escape is Quote without the quotes");
  return 0;
}
