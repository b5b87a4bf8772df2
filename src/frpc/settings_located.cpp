// The configuration's tree with where each key and value is written, for
// saying where frpc's reading went wrong: TOML's source regions, libyaml's
// marks, and JSON positions counted here.

#include "frpc/settings_reading.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

// Has to stand before the toml++ include. With exceptions off, toml::parse returns a result that
// is tested for success, which locateDocument relies on.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

#include <yaml.h>

#include "frpc/yaml_document.h"

#include "util/unicode.h"

namespace relaydeck::frpc::reading {

namespace {


using Kind = Located::Kind;

// toml++ counts lines and columns from 1, so nothing is added, unlike in the libyaml overload.
Place placeOf(const toml::source_position& p) { return {static_cast<int>(p.line), static_cast<int>(p.column)}; }

// The text's lines, to tell a [table] header from a dotted key.
class Lines {
 public:
  // Records the offset at which each line starts: "a\n[b]\n" gives 0, 2 and 6. Only a view is
  // kept, so the text has to outlive the object.
  explicit Lines(std::string_view text) : text_(text) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts_.push_back(i + 1);
  }

  // The first non-blank character of line number line.
  char start(int line) const {
    // A line number of 0 or past the end gives '\0', which no caller mistakes for '['.
    if (line < 1 || static_cast<std::size_t>(line) > starts_.size()) return '\0';
    const std::size_t first = text_.find_first_not_of(" \t", starts_[static_cast<std::size_t>(line) - 1]);
    return first == std::string_view::npos ? '\0' : text_[first];
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
};

Located fromToml(const toml::node& node, const Lines& lines) {
  Located out;
  out.place = placeOf(node.source().begin);
  if (const toml::table* table = node.as_table()) {
    out.kind = Kind::kObject;
    // toml++ keeps a table sorted by key, so members do not come in the order written; their
    // places still tell where each one stands.
    for (const auto& [key, value] : *table) {
      Located::Member member{std::string(key.str()), placeOf(key.source().begin), fromToml(value, lines)};
      // [name] and [[name]] begin their line; a dotted key or an inline value does not.
      member.value.header = (value.is_table() && !value.as_table()->is_inline()) || value.is_array_of_tables();
      // "log.to = 1" also creates a table named log that is not inline, so the node's kind alone
      // cannot tell. Its line starts with "l", while that of "[log]" starts with "[".
      member.value.header = member.value.header && lines.start(member.place.line) == '[';
      out.members.push_back(std::move(member));
    }
    return out;
  }
  if (const toml::array* array = node.as_array()) {
    out.kind = Kind::kArray;
    for (const toml::node& value : *array) out.items.push_back(fromToml(value, lines));
    return out;
  }
  // value_exact answers only for the node's own type, so an integer is not taken for a float or a
  // bool by conversion.
  if (auto v = node.value_exact<std::string>()) {
    out.kind = Kind::kString;
    out.string = *v;
  } else if (auto i = node.value_exact<int64_t>()) {
    out.kind = Kind::kInteger;
    out.integer = *i;
  } else if (auto d = node.value_exact<double>()) {
    out.kind = Kind::kFloat;
    // 7000.0 counts as integral and also gets the integer 7000. Infinity fails the size test and
    // NaN fails the comparison with itself, so neither reaches the cast.
    out.integral = std::trunc(*d) == *d && std::fabs(*d) < 9.2e18;
    if (out.integral) out.integer = static_cast<long long>(*d);
  } else if (node.value_exact<bool>()) {
    // The condition asks whether the node holds a bool, not whether it is true, so false arrives
    // here too. The value itself is not kept.
    out.kind = Kind::kBool;
  } else {
    out.kind = Kind::kString;  // dates and times reach encoding/json as strings
  }
  return out;
}

// libyaml counts lines and columns from 0, while a Place counts from 1.
Place placeOf(const yaml_mark_t& mark) { return {static_cast<int>(mark.line) + 1, static_cast<int>(mark.column) + 1}; }

Located fromTree(const Tree& value, Place place) {
  Located out;
  out.place = place;
  // Null leaves the kind that a fresh Located starts with.
  if (value.is_null()) return out;
  if (value.is_boolean()) {
    out.kind = Kind::kBool;
  } else if (value.is_number_integer()) {
    out.kind = Kind::kInteger;
    // The same limit as in Decoder::integer, so both views of a document agree on a huge number.
    out.integer = value.is_number_unsigned() && value.get<unsigned long long>() > LLONG_MAX ? LLONG_MAX : value.get<long long>();
  } else if (value.is_number_float()) {
    out.kind = Kind::kFloat;
    const double d = value.get<double>();
    out.integral = std::trunc(d) == d && std::fabs(d) < 9.2e18;
    if (out.integral) out.integer = static_cast<long long>(d);
  } else if (value.is_string()) {
    out.kind = Kind::kString;
    out.string = value.get<std::string>();
  } else {
    out.kind = Kind::kOther;
  }
  return out;
}

// Builds the located tree from libyaml's node table. The node count and tooMuch are shared by the
// whole recursion, so a caller has to look at tooMuch once build returns; the tree is incomplete
// when it is set.
struct YamlLocator {
  yaml_document_t* doc;
  std::size_t nodes = 0;
  bool tooMuch = false;

  Located build(yaml_node_t* node, int depth) {
    Located out;
    if (node == nullptr) return out;
    // An alias leads to the same node again and is built anew each time, so visits are counted
    // rather than distinct nodes. This bounds small texts whose aliases multiply, and the depth
    // limit ends an alias that contains itself.
    if (depth > kMaxDepth || ++nodes > kMaxNodes) {
      tooMuch = true;
      return out;
    }
    out.place = placeOf(node->start_mark);
    switch (node->type) {
      case YAML_SCALAR_NODE: {
        const std::string_view value(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
        // A quoted or block scalar is text whatever it looks like: "7000" in quotes stays a
        // string, while a plain 7000 goes on to resolveScalar.
        if (node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE) {
          out.kind = Kind::kString;
          out.string = std::string(value);
          return out;
        }
        const std::string_view tag = node->tag ? reinterpret_cast<const char*>(node->tag) : "";
        return fromTree(resolveScalar(value, tag), out.place);
      }
      case YAML_SEQUENCE_NODE:
        out.kind = Kind::kArray;
        // Items are indices into the document's node table, not pointers, so each has to be looked
        // up.
        for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top; ++item)
          out.items.push_back(build(yaml_document_get_node(doc, *item), depth + 1));
        return out;
      case YAML_MAPPING_NODE: {
        out.kind = Kind::kObject;
        std::vector<Located> merged;
        for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
          yaml_node_t* key = yaml_document_get_node(doc, pair->key);
          // A key that is itself a list or mapping has no name to match a setting, so the pair is
          // left out.
          if (key == nullptr || key->type != YAML_SCALAR_NODE) continue;
          std::string name(reinterpret_cast<const char*>(key->data.scalar.value), key->data.scalar.length);
          Located value = build(yaml_document_get_node(doc, pair->value), depth + 1);
          if (name == "<<" && key->data.scalar.style == YAML_PLAIN_SCALAR_STYLE) {
            // Merges are held back until the mapping's own keys are all known, so those win even
            // when they are written after "<<". A quoted "<<" is an ordinary key.
            merged.push_back(std::move(value));
            continue;
          }
          out.members.push_back({std::move(name), placeOf(key->start_mark), std::move(value)});
        }
        // Merged keys fill in what the mapping leaves out, written where they were written.
        for (Located& merge : merged) {
          std::vector<Located*> sources;
          if (merge.kind == Kind::kArray) {
            // A merge may name several mappings, and the earlier one wins. With a = {port: 1} and
            // b = {port: 2, user: x}, merging [a, b] gives port 1 and user x. Any other value has
            // no members and adds nothing.
            for (Located& item : merge.items) sources.push_back(&item);
          } else {
            sources.push_back(&merge);
          }
          for (Located* source : sources) {
            for (Located::Member& m : source->members) {
              bool present = false;
              for (const Located::Member& have : out.members) present = present || have.key == m.key;
              // Moving is fine because the merged copy is dropped afterwards.
              if (!present) out.members.push_back(std::move(m));
            }
          }
        }
        return out;
      }
      default:
        return out;
    }
  }
};

std::variant<Located, SyntaxFault> locateYaml(std::string_view text) {
  YamlParser p;
  if (!yaml_parser_initialize(&p.parser)) return SyntaxFault{Format::kYaml, {}, "out of memory"};
  p.initialized = true;
  // libyaml reads from this memory without copying it, so text has to live as long as the parser.
  yaml_parser_set_input_string(&p.parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  YamlDocument d;
  // Loads the first document of the stream; later ones are not looked at.
  if (!yaml_parser_load(&p.parser, &d.doc)) {
    return SyntaxFault{Format::kYaml, placeOf(p.parser.problem_mark), p.parser.problem ? p.parser.problem : "cannot parse"};
  }
  d.loaded = true;
  YamlLocator locator{&d.doc};
  Located root = locator.build(yaml_document_get_root_node(&d.doc), 0);
  // The limits belong to the tree as a whole, so this fault carries no position.
  if (locator.tooMuch) return SyntaxFault{Format::kYaml, {}, "too deep or too many aliases"};
  // YAML keeps shared blocks under top-level keys starting with ".".
  std::erase_if(root.members, [](const Located::Member& m) { return m.key.starts_with('.'); });
  return root;
}

// JSON as Go reads it (the first value), counting lines and columns.
class JsonLocator {
 public:
  explicit JsonLocator(std::string_view text) : text_(text) {}

  // Reads one value and ignores what follows it. A fault discards the partly built tree.
  std::variant<Located, SyntaxFault> read() {
    Located root = value(0);
    if (fault_) return *fault_;
    return root;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  std::size_t lineStart_ = 0;
  std::optional<SyntaxFault> fault_;

  // The column counts bytes from 1: at offset 5 in a line starting at offset 3, it is 3.
  Place here() const { return {line_, static_cast<int>(pos_ - lineStart_) + 1}; }

  void fail(std::string description) {
    // Only the first fault is kept, as the callers further up may report one of their own while
    // they unwind. The place is taken from pos_ at the moment of the call.
    if (!fault_) fault_ = SyntaxFault{Format::kJson, here(), std::move(description)};
  }

  void skipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      // Lines are counted only here. That is enough, because a raw line break inside a string ends
      // the reading with a fault.
      if (c == '\n') {
        ++pos_;
        ++line_;
        lineStart_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        return;
      }
    }
  }

  // Moves on only when the whole word is there, so a failed try costs nothing and the next word
  // can be tested.
  bool take(std::string_view word) {
    if (!text_.substr(pos_).starts_with(word)) return false;
    pos_ += word.size();
    return true;
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. Running out of text or
  // meeting a raw control character ends in the fault at the bottom.
  std::string string() {
    std::string out;
    ++pos_;  // the opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c == '\n' || static_cast<unsigned char>(c) < 0x20) break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u': {
          if (pos_ + 4 > text_.size()) return fail("bad escape"), out;
          const std::string hex(text_.substr(pos_, 4));
          char* end = nullptr;
          const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4) return fail("bad escape"), out;
          pos_ += 4;
          util::unicode::AppendUTF8(out, static_cast<char32_t>(code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code));
          break;
        }
        default: out += e;
      }
    }
    fail("unterminated string");
    return out;
  }

  Located value(int depth) {
    Located out;
    skipSpace();
    // Taken after the blanks, so that the place points at the value's first character.
    out.place = here();
    // Objects and arrays recurse through this method, so the limit keeps deep nesting from
    // exhausting the stack.
    if (depth > kMaxDepth) return fail("too deep"), out;
    if (pos_ >= text_.size()) return fail("unexpected end of input"), out;
    const char c = text_[pos_];
    if (c == '{') return object(depth, out);
    if (c == '[') return array(depth, out);
    if (c == '"') {
      out.kind = Kind::kString;
      out.string = string();
      return out;
    }
    if (take("true") || take("false")) return out.kind = Kind::kBool, out;
    if (take("null")) return out;
    // Anything else is tried as a number, which reports a character that cannot begin one.
    return number(out);
  }

  Located& number(Located& out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) ++pos_;
    const std::string digits(text_.substr(start, pos_ - start));
    if (digits.empty()) return fail("unexpected character"), out;
    char* end = nullptr;
    const long long integer = std::strtoll(digits.c_str(), &end, 10);
    // strtoll stops at a point or an exponent: "7000" is used up and becomes an integer, while
    // "7000.0" and "7e3" leave a rest and become floats.
    if (end == digits.c_str() + digits.size()) {
      out.kind = Kind::kInteger;
      out.integer = integer;
      return out;
    }
    out.kind = Kind::kFloat;  // encoding/json puts no fraction into an int
    return out;
  }

  Located& object(int depth, Located& out) {
    out.kind = Kind::kObject;
    ++pos_;
    skipSpace();
    if (take("}")) return out;
    // value() returns even after a fault, so the loop has to test for one or it would go on behind
    // it.
    while (!fault_) {
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a key"), out;
      // Noted before string() moves past the key.
      const Place keyPlace = here();
      std::string key = string();
      skipSpace();
      if (!take(":")) return fail("expected ':'"), out;
      Located v = value(depth + 1);
      // A repeated key is kept as a member of its own with its own place.
      out.members.push_back({std::move(key), keyPlace, std::move(v)});
      skipSpace();
      if (take("}")) return out;
      // A comma has to be followed by another key, so {"a":1,} fails with "expected a key" at the
      // closing brace.
      if (!take(",")) return fail("expected ',' or '}'"), out;
    }
    return out;
  }

  Located& array(int depth, Located& out) {
    out.kind = Kind::kArray;
    ++pos_;
    skipSpace();
    if (take("]")) return out;
    while (!fault_) {
      // After a trailing comma value() meets the "]" and reports an unexpected character there.
      out.items.push_back(value(depth + 1));
      skipSpace();
      if (take("]")) return out;
      if (!take(",")) return fail("expected ',' or ']'"), out;
    }
    return out;
  }
};

// Whether a line reads as TOML's own: a [table] or a key = value.
bool looksLikeToml(std::string_view text) {
  // Chooses which parser's fault to show once TOML has failed. "port = 7000" counts as TOML; "url:
  // a=b" does not, since its colon comes first. One matching line is enough.
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = util::unicode::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') return true;
    const std::size_t equals = line.find('=');
    const std::size_t colon = line.find(':');
    if (equals != std::string_view::npos && (colon == std::string_view::npos || equals < colon)) return true;
  }
  return false;
}

}  // namespace

std::variant<LocatedDocument, SyntaxFault> locateDocument(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  // The temporary Lines lives until the whole expression ends, which covers the recursion that
  // uses it.
  if (parsed) return LocatedDocument{Format::kToml, fromToml(parsed.table(), Lines(text))};
  // Kept for later, as the text may still turn out to be JSON or YAML. The description is copied
  // into a string because toml++ gives only a view of it.
  const SyntaxFault tomlFault{Format::kToml, placeOf(parsed.error().source().begin), std::string(parsed.error().description())};
  const std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
  // Text starting with "{" is settled as JSON, fault included. YAML could read much of it too, but
  // its fault would point away from the JSON mistake.
  if (first != std::string_view::npos && text[first] == '{') {
    auto json = JsonLocator(text).read();
    if (auto* fault = std::get_if<SyntaxFault>(&json)) return *fault;
    return LocatedDocument{Format::kJson, std::move(std::get<Located>(json))};
  }
  auto yaml = locateYaml(text);
  // Only a mapping is accepted at once. Broken TOML such as a few "key = value" lines can still
  // parse as one plain YAML scalar, and accepting that would hide the TOML fault.
  if (auto* root = std::get_if<Located>(&yaml); root && root->kind == Kind::kObject) {
    return LocatedDocument{Format::kYaml, std::move(*root)};
  }
  if (looksLikeToml(text)) return tomlFault;
  if (auto* fault = std::get_if<SyntaxFault>(&yaml)) return *fault;
  // What is left is YAML that parsed but has no mapping at its top, such as a list; it is
  // returned, so the caller has to check the root's kind.
  return LocatedDocument{Format::kYaml, std::move(std::get<Located>(yaml))};
}

}  // namespace relaydeck::frpc::reading
