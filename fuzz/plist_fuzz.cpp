// Arbitrary paths through the agent's property list: the text is a
// well-formed XML property list of the 24-line layout, and reading it back
// (entity references decoded) gives the label and the four paths unchanged;
// the program read back as the runner does is the binary path, and the paths
// enabling refuses are exactly those XML cannot carry.
//
// Input: BinaryPath, ConfigPath, LogFilePath and BaseDir separated by NUL bytes. Only
// paths an XML document can carry are tried: valid UTF-8 of XML characters,
// and no carriage return, which every XML reader turns into a line feed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "autostart/launchd.h"
#include "check.h"

namespace {

using relaydeck::fuzz::Require;

bool isXMLChar(char32_t r) {
  return r == 0x9 || r == 0xA || r == 0xD || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         r >= 0x10000;
}

bool representable(std::string_view path) {
  const auto runes = relaydeck::fuzz::DecodeStrictUTF8(path);
  return runes && std::all_of(runes->begin(), runes->end(), [](char32_t r) { return isXMLChar(r) && r != '\r'; });
}

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  std::string text;          // character data, entity references decoded
  bool mixedContent = false;  // non-blank text beside child elements
};

bool isBlank(std::string_view text) { return text.find_first_not_of(" \t\n") == std::string_view::npos; }

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':';
}

// Just enough XML for a property list: an XML declaration, a DOCTYPE without
// internal subset, elements with attributes, character data with the
// predefined and numeric entity references. Anything else is malformed.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  std::optional<Element> Document() {
    if (!skip("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) return std::nullopt;
    skipBlanks();
    if (!skip("<!DOCTYPE")) return std::nullopt;
    const std::size_t end = rest_.find('>');
    if (end == std::string_view::npos || rest_.substr(0, end).find('[') != std::string_view::npos) return std::nullopt;
    rest_.remove_prefix(end + 1);
    skipBlanks();
    auto root = element();
    skipBlanks();
    if (!root || !rest_.empty()) return std::nullopt;
    return root;
  }

 private:
  bool skip(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }

  void skipBlanks() {
    const std::size_t n = std::min(rest_.find_first_not_of(" \t\n"), rest_.size());
    rest_.remove_prefix(n);
  }

  std::string name() {
    std::size_t n = 0;
    while (n < rest_.size() && isNameChar(rest_[n])) ++n;
    std::string out(rest_.substr(0, n));
    rest_.remove_prefix(n);
    return out;
  }

  // Decodes character data or an attribute value up to (not including) stop.
  std::optional<std::string> characters(char stop) {
    std::string out;
    while (!rest_.empty() && rest_.front() != stop) {
      if (rest_.front() == '<') return std::nullopt;
      if (rest_.starts_with("]]>")) return std::nullopt;
      if (rest_.front() != '&') {
        out += rest_.front();
        rest_.remove_prefix(1);
        continue;
      }
      const std::size_t semicolon = rest_.find(';');
      if (semicolon == std::string_view::npos) return std::nullopt;
      const std::string_view entity = rest_.substr(1, semicolon - 1);
      rest_.remove_prefix(semicolon + 1);
      if (entity == "amp") {
        out += '&';
      } else if (entity == "lt") {
        out += '<';
      } else if (entity == "gt") {
        out += '>';
      } else if (entity == "quot") {
        out += '"';
      } else if (entity == "apos") {
        out += '\'';
      } else {
        return std::nullopt;  // no numeric references expected here
      }
    }
    return out;
  }

  std::optional<Element> element() {
    if (!skip("<")) return std::nullopt;
    Element e;
    e.name = name();
    if (e.name.empty()) return std::nullopt;
    for (;;) {
      skipBlanks();
      if (skip("/>")) return e;
      if (skip(">")) break;
      std::string attribute = name();
      if (attribute.empty() || !skip("=\"")) return std::nullopt;
      auto value = characters('"');
      if (!value || !skip("\"")) return std::nullopt;
      e.attributes.emplace_back(std::move(attribute), std::move(*value));
    }
    for (;;) {
      auto text = characters('<');
      if (!text) return std::nullopt;
      e.text += *text;
      if (rest_.empty()) return std::nullopt;
      if (skip("</")) break;
      auto child = element();
      if (!child) return std::nullopt;
      e.children.push_back(std::move(*child));
    }
    if (name() != e.name || !skip(">")) return std::nullopt;
    e.mixedContent = !e.children.empty() && !isBlank(e.text);
    return e;
  }

  std::string_view rest_;
};

bool isString(const Element& e, std::string_view value) {
  return e.name == "string" && e.children.empty() && e.attributes.empty() && e.text == value;
}

bool isKey(const Element& e, std::string_view key) {
  return e.name == "key" && e.children.empty() && e.attributes.empty() && e.text == key;
}

bool isTrue(const Element& e) { return e.name == "true" && e.children.empty() && e.text.empty(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> paths(4);
  std::size_t field = 0;
  for (std::size_t i = 0; i < size && field < paths.size(); ++i) {
    if (data[i] == 0) {
      ++field;
    } else {
      paths[field] += static_cast<char>(data[i]);
    }
  }
  // Enabling refuses exactly the paths an XML document cannot carry.
  for (const std::string& path : paths) {
    Require(relaydeck::autostart::XMLCanCarry(path) == representable(path), "XMLCanCarry agrees with XML 1.0");
  }
  if (!std::all_of(paths.begin(), paths.end(), representable)) return 0;

  relaydeck::util::Environment env;
  env.BinaryPath = paths[0];
  env.ConfigPath = paths[1];
  env.LogFilePath = paths[2];
  env.BaseDir = paths[3];
  env.AutostartKind = relaydeck::util::AutostartKind(relaydeck::util::AutostartKindLaunchd);
  const std::string plist = relaydeck::autostart::launchdManager(env, "/Users/demo").renderPlist();

  std::size_t insertedLineFeeds = 2 * std::count(paths[2].begin(), paths[2].end(), '\n');
  for (std::size_t i : {0, 1, 3}) insertedLineFeeds += std::count(paths[i].begin(), paths[i].end(), '\n');
  Require(static_cast<std::size_t>(std::count(plist.begin(), plist.end(), '\n')) == 24 + insertedLineFeeds,
          "24 lines besides the line feeds inside the paths");
  Require(plist.ends_with("</plist>\n"), "the text ends with the closing tag and a line feed");

  const auto runes = relaydeck::fuzz::DecodeStrictUTF8(plist);
  Require(runes && std::all_of(runes->begin(), runes->end(), isXMLChar), "the text is UTF-8 of XML characters");
  const auto root = Reader(plist).Document();
  Require(root.has_value(), "the text is well-formed XML");

  Require(root->name == "plist" && root->children.size() == 1 && !root->mixedContent, "one dict in the plist");
  Require(root->attributes == std::vector<std::pair<std::string, std::string>>{{"version", "1.0"}}, "version 1.0");
  const Element& dict = root->children[0];
  Require(dict.name == "dict" && dict.attributes.empty() && !dict.mixedContent && isBlank(dict.text), "a plain dict");
  const std::vector<Element>& entries = dict.children;
  Require(entries.size() == 14, "seven keys and seven values");
  Require(isKey(entries[0], "Label") && isString(entries[1], relaydeck::autostart::kLaunchdLabel), "the label");
  Require(isKey(entries[2], "ProgramArguments"), "ProgramArguments");
  const Element& arguments = entries[3];
  Require(arguments.name == "array" && arguments.children.size() == 3 && isBlank(arguments.text), "three arguments");
  Require(isString(arguments.children[0], env.BinaryPath), "the binary path round-trips");
  Require(isString(arguments.children[1], "-c"), "-c");
  Require(isString(arguments.children[2], env.ConfigPath), "the configuration path round-trips");
  Require(isKey(entries[4], "RunAtLoad") && isTrue(entries[5]), "RunAtLoad");
  Require(isKey(entries[6], "KeepAlive") && isTrue(entries[7]), "KeepAlive");
  Require(isKey(entries[8], "StandardOutPath") && isString(entries[9], env.LogFilePath), "the output log round-trips");
  Require(isKey(entries[10], "StandardErrorPath") && isString(entries[11], env.LogFilePath), "the error log round-trips");
  Require(isKey(entries[12], "WorkingDirectory") && isString(entries[13], env.BaseDir), "the working directory round-trips");
  Require(relaydeck::autostart::ProgramOf(plist) == env.BinaryPath, "the agent's program reads back as written");
  return 0;
}
