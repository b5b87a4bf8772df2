#pragma once

#include <string>
#include <string_view>

// The little of Unicode the program needs (Unicode 15.0): scripts for column
// widths, White_Space for trimming, printability for quoting, simple lower case.
namespace relaydeck::util::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

bool IsHan(char32_t r);
bool IsHangul(char32_t r);
bool IsHiragana(char32_t r);
bool IsKatakana(char32_t r);
bool IsWhiteSpace(char32_t r);
bool IsPrint(char32_t r);
char32_t ToLower(char32_t r);

// One decoded code point and the bytes it took; an invalid or truncated
// sequence is U+FFFD of size 1 (size 0 only for empty input).
struct Decoded {
  char32_t rune;
  std::size_t size;
};
Decoded DecodeRune(std::string_view s);
void AppendUTF8(std::string& out, char32_t r);

// Removes leading and trailing White_Space.
std::string_view TrimSpace(std::string_view s);

// Maps every code point to its simple lower case (invalid bytes become U+FFFD).
std::string ToLowerString(std::string_view s);

// The text in double quotes with backslash escapes for quotes, backslashes,
// control characters, invalid UTF-8 (\xNN) and other non-printables (\uNNNN).
std::string Quote(std::string_view s);

// Quote's escapes without the quotes (a double quote stays as it is): outside
// text shown inline, unable to move the cursor or change the terminal.
std::string Escape(std::string_view s);

// The same for outside text shown as lines: line feeds and tabs stay.
std::string EscapeLines(std::string_view s);

}  // namespace relaydeck::util::unicode
