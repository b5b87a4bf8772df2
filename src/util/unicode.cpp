/*
 * Classifies, lower-cases, trims and escapes UTF-8 text without ever failing on malformed bytes.
 * DecodeRune is the base: the string functions call it in a loop and drop the size it reports from
 * their view, so each round must consume at least one byte. Character classes and case mappings
 * beyond ASCII come from range tables searched by bisection.
 */
#include "util/unicode.h"

#include <algorithm>

#include "util/unicode_tables.h"

namespace relaydeck::util::unicode {

namespace {

// upper_bound finds the first range starting above r, so only the range before it can hold r. This
// needs the table sorted by lo, with no overlaps.
bool inTable(std::span<const tables::Range> table, char32_t r) {
  auto it = std::upper_bound(table.begin(), table.end(), static_cast<std::uint32_t>(r),
                             [](std::uint32_t value, const tables::Range& range) { return value < range.lo; });
  return it != table.begin() && static_cast<std::uint32_t>(r) <= std::prev(it)->hi;
}

}  // namespace

bool IsHan(char32_t r) { return inTable(tables::HanTable, r); }
bool IsHangul(char32_t r) { return inTable(tables::HangulTable, r); }
bool IsHiragana(char32_t r) { return inTable(tables::HiraganaTable, r); }
bool IsKatakana(char32_t r) { return inTable(tables::KatakanaTable, r); }
bool IsPrint(char32_t r) { return inTable(tables::PrintableTable, r); }

bool IsWhiteSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return inTable(tables::WhiteSpaceTable, r);
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  const auto table = tables::LowerTable;
  auto it = std::upper_bound(table.begin(), table.end(), static_cast<std::uint32_t>(r),
                             [](std::uint32_t value, const tables::CaseRange& range) { return value < range.lo; });
  if (it == table.begin()) return r;
  const tables::CaseRange& range = *std::prev(it);
  // A stride above 1 covers alternating letters: with lo 0x100, stride 2 and delta 1, 0x100 maps
  // to 0x101, while 0x101 is off the stride and stays.
  if (r > range.hi || (r - range.lo) % range.stride != 0) return r;
  return static_cast<char32_t>(static_cast<std::int64_t>(r) + range.delta);
}

// Malformed input yields kReplacement with size 1, so a caller skips one byte and tries again at
// the next. No valid sequence beyond ASCII has size 1, which lets callers tell a bad byte from an
// encoded kReplacement. Size 0 occurs only for empty input. As an example, E4 BD A0 starts with r
// = 4, then becomes 0x13D and finally 0x4F60.
Decoded DecodeRune(std::string_view s) {
  if (s.empty()) return {kReplacement, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (s.size() < need) return {kReplacement, 1};
  for (std::size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // min rejects overlong forms: E0 80 80 passes the continuation check but decodes to 0, below
  // 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacement, 1};
  return {r, need};
}

void AppendUTF8(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacement;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (!IsWhiteSpace(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // For a tail of E3 80 80, start has moved back to E3 and the decoded size is 3, the whole
    // tail. A cut-off E3 80 decodes with size 1 instead of 2 and ends the trimming.
    Decoded d = DecodeRune(s.substr(start));
    if (d.size != s.size() - start) break;  // invalid tail: not white space
    if (!IsWhiteSpace(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

std::string ToLowerString(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    if (d.rune < 0x80) {
      out += static_cast<char>(ToLower(d.rune));
    } else {
      // An invalid byte arrives here as kReplacement, so it is not copied through and the result
      // can be longer than s.
      AppendUTF8(out, ToLower(d.rune));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

namespace {

// Quote's escapes, with double quotes escaped only inside quotes; keeping
// lines leaves line feeds and tabs as they are.
void appendEscaped(std::string& out, std::string_view s, bool quoted, bool keepLines = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  while (!s.empty()) {
    Decoded d = DecodeRune(s);
    // Tested before IsPrint, so that a bad byte is shown by its own value, not as the replacement
    // character.
    const bool invalid = d.rune == kReplacement && d.size == 1;
    const char32_t r = d.rune;
    if (invalid) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if ((r == '"' && quoted) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r) || (keepLines && (r == '\n' || r == '\t'))) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          int digits = r < 0x80 ? 2 : (r < 0x10000 ? 4 : 8);
          out += r < 0x80 ? "\\x" : (r < 0x10000 ? "\\u" : "\\U");
          for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
        }
      }
    }
    s.remove_prefix(d.size);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

std::string EscapeLines(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false, true);
  return out;
}

}  // namespace relaydeck::util::unicode
