#pragma once

// The parts of frpc's settings reader that its files share (settings*.cpp in
// this folder); nothing outside the reader and its explainer (explain.cpp)
// includes this.
//
// frpc (pkg/config) renders a configuration as a Go template first, then reads
// it as legacy INI when it has a [common] section, else as TOML, JSON or YAML:
// TOML and YAML are turned into JSON and every format is decoded by Go's
// encoding/json into frpc's structures, which matches key names in any letter
// case. This reader follows the same path into one tree, then takes the facts
// from the tree with encoding/json's rules.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#define JSON_USE_IMPLICIT_CONVERSIONS 0
#include <nlohmann/json.hpp>

#include "frpc/settings.h"
#include "util/error.h"

namespace relaydeck::frpc::reading {

using Tree = nlohmann::ordered_json;

// What relaydeck cannot follow is said with the construct, kept short and printable.
std::string shown(std::string_view text);

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words);

// ---- Go templates (settings_template.cpp) ----

// Renders the text as Go's text/template does for the one construct relaydeck
// follows, {{ .Envs.NAME }}, adding each name it meets to names.
util::Result<std::string> render(std::string_view text, const ReadContext& context, std::vector<std::string>& names);

// ---- legacy INI (settings_ini.cpp) ----

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // a repeated key keeps its place, takes the new value
  int line = 0;                // where the section's first header is, counted from 1 (0: the unnamed section)
  std::vector<int> keyLines;   // where each key was last set, beside keys
};

struct Ini {
  std::vector<IniSection> sections;  // the unnamed section first

  IniSection* find(std::string_view name) {
    for (IniSection& s : sections)
      if (s.name == name) return &s;
    return nullptr;
  }
  const IniSection* find(std::string_view name) const { return const_cast<Ini*>(this)->find(name); }
  IniSection& get(std::string_view name) {
    if (IniSection* s = find(name)) return *s;
    sections.push_back({std::string(name), {}, 0, {}});
    return sections.back();
  }
  // A key of the section, else of its parent sections ("a.b" then "a").
  std::optional<std::string> key(std::string_view section, std::string_view name) const {
    std::string current(section);
    while (true) {
      if (const IniSection* s = find(current)) {
        for (const auto& [k, v] : s->keys)
          if (k == name) return v;
      }
      const std::size_t dot = current.rfind('.');
      if (dot == std::string::npos) return std::nullopt;
      current.resize(dot);
    }
  }
};

// booleanKeys: a line without "=" or ":" is a key set to "true" (as frp
// parses); otherwise it makes the text something other than INI.
util::Result<Ini> parseIni(std::string_view text, bool booleanKeys);
bool isLegacyIni(std::string_view text);
util::Result<Settings> readLegacy(std::string_view rendered, const ReadContext& context, std::vector<std::string>& envNames);

// ---- TOML, JSON and YAML into one tree (settings_tree.cpp) ----

struct Document {
  Tree root;
  bool integralFloats = false;  // TOML and YAML reach encoding/json re-encoded: 7000.0 is written 7000
};

// The format by content, as frpc decides it: TOML, then JSON, then YAML.
util::Result<Document> parseDocument(std::string_view text);

// A plain YAML scalar as YAML 1.1 (frp's YAML library) resolves it.
Tree resolveScalar(std::string_view s, std::string_view tag);

// ---- the same tree with where each part is written (settings_located.cpp) ----

struct Place {
  int line = 0;  // counted from 1; 0: unknown
  int column = 0;
};

// A value of the configuration and where it starts; an object's members
// keep their keys' places, in the order they are written.
struct Located {
  enum class Kind { kNull, kBool, kInteger, kFloat, kString, kArray, kObject, kOther };
  struct Member;
  Kind kind = Kind::kNull;
  Place place;
  long long integer = 0;  // kInteger
  bool integral = false;  // kFloat: a whole number, which encoding/json takes for an integer from TOML and YAML
  std::string string;     // kString
  bool header = false;    // TOML: a table or array of tables written as [name] or [[name]]
  std::vector<Member> members;  // kObject
  std::vector<Located> items;   // kArray
};

struct Located::Member {
  std::string key;
  Place place;
  Located value;
};

enum class Format { kToml, kJson, kYaml };

// Where a text stops being readable in its format, in the format's own terms.
struct SyntaxFault {
  Format format = Format::kToml;
  Place place;
  std::string description;  // the parser's own words (English), for the explainer to word
};

struct LocatedDocument {
  Format format = Format::kToml;
  Located root;
};

// The text read as parseDocument reads it, every part with its place; the
// fault where it cannot be read. A text that is no TOML and reads as no
// mapping in YAML either is taken for TOML written wrong: its TOML fault.
std::variant<LocatedDocument, SyntaxFault> locateDocument(std::string_view text);

// ---- Go's decoding rules (settings_decode.cpp) ----

// Go's strconv.ParseInt(s, 0, 64), as frp's INI and YAML libraries read an integer.
std::optional<long long> parseGoInt(std::string_view s, bool underscores);
// encoding/json's match of a key to a field name, ignoring case.
bool foldEqual(std::string_view key, std::string_view field);
util::Result<Settings> readCurrent(std::string_view rendered, const ReadContext& context, std::vector<std::string>& envNames);

// ---- shared by both readers (settings.cpp) ----

bool knownProxyType(std::string_view type);
std::optional<int> port(long long value);

// Every file the includes entries name, read and rendered, in frpc's order.
struct IncludedText {
  std::string file;
  std::string text;
};
util::Result<std::vector<IncludedText>> readIncludes(const ReadContext& context, const std::vector<std::string>& entries,
                                                     std::vector<std::string>& envNames);

// What both formats do last: keep the proxies start names, prefix user, and
// note a proxy for the connection to frps.
void finish(Settings& s, const std::string& user, const std::vector<std::string>& start, const std::string& proxyURL,
            const ReadContext& context);

}  // namespace relaydeck::frpc::reading
