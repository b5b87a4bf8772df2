// The agent's property list: rendering it, and reading back the few entries
// relaydeck needs, with XML's escaping both ways.
#include "autostart/plist.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <utility>

#include "util/unicode.h"

namespace relaydeck::autostart {

namespace {

// Works byte by byte, which is sound for UTF-8: every byte of a multi-byte character is 0x80 or
// above and cannot equal one of the five escaped ones. Control characters pass through as they
// are; XMLCanCarry is the test for those.
std::string escapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Character data with the predefined and numeric references resolved; none
// for a reference that is neither.
std::optional<std::string> decodeXML(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    // Without another '&', amp is npos and substr yields the whole rest, so the tail is copied
    // before the loop ends.
    out.append(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
    const auto semi = text.find(';');
    // An '&' that no ';' follows fails the whole text; no partial result is returned.
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(0, semi);
    // The reference is consumed here and its result goes straight to out, never scanned again:
    // "&amp;lt;" becomes the text "&lt;", not "<".
    text.remove_prefix(semi + 1);
    const auto named = std::find_if(std::begin(kNamed), std::end(kNamed), [&](const auto& e) { return e.first == name; });
    if (named != std::end(kNamed)) {
      out += named->second;
      continue;
    }
    if (!name.starts_with("#") || name.size() < 2) return std::nullopt;
    // Only a lower-case x marks hexadecimal, as in XML: "#x41" and "#65" both give 'A', while
    // "#X41" is tried as decimal and refused.
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    // from_chars stops at the first character that is no digit, so end must reach the end of
    // digits: "#65a" is refused, as is a number too large for 32 bits.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    util::unicode::AppendUTF8(out, code);
  }
  return out;
}

// These four characters are all that XML counts as white space.
std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// What follows <key>name</key>, blanks skipped.
std::optional<std::string_view> afterKey(std::string_view plist, std::string_view name) {
  // The list is searched as text, not parsed, so the first match wins at whatever depth it stands.
  // The closing tag is part of the search, which keeps "Program" from matching "ProgramArguments".
  const std::string key = "<key>" + std::string(name) + "</key>";
  const auto at = plist.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return skipSpace(plist.substr(at + key.size()));
}

// Reads a string element only when s begins with it. The end tag is looked for before decoding, so
// an escaped "&lt;/string&gt;" in the value cannot end it early.
std::optional<std::string> leadingString(std::string_view s) {
  constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  if (!s.starts_with(kOpen)) return std::nullopt;
  s.remove_prefix(kOpen.size());
  const auto end = s.find(kClose);
  if (end == std::string_view::npos) return std::nullopt;
  return decodeXML(s.substr(0, end));
}

}  // namespace

// Every value from outside goes through escapeXML before it is joined in, so a path with '&' or
// '<' cannot break the markup; ProgramOf and WorkingDirectoryOf undo this when reading.
std::string RenderPlist(std::string_view rawLabel, const util::Environment& env) {
  const std::string label = escapeXML(rawLabel);
  const std::string binary = escapeXML(env.BinaryPath);
  const std::string config = escapeXML(env.ConfigPath);
  const std::string log = escapeXML(env.LogFilePath);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "  <dict>\n";
  out += "    <key>Label</key>\n";
  out += "    <string>" + label + "</string>\n";
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  // Each argument is its own element and no shell splits them, so blanks in a path need no
  // quoting.
  out += "      <string>" + binary + "</string>\n";
  out += "      <string>-c</string>\n";
  out += "      <string>" + config + "</string>\n";
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  // With a plain true, launchd starts the program again after any exit, a successful one included.
  out += "    <key>KeepAlive</key>\n";
  out += "    <true/>\n";
  out += "    <key>StandardOutPath</key>\n";
  out += "    <string>" + log + "</string>\n";
  out += "    <key>StandardErrorPath</key>\n";
  out += "    <string>" + log + "</string>\n";
  out += "    <key>WorkingDirectory</key>\n";
  out += "    <string>" + escapeXML(env.BaseDir) + "</string>\n";
  out += "  </dict>\n";
  out += "</plist>\n";
  return out;
}

std::optional<std::string> ProgramOf(std::string_view plist) {
  // Once an array is found its first element decides: if that is not a string, the result is
  // nothing, and Program is not tried.
  if (auto arguments = afterKey(plist, "ProgramArguments"); arguments && arguments->starts_with("<array>")) {
    return leadingString(skipSpace(arguments->substr(std::string_view("<array>").size())));
  }
  if (auto program = afterKey(plist, "Program")) return leadingString(*program);
  return std::nullopt;
}

std::optional<std::string> WorkingDirectoryOf(std::string_view plist) {
  if (auto directory = afterKey(plist, "WorkingDirectory")) return leadingString(*directory);
  return std::nullopt;
}

bool XMLCanCarry(std::string_view text) {
  while (!text.empty()) {
    const auto d = util::unicode::DecodeRune(text);
    // A real U+FFFD in the text decodes to the same rune but takes three bytes; size 1 is what
    // marks an invalid byte.
    if (d.rune == util::unicode::kReplacement && d.size == 1) return false;
    if (d.rune < 0x20 && d.rune != '\t' && d.rune != '\n') return false;
    if (d.rune == 0xFFFE || d.rune == 0xFFFF) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

}  // namespace relaydeck::autostart
