// TOML, JSON and YAML into one tree, as frpc turns each into JSON before
// Go's encoding/json decodes it.

#include "frpc/settings_reading.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>

// Parse errors as values, and none of the library's printing.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <yaml.h>

#include "frpc/yaml_document.h"

namespace relaydeck::frpc::reading {

namespace {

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
  // value_exact gives a value only for its own type, so 7000.0 stays a double and 1 does not turn
  // into true; the order of these tests does not matter.
  if (auto v = node.value_exact<std::string>()) return *v;
  if (auto v = node.value_exact<int64_t>()) return *v;
  if (auto v = node.value_exact<double>()) return *v;
  if (auto v = node.value_exact<bool>()) return *v;
  // Dates and times: encoding/json writes them as strings.
  return std::string("time");
}


// Guards strtod, which also takes hexadecimal and words such as "nan" or "infinity". Accepted are
// an optional sign, digits with an optional point, and an optional exponent: "5.", ".5" and "1e3"
// pass, while ".", "1e" and "1.2.3" do not.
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

}  // namespace

// A plain scalar as YAML 1.1 (frp's YAML library) resolves it.
Tree resolveScalar(std::string_view s, std::string_view tag) {
  // libyaml gives an untagged scalar the string tag too, so that tag alone does not mark text. The
  // spelling decides, tried as null, boolean, special float, integer, float and last string.
  const bool str = tag == YAML_STR_TAG;
  if (oneOf(s, {"", "~", "null", "Null", "NULL"}) && (str || tag == YAML_NULL_TAG)) return nullptr;
  if (oneOf(s, {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"})) return true;
  if (oneOf(s, {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"})) return false;
  if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan", ".NaN", ".NAN"}))
    return 0.5;  // a float that is no integer: only its kind matters here
  // Integers go before floats, so 7000 becomes an integer while 7000.0 goes on to strtod.
  if (auto v = parseGoInt(s, true)) return *v;
  std::string plain(s);
  // Underscores may group digits, so 1_000.5 is read as 1000.5. The copy serves the float test
  // only: a string such as my_host is returned from s, underscore included.
  std::erase(plain, '_');
  if (yamlStyleFloat(plain)) return std::strtod(plain.c_str(), nullptr);
  return std::string(s);
}

namespace {

// Copies a loaded libyaml document into a tree, recursing from the root. An alias is built again
// at each use and nodes counts across the whole build, which bounds what aliases can multiply
// into; depth stops a node that contains an alias to itself.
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
        // Only plain scalars are resolved: a quoted or block "yes" or "7000" stays a string.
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
          // Merges wait until the mapping's own pairs are read, so the place of "<<" among them
          // does not matter. A quoted "<<" is an ordinary key.
          if (name == "<<" && key->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
            merges.push_back(yaml_document_get_node(doc, pair->value));
            continue;
          }
          auto value = build(yaml_document_get_node(doc, pair->value), depth + 1);
          if (!value) return value;
          // A key written twice keeps its last value.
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
            // try_emplace leaves a present key alone: the mapping's own keys win, then the earlier
            // source. {a: 1, <<: {a: 2, b: 3}} gives a = 1 and b = 3.
            for (auto& [k, v] : merged->items()) entries.try_emplace(k, std::move(v));
          }
        }
        Tree object = Tree::object();
        // The tree keeps insertion order, so filling it from the sorted map puts its keys in byte
        // order.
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
  // The parser reads straight from text without copying it, so text must stay alive until the load
  // below is done.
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
  // The last false turns off the check for trailing text, so {"a":1} x still gives the object.
  // Errors come back as a false result, not as exceptions.
  const bool ok = Tree::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  if (!ok || tree.is_discarded()) return util::Fail("JSON 格式错误");
  return tree;
}

}  // namespace

// The format by content, as frpc decides it: TOML, then JSON, then YAML.
util::Result<Document> parseDocument(std::string_view text) {
  // TOML is tried on every text and wins whenever it parses. An empty text is valid TOML and gives
  // an empty object.
  toml::parse_result parsed = toml::parse(text);
  if (parsed) return Document{tomlTree(parsed.table()), true};
  const std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
  // An opening brace commits the text to JSON: if that fails YAML is not tried, so a YAML flow
  // mapping such as {a: 1} is an error here.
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
    // build has already copied each aliased block to where it is used, so the shared originals can
    // go. A deeper key starting with "." stays.
    Tree kept = Tree::object();
    for (auto& [k, v] : tree->items())
      if (!k.starts_with('.')) kept[k] = std::move(v);
    *tree = std::move(kept);
  }
  return Document{std::move(*tree), true};
}

}  // namespace relaydeck::frpc::reading
