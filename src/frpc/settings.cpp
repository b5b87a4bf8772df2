#include "frpc/settings.h"

#include <fnmatch.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

// Parse errors as values, and none of the library's printing.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#define JSON_USE_IMPLICIT_CONVERSIONS 0
#include <nlohmann/json.hpp>

#include <yaml.h>

#include "util/fs.h"
#include "util/path.h"
#include "util/unicode.h"

// frpc (pkg/config) renders a configuration as a Go template first, then reads
// it as legacy INI when it has a [common] section, else as TOML, JSON or YAML:
// TOML and YAML are turned into JSON and every format is decoded by Go's
// encoding/json into frpc's structures, which matches key names in any letter
// case. This reader follows the same path into one tree, then takes the facts
// from the tree with encoding/json's rules.
namespace relaydeck::frpc {

namespace {

using Tree = nlohmann::ordered_json;

constexpr std::string_view kNoValue = "<no value>";  // text/template's rendering of a missing map key

// What relaydeck cannot follow is said with the construct, kept short and printable.
std::string shown(std::string_view text) {
  constexpr std::size_t kMax = 60;
  std::string s = util::unicode::Escape(text.substr(0, kMax));
  if (text.size() > kMax) s += "…";
  return s;
}

bool isTemplateSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Renders the text as Go's text/template does for the one construct relaydeck
// follows, {{ .Envs.NAME }} (with trim markers and comments); any other
// action is an error, never a guess.
util::Result<std::string> render(std::string_view text, const ReadContext& context, std::vector<std::string>& names) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, open - pos));
    std::size_t inner = open + 2;
    // "{{- " trims the space before it, " -}}" the space after it.
    if (inner + 1 < text.size() && text[inner] == '-' && isTemplateSpace(text[inner + 1])) {
      while (!out.empty() && isTemplateSpace(out.back())) out.pop_back();
      inner = std::min(text.find_first_not_of(" \t\r\n", inner + 1), text.size());
    }
    std::size_t close = 0;
    std::string_view body;
    if (text.substr(inner).starts_with("/*")) {
      const std::size_t end = text.find("*/", inner + 2);
      close = end == std::string_view::npos ? end : text.find("}}", end + 2);
      if (close == std::string_view::npos) return util::Fail("模板注释没有结束：" + shown(text.substr(open)));
      const std::string_view rest = text.substr(end + 2, close - end - 2);
      if (!rest.empty() && rest != " -" && rest != "\t-") return util::Fail("模板注释没有结束：" + shown(text.substr(open)));
      body = rest;
    } else {
      close = text.find("}}", inner);
      if (close == std::string_view::npos) return util::Fail("模板没有结束：" + shown(text.substr(open)));
      body = text.substr(inner, close - inner);
    }
    const bool trimRight = body.size() >= 2 && body.back() == '-' && isTemplateSpace(body[body.size() - 2]);
    if (!text.substr(inner).starts_with("/*")) {
      if (trimRight) body.remove_suffix(1);
      const std::string_view action = util::unicode::TrimSpace(body);
      if (!action.starts_with(".Envs.") || !isIdentifier(action.substr(6))) {
        return util::Fail("模板 " + shown(text.substr(open, close + 2 - open)) + " 不是 {{ .Envs.名称 }}");
      }
      const std::string name(action.substr(6));
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      const std::optional<std::string> value = context.getenv ? context.getenv(name) : std::nullopt;
      out += value ? *value : std::string(kNoValue);
    }
    pos = close + 2;
    if (trimRight) pos = std::min(text.find_first_not_of(" \t\r\n", pos), text.size());
  }
}

// ---- legacy INI, as frp's INI library reads it ----

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;  // a repeated key keeps its place, takes the new value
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
    sections.push_back({std::string(name), {}});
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

bool hasSurroundingQuote(std::string_view s, char q) { return s.size() >= 2 && s.front() == q && s.back() == q; }

// booleanKeys: a line without "=" or ":" is a key set to "true" (as frp
// parses); otherwise it makes the text something other than INI.
util::Result<Ini> parseIni(std::string_view text, bool booleanKeys) {
  Ini ini;
  ini.sections.push_back({"DEFAULT", {}});
  std::string current = "DEFAULT";
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::unicode::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) return util::Fail("INI：节没有结束：" + shown(line));
      current = std::string(line.substr(1, close - 1));
      ini.get(current);
      continue;
    }
    const std::size_t delim = line.find_first_of("=:");
    std::string key;
    std::string value;
    if (delim == std::string_view::npos) {
      if (!booleanKeys) return util::Fail("INI：缺少 = 或 :：" + shown(line));
      key = std::string(line);
      value = "true";
    } else {
      key = std::string(util::unicode::TrimSpace(line.substr(0, delim)));
      std::string_view v = util::unicode::TrimSpace(line.substr(delim + 1));
      for (std::string_view quote : {std::string_view("\"\"\""), std::string_view("`")}) {
        if (v.size() > quote.size() && v.starts_with(quote)) {
          const std::size_t last = v.rfind(quote);
          if (last >= quote.size()) {
            v = v.substr(quote.size(), last - quote.size());
            break;
          }
        }
      }
      if (hasSurroundingQuote(v, '\'') || hasSurroundingQuote(v, '"')) v = v.substr(1, v.size() - 2);
      value = std::string(v);
    }
    IniSection& section = ini.get(current);
    auto it = std::find_if(section.keys.begin(), section.keys.end(), [&](const auto& kv) { return kv.first == key; });
    if (it != section.keys.end()) {
      it->second = std::move(value);
    } else {
      section.keys.emplace_back(std::move(key), std::move(value));
    }
    if (end == text.size()) break;
  }
  return ini;
}

bool isLegacyIni(std::string_view text) {
  auto ini = parseIni(text, false);
  return ini && ini->find("common") != nullptr;
}

// Go's strconv.ParseInt(s, 0, 64) as frp's INI library reads an integer.
std::optional<long long> parseGoInt(std::string_view s, bool underscores) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() > 1 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    s.remove_prefix(prefixed ? 2 : 1);
  }
  std::string digits;
  for (char c : s) {
    if (c == '_' && (underscores || prefixed || base == 8)) continue;
    digits += c;
  }
  if (digits.empty()) return base == 8 && !prefixed ? std::optional<long long>(0) : std::nullopt;
  unsigned long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    if (value > static_cast<unsigned long long>(LLONG_MAX) + 1) return std::nullopt;
    return value == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(value);
  }
  if (value > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
  return static_cast<long long>(value);
}

// frp's number ranges: "6000-6006,6007".
util::Result<std::vector<long long>> parseRangeNumbers(std::string_view s) {
  std::vector<long long> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view part = util::unicode::TrimSpace(s.substr(pos, comma - pos));
    pos = comma + 1;
    const std::size_t dash = part.find('-');
    auto number = [](std::string_view t) -> std::optional<long long> {
      long long v = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
      return v;
    };
    if (dash == std::string_view::npos) {
      auto v = number(part);
      if (!v) return util::Fail("端口范围无效：" + shown(s));
      out.push_back(*v);
    } else {
      auto lo = number(util::unicode::TrimSpace(part.substr(0, dash)));
      auto hi = number(util::unicode::TrimSpace(part.substr(dash + 1)));
      if (!lo || !hi || *lo > *hi || *hi - *lo > 65535) return util::Fail("端口范围无效：" + shown(s));
      for (long long v = *lo; v <= *hi; ++v) out.push_back(v);
    }
    if (comma == s.size()) break;
  }
  return out;
}

// ---- TOML, JSON and YAML into one tree ----

// As Go's encoding/json writes a map: keys in byte order.
Tree tomlTree(const toml::node& node) {
  if (const toml::table* table = node.as_table()) {
    Tree object = Tree::object();
    for (const auto& [key, value] : *table) object[std::string(key.str())] = tomlTree(value);
    return object;
  }
  if (const toml::array* array = node.as_array()) {
    Tree list = Tree::array();
    for (const toml::node& value : *array) list.push_back(tomlTree(value));
    return list;
  }
  if (auto v = node.value_exact<std::string>()) return *v;
  if (auto v = node.value_exact<int64_t>()) return *v;
  if (auto v = node.value_exact<double>()) return *v;
  if (auto v = node.value_exact<bool>()) return *v;
  // Dates and times: encoding/json writes them as strings.
  return std::string("time");
}

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNodes = 200000;  // aliases may not blow a small file up

struct YamlDocument {
  yaml_document_t doc{};
  bool loaded = false;
  ~YamlDocument() {
    if (loaded) yaml_document_delete(&doc);
  }
};

struct YamlParser {
  yaml_parser_t parser{};
  bool initialized = false;
  ~YamlParser() {
    if (initialized) yaml_parser_delete(&parser);
  }
};

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool yamlStyleFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  const bool intDigits = i > start;
  bool fracDigits = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t f = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    fracDigits = i > f;
    if (!intDigits && !fracDigits) return false;
  } else if (!intDigits) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t e = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == e) return false;
  }
  return i == s.size();
}

// A plain scalar as YAML 1.1 (frp's YAML library) resolves it.
Tree resolveScalar(std::string_view s, std::string_view tag) {
  const bool str = tag == YAML_STR_TAG;
  if (oneOf(s, {"", "~", "null", "Null", "NULL"}) && (str || tag == YAML_NULL_TAG)) return nullptr;
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) return true;
  if (oneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) return false;
  if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"}))
    return 0.5;  // a float that is no integer: only its kind matters here
  if (auto v = parseGoInt(s, true)) return *v;
  std::string plain(s);
  std::erase(plain, '_');
  if (yamlStyleFloat(plain)) return std::strtod(plain.c_str(), nullptr);
  return std::string(s);
}

struct YamlBuilder {
  yaml_document_t* doc;
  std::size_t nodes = 0;

  util::Result<Tree> build(yaml_node_t* node, int depth) {
    if (node == nullptr) return Tree(nullptr);
    if (depth > kMaxDepth || ++nodes > kMaxNodes) return util::Fail("YAML 嵌套或别名过多");
    const std::string_view tag = node->tag ? reinterpret_cast<const char*>(node->tag) : "";
    switch (node->type) {
      case YAML_SCALAR_NODE: {
        const std::string_view value(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
        if (node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return Tree(std::string(value));
        return resolveScalar(value, tag);
      }
      case YAML_SEQUENCE_NODE: {
        Tree list = Tree::array();
        for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item) {
          auto value = build(yaml_document_get_node(doc, *item), depth + 1);
          if (!value) return value;
          list.push_back(std::move(*value));
        }
        return list;
      }
      case YAML_MAPPING_NODE: {
        std::map<std::string, Tree> entries;  // sorted, as encoding/json writes a map
        std::vector<yaml_node_t*> merges;
        for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
          yaml_node_t* key = yaml_document_get_node(doc, pair->key);
          if (key == nullptr || key->type != YAML_SCALAR_NODE) return util::Fail("YAML 的键不是标量");
          const std::string name(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length);
          if (name == "<<" && key->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
            merges.push_back(yaml_document_get_node(doc, pair->value));
            continue;
          }
          auto value = build(yaml_document_get_node(doc, pair->value), depth + 1);
          if (!value) return value;
          entries[name] = std::move(*value);
        }
        // Merged keys fill in what the mapping leaves out.
        for (yaml_node_t* merge : merges) {
          std::vector<yaml_node_t*> sources;
          if (merge != nullptr && merge->type == YAML_SEQUENCE_NODE) {
            for (yaml_node_item_t* item = merge->data.sequence.items.start; item < merge->data.sequence.items.top; ++item)
              sources.push_back(yaml_document_get_node(doc, *item));
          } else {
            sources.push_back(merge);
          }
          for (yaml_node_t* source : sources) {
            if (source == nullptr || source->type != YAML_MAPPING_NODE) return util::Fail("YAML 的 << 只能合并映射");
            auto merged = build(source, depth + 1);
            if (!merged) return merged;
            for (auto& [k, v] : merged->items()) entries.try_emplace(k, std::move(v));
          }
        }
        Tree object = Tree::object();
        for (auto& [k, v] : entries) object[k] = std::move(v);
        return object;
      }
      default:
        return Tree(nullptr);
    }
  }
};

util::Result<Tree> yamlTree(std::string_view text) {
  YamlParser p;
  if (!yaml_parser_initialize(&p.parser)) return util::Fail("YAML：内存不足");
  p.initialized = true;
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  YamlDocument d;
  if (!yaml_parser_load(&p.parser, &d.doc)) {
    std::string reason = p.parser.problem ? p.parser.problem : "无法解析";
    return util::Fail("YAML：第 " + std::to_string(p.parser.problem_mark.line + 1) + " 行：" + reason);
  }
  d.loaded = true;
  YamlBuilder builder{&d.doc};
  return builder.build(yaml_document_get_root_node(&d.doc), 0);
}

// Go decodes JSON in document order and stops after the first value.
util::Result<Tree> jsonTree(std::string_view text) {
  Tree tree;
  nlohmann::detail::json_sax_dom_parser<Tree> sax(tree, false);
  const bool ok = Tree::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  if (!ok || tree.is_discarded()) return util::Fail("JSON 格式错误");
  return tree;
}

struct Document {
  Tree root;
  bool integralFloats = false;  // TOML and YAML reach encoding/json re-encoded: 7000.0 is written 7000
};

// The format by content, as frpc decides it: TOML, then JSON, then YAML.
util::Result<Document> parseDocument(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (parsed) return Document{tomlTree(parsed.table()), true};
  const std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
  if (first != std::string_view::npos && text[first] == '{') {
    auto tree = jsonTree(text);
    if (!tree) return util::Fail(tree.error());
    return Document{std::move(*tree), false};
  }
  auto tree = yamlTree(text);
  if (!tree) {
    return util::Fail(tree.error());
  }
  // YAML keeps shared blocks under top-level keys starting with ".".
  if (tree->is_object()) {
    Tree kept = Tree::object();
    for (auto& [k, v] : tree->items())
      if (!k.starts_with('.')) kept[k] = std::move(v);
    *tree = std::move(kept);
  }
  return Document{std::move(*tree), true};
}

// ---- encoding/json's rules for frpc's structures ----

// encoding/json matches a key to a field ignoring case as bytes.EqualFold does:
// ASCII letters, and the two other characters that fold to them (ſ, K).
bool foldEqual(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    const char lower = static_cast<char>(f >= 'A' && f <= 'Z' ? f + 32 : f);
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if ((c >= 'A' && c <= 'Z' ? c + 32 : c) != static_cast<unsigned char>(lower)) return false;
      ++i;
    } else if (lower == 's' && key.substr(i).starts_with("\xC5\xBF")) {
      i += 2;
    } else if (lower == 'k' && key.substr(i).starts_with("\xE2\x84\xAA")) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

class Decoder {
 public:
  explicit Decoder(bool integralFloats) : integralFloats_(integralFloats) {}

  const std::optional<std::string>& error() const { return error_; }

  // Every member matching field, in the order encoding/json meets them.
  static std::vector<const Tree*> members(const Tree& object, std::string_view field) {
    std::vector<const Tree*> out;
    if (!object.is_object()) return out;
    for (const auto& [key, value] : object.items())
      if (foldEqual(key, field)) out.push_back(&value);
    return out;
  }

  // The objects a struct field is decoded from, each merged over the last.
  std::vector<const Tree*> objects(const std::vector<const Tree*>& parents, std::string_view field) {
    std::vector<const Tree*> out;
    for (const Tree* parent : parents) {
      for (const Tree* value : members(*parent, field)) {
        if (value->is_null()) continue;
        if (!value->is_object()) {
          fail(field, "对象");
          continue;
        }
        out.push_back(value);
      }
    }
    return out;
  }

  void string(const std::vector<const Tree*>& parents, std::string_view field, std::string& out) {
    for (const Tree* parent : parents) {
      for (const Tree* value : members(*parent, field)) {
        if (value->is_null()) continue;
        if (!value->is_string()) {
          fail(field, "字符串");
          continue;
        }
        out = value->get<std::string>();
      }
    }
  }

  void integer(const std::vector<const Tree*>& parents, std::string_view field, long long& out) {
    for (const Tree* parent : parents) {
      for (const Tree* value : members(*parent, field)) {
        if (value->is_null()) continue;
        if (value->is_number_integer()) {
          out = value->is_number_unsigned() && value->get<unsigned long long>() > LLONG_MAX ? LLONG_MAX
                                                                                               : value->get<long long>();
        } else if (value->is_number_float() && integralFloats_ && std::trunc(value->get<double>()) == value->get<double>() &&
                   std::fabs(value->get<double>()) < 9.2e18) {
          out = static_cast<long long>(value->get<double>());
        } else {
          fail(field, "整数");
        }
      }
    }
  }

  // A *bool: null clears it (to fallback).
  bool boolean(const std::vector<const Tree*>& parents, std::string_view field, bool fallback) {
    bool out = fallback;
    for (const Tree* parent : parents) {
      for (const Tree* value : members(*parent, field)) {
        if (value->is_null()) {
          out = fallback;
        } else if (value->is_boolean()) {
          out = value->get<bool>();
        } else {
          fail(field, "true 或 false");
        }
      }
    }
    return out;
  }

  // A slice: the last member decides; null empties it.
  const Tree* array(const std::vector<const Tree*>& parents, std::string_view field) {
    const Tree* out = nullptr;
    for (const Tree* parent : parents) {
      for (const Tree* value : members(*parent, field)) {
        if (value->is_null()) {
          out = nullptr;
        } else if (value->is_array()) {
          out = value;
        } else {
          fail(field, "数组");
        }
      }
    }
    return out;
  }

  std::vector<std::string> strings(const std::vector<const Tree*>& parents, std::string_view field) {
    std::vector<std::string> out;
    if (const Tree* list = array(parents, field)) {
      for (const Tree& item : *list) {
        if (item.is_string()) {
          out.push_back(item.get<std::string>());
        } else if (!item.is_null()) {
          fail(field, "字符串数组");
        } else {
          out.emplace_back();
        }
      }
    }
    return out;
  }

  void fail(std::string_view field, std::string_view wanted) {
    if (!error_) error_ = "配置项 " + std::string(field) + " 应为" + std::string(wanted);
  }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

 private:
  bool integralFloats_;
  std::optional<std::string> error_;
};

constexpr std::string_view kProxyTypes[] = {"tcp", "udp", "http", "https", "stcp", "sudp", "xtcp", "tcpmux"};

bool knownProxyType(std::string_view type) {
  return std::find(std::begin(kProxyTypes), std::end(kProxyTypes), type) != std::end(kProxyTypes);
}

std::optional<int> port(long long value) {
  if (value == 0) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The proxies of one document's "proxies" list.
void readProxies(Decoder& d, const Tree& root, std::vector<ProxySettings>& out) {
  const Tree* list = d.array({&root}, "proxies");
  if (list == nullptr) return;
  for (const Tree& item : *list) {
    if (item.is_null()) {
      d.fail("代理缺少 type");
      continue;
    }
    if (!item.is_object()) {
      d.fail("proxies", "对象数组");
      continue;
    }
    const std::vector<const Tree*> self{&item};
    ProxySettings p;
    p.type.clear();
    d.string(self, "name", p.name);
    d.string(self, "type", p.type);
    if (p.type.empty()) {
      d.fail("代理 " + shown(p.name) + " 缺少 type");
      continue;
    }
    if (!knownProxyType(p.type)) {
      d.fail("未知的代理类型：" + shown(p.type));
      continue;
    }
    std::string ip;
    d.string(self, "localIP", ip);
    if (!ip.empty()) p.localIP = ip;
    long long local = 0;
    d.integer(self, "localPort", local);
    p.localPort = port(local);
    if (p.type == "tcp" || p.type == "udp") {
      long long remote = 0;
      d.integer(self, "remotePort", remote);
      p.remotePort = port(remote);
    }
    out.push_back(std::move(p));
  }
}

std::optional<std::string> lookupEnv(const ReadContext& context, std::string_view name) {
  return context.getenv ? context.getenv(name) : std::nullopt;
}

std::string resolveFrom(const ReadContext& context, const std::string& path) {
  if (path.starts_with('/') || context.baseDir.empty()) return path;
  return context.baseDir + "/" + path;
}

// The files an "includes" entry names: those in its directory whose names
// match its last element as a pattern, in name order.
util::Result<std::vector<std::string>> includedFiles(const ReadContext& context, const std::string& entry) {
  std::string dir = util::ParentDir(entry);
  const std::string pattern = entry.substr(entry.rfind('/') == std::string::npos ? 0 : entry.rfind('/') + 1);
  dir = resolveFrom(context, dir.empty() ? "." : dir);
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) names.push_back(name);
  }
  if (ec) return util::Fail("读取 includes 目录 " + shown(dir) + " 失败：" + ec.message());
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = dir + "/" + name;
  return names;
}

// Every file the includes entries name, read and rendered, in frpc's order.
struct IncludedText {
  std::string file;
  std::string text;
};
util::Result<std::vector<IncludedText>> readIncludes(const ReadContext& context, const std::vector<std::string>& entries,
                                                     std::vector<std::string>& envNames) {
  std::vector<IncludedText> out;
  for (const std::string& entry : entries) {
    auto files = includedFiles(context, entry);
    if (!files) return util::Fail(files.error());
    for (const std::string& file : *files) {
      auto text = util::ReadFile(file);
      if (!text) return util::Fail("读取 includes 文件失败：" + text.error().message());
      auto included = render(*text, context, envNames);
      if (!included) return util::Fail(shown(file) + "：" + included.error().message());
      out.push_back({file, std::move(*included)});
    }
  }
  return out;
}

void finish(Settings& s, const std::string& user, const std::vector<std::string>& start, const std::string& proxyURL,
            const ReadContext& context) {
  if (!start.empty()) {
    std::erase_if(s.proxies, [&](const ProxySettings& p) { return std::find(start.begin(), start.end(), p.name) == start.end(); });
  }
  if (!user.empty())
    for (ProxySettings& p : s.proxies) p.name = user + "." + p.name;
  // frpc takes the proxy from http_proxy when the configuration names none.
  const std::optional<std::string> fromEnv = lookupEnv(context, "http_proxy");
  s.viaProxy = !proxyURL.empty() || (fromEnv && !fromEnv->empty());
  s.proxyURL = !proxyURL.empty() ? proxyURL : fromEnv.value_or("");
}

util::Result<Settings> readCurrent(std::string_view rendered, const ReadContext& context, std::vector<std::string>& envNames) {
  auto doc = parseDocument(rendered);
  if (!doc) return util::Fail(doc.error());
  if (!doc->root.is_null() && !doc->root.is_object()) return util::Fail("配置文件的顶层不是键值表");
  Decoder d(doc->integralFloats);
  const std::vector<const Tree*> root{&doc->root};
  Settings s;
  std::string user;
  d.string(root, "user", user);
  std::string addr;
  d.string(root, "serverAddr", addr);
  if (!addr.empty()) s.serverAddr = addr;
  long long serverPort = 0;
  d.integer(root, "serverPort", serverPort);
  if (serverPort != 0) s.serverPort = static_cast<int>(std::clamp<long long>(serverPort, INT_MIN, INT_MAX));
  s.loginFailExit = d.boolean(root, "loginFailExit", true);
  const std::vector<std::string> start = d.strings(root, "start");
  const std::vector<std::string> includes = d.strings(root, "includes");

  const auto log = d.objects(root, "log");
  std::string to;
  d.string(log, "to", to);
  if (!to.empty() && to != "console") s.logTo = to;
  std::string level;
  d.string(log, "level", level);
  if (!level.empty()) s.logLevel = level;

  const auto web = d.objects(root, "webServer");
  std::string webAddr;
  d.string(web, "addr", webAddr);
  if (!webAddr.empty()) s.webServerAddr = webAddr;
  long long webPort = 0;
  d.integer(web, "port", webPort);
  s.webServerPort = port(webPort);
  d.string(web, "user", s.webServerUser);
  d.string(web, "password", s.webServerPassword);

  const auto transport = d.objects(root, "transport");
  std::string protocol;
  d.string(transport, "protocol", protocol);
  if (!protocol.empty()) s.protocol = protocol;
  std::string proxyURL;
  d.string(transport, "proxyURL", proxyURL);

  readProxies(d, doc->root, s.proxies);
  if (d.error()) return util::Fail(*d.error());

  auto included = readIncludes(context, includes, envNames);
  if (!included) return util::Fail(included.error());
  for (const IncludedText& part : *included) {
    auto idoc = parseDocument(part.text);
    if (!idoc) return util::Fail(shown(part.file) + "：" + idoc.error().message());
    Decoder id(idoc->integralFloats);
    readProxies(id, idoc->root, s.proxies);
    if (id.error()) return util::Fail(shown(part.file) + "：" + *id.error());
  }
  finish(s, user, start, proxyURL, context);
  return s;
}

// frp's INI library: a list is split at commas.
std::vector<std::string> iniList(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  if (!value || value->empty()) return out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = value->find(',', pos);
    out.emplace_back(util::unicode::TrimSpace(std::string_view(*value).substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// An INI integer; one that does not parse is ignored, as frp's INI mapping ignores it.
long long iniInt(const std::optional<std::string>& value) {
  if (!value) return 0;
  return parseGoInt(*value, false).value_or(0);
}

std::optional<bool> iniBool(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (oneOf(*value, {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"})) return true;
  if (oneOf(*value, {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"})) return false;
  return std::nullopt;
}

util::Result<Settings> readLegacy(std::string_view rendered, const ReadContext& context, std::vector<std::string>& envNames) {
  auto parsed = parseIni(rendered, true);
  if (!parsed) return util::Fail(parsed.error());
  const Ini& ini = *parsed;
  if (ini.find("common") == nullptr) return util::Fail("配置文件缺少 [common] 节");
  auto common = [&](std::string_view key) { return ini.key("common", key); };
  Settings s;
  if (auto v = common("server_addr"); v && !v->empty()) s.serverAddr = *v;
  if (long long p = iniInt(common("server_port")); p != 0) s.serverPort = static_cast<int>(std::clamp<long long>(p, INT_MIN, INT_MAX));
  s.loginFailExit = iniBool(common("login_fail_exit")).value_or(true);
  if (auto v = common("protocol"); v && !v->empty()) s.protocol = *v;
  if (auto v = common("log_file"); v && !v->empty() && *v != "console") s.logTo = *v;
  if (auto v = common("log_level"); v && !v->empty()) s.logLevel = *v;
  if (auto v = common("admin_addr"); v && !v->empty()) s.webServerAddr = *v;
  s.webServerPort = port(iniInt(common("admin_port")));
  s.webServerUser = common("admin_user").value_or("");
  s.webServerPassword = common("admin_pwd").value_or("");
  const std::string user = common("user").value_or("");
  const std::vector<std::string> start = iniList(common("start"));
  const std::string proxyURL = common("http_proxy").value_or("");

  // Included files are rendered and read as more sections of this file.
  std::string all(rendered);
  auto included = readIncludes(context, iniList(common("includes")), envNames);
  if (!included) return util::Fail(included.error());
  for (const IncludedText& part : *included) all += "\n" + part.text + "\n";
  auto withIncludes = parseIni(all, true);
  if (!withIncludes) return util::Fail(withIncludes.error());
  Ini& full = *withIncludes;

  // [range:NAME] sections become NAME_0, NAME_1, … one for each port pair.
  const std::size_t named = full.sections.size();
  for (std::size_t i = 0; i < named; ++i) {
    if (!full.sections[i].name.starts_with("range:")) continue;
    const IniSection range = full.sections[i];
    auto local = parseRangeNumbers(full.key(range.name, "local_port").value_or(""));
    auto remote = parseRangeNumbers(full.key(range.name, "remote_port").value_or(""));
    if (!local || !remote || local->size() != remote->size() || local->empty())
      return util::Fail("代理 " + shown(range.name) + " 的端口范围无效");
    const std::string prefix(util::unicode::TrimSpace(std::string_view(range.name).substr(6)));
    for (std::size_t k = 0; k < local->size(); ++k) {
      IniSection& section = full.get(prefix + "_" + std::to_string(k));
      section.keys.clear();
      section.keys.emplace_back("local_port", std::to_string((*local)[k]));
      section.keys.emplace_back("remote_port", std::to_string((*remote)[k]));
      for (const auto& kv : range.keys)
        if (kv.first != "local_port" && kv.first != "remote_port") section.keys.push_back(kv);
    }
  }

  for (const IniSection& section : full.sections) {
    const std::string& name = section.name;
    if (name == "DEFAULT" || name == "common" || name.starts_with("range:")) continue;
    if (!start.empty() && std::find(start.begin(), start.end(), name) == start.end()) continue;
    const std::string role = full.key(name, "role").value_or("");
    if (role == "visitor") {
      const std::string type = full.key(name, "type").value_or("");
      if (type != "stcp" && type != "sudp" && type != "xtcp") return util::Fail("访问者 " + shown(name) + " 的类型无效：" + shown(type));
      continue;
    }
    if (!role.empty() && role != "server") return util::Fail("代理 " + shown(name) + " 的 role 无效");
    ProxySettings p;
    p.name = name;
    p.type = full.key(name, "type").value_or("");
    if (p.type.empty()) p.type = "tcp";
    if (!knownProxyType(p.type)) return util::Fail("代理 " + shown(name) + " 的类型无效：" + shown(p.type));
    if (auto ip = full.key(name, "local_ip"); ip && !ip->empty()) p.localIP = *ip;
    p.localPort = port(iniInt(full.key(name, "local_port")));
    if (p.type == "tcp" || p.type == "udp") p.remotePort = port(iniInt(full.key(name, "remote_port")));
    s.proxies.push_back(std::move(p));
  }
  finish(s, user, {}, proxyURL, context);
  return s;
}

// ---- what frpc reads only at its start ----

// A setting outside proxies and visitors: its key path as written, and its value.
struct StartSetting {
  std::string path;
  Tree value;
};
// Keyed by the path in lower case, as frpc matches keys.
using StartSettings = std::map<std::string, StartSetting>;

// The parts of a configuration a reload re-reads: the proxies and visitors,
// and the two keys that choose them.
bool reloadable(std::string_view key) {
  for (std::string_view field : {"proxies", "visitors", "includes", "start"}) {
    if (foldEqual(key, field)) return true;
  }
  return false;
}

void collect(const Tree& value, const std::string& path, StartSettings& out) {
  if (value.is_object() && !value.empty()) {
    for (const auto& [key, member] : value.items()) collect(member, path.empty() ? key : path + "." + key, out);
    return;
  }
  out[util::unicode::ToLowerString(path)] = {path, value};
}

util::Result<StartSettings> startSettings(std::string_view text, const ReadContext& context) {
  std::vector<std::string> names;
  const bool legacy = isLegacyIni(text);
  auto rendered = render(text, context, names);
  if (!rendered) return util::Fail(rendered.error());
  StartSettings settings;
  if (legacy) {
    auto ini = parseIni(*rendered, true);
    if (!ini) return util::Fail(ini.error());
    const IniSection* common = ini->find("common");
    if (common == nullptr) return util::Fail("配置文件缺少 [common] 节");
    for (const auto& [key, value] : common->keys) {
      if (key != "includes" && key != "start") settings[key] = {key, value};
    }
    return settings;
  }
  auto doc = parseDocument(*rendered);
  if (!doc) return util::Fail(doc.error());
  if (!doc->root.is_object()) return settings;
  for (const auto& [key, value] : doc->root.items()) {
    if (!reloadable(key)) collect(value, key, settings);
  }
  return settings;
}

}  // namespace

util::Result<std::vector<std::string>> StartOnlyChanges(std::string_view before, std::string_view after,
                                                        const ReadContext& context) {
  if (isLegacyIni(before) != isLegacyIni(after)) return std::vector<std::string>{"配置格式（INI 与 TOML、YAML、JSON）"};
  auto old = startSettings(before, context);
  if (!old) return util::Fail(old.error());
  auto now = startSettings(after, context);
  if (!now) return util::Fail(now.error());
  std::vector<std::string> changed;
  for (const auto& [key, setting] : *now) {
    const auto was = old->find(key);
    if (was == old->end() || was->second.value != setting.value) changed.push_back(setting.path);
  }
  for (const auto& [key, setting] : *old) {
    if (!now->contains(key)) changed.push_back(setting.path);
  }
  return changed;
}

ReadContext ProcessContext(std::string baseDir) {
  return {[](std::string_view name) -> std::optional<std::string> {
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
          },
          std::move(baseDir)};
}

util::Result<Settings> ReadSettings(std::string_view configText) { return ReadSettings(configText, ReadContext{}); }

util::Result<Settings> ReadSettings(std::string_view configText, const ReadContext& context) {
  std::vector<std::string> envNames;
  // frpc decides on INI before it renders the templates.
  const bool legacy = isLegacyIni(configText);
  auto rendered = render(configText, context, envNames);
  if (!rendered) return util::Fail(rendered.error());
  auto settings = legacy ? readLegacy(*rendered, context, envNames) : readCurrent(*rendered, context, envNames);
  if (!settings) return settings;
  settings->envNames = std::move(envNames);
  settings->legacyIni = legacy;
  return settings;
}

}  // namespace relaydeck::frpc
