/*
 * Turns the text of an XML property list into a tree of PlistValue, then picks a Job out of that
 * tree. Reader goes through the text once with a single cursor, pos_, which its parsing methods
 * share: a method expects the cursor at a known place and, on success, leaves it just past what it
 * consumed. Nested containers are handled by recursion between readValue, readDict and readArray.
 * The first failure ends the reading and is passed up as a text; errors from Reader carry a line
 * number, those from the Job stage do not.
 */
#include "plist.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace launchctl {

// Searching from the back makes the last of several equal keys win: for a=1 followed by a=2 it
// returns the 2. The pointer leads into entries, so it must not be used after entries is changed
// or destroyed.
const PlistValue* PlistValue::Find(std::string_view key) const {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// One tag as readTag saw it, without its attributes. closing and empty are not both set, because
// readTag does not look for a trailing slash in a closing tag.
struct Tag {
  std::string name;
  bool closing = false;  // </name>
  bool empty = false;    // <name/>
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Each trailing byte takes six bits of the code point and the lead byte takes the rest, plus the
// length marker. For 0xE9, the shift by 6 leaves 3, giving 0xC3, and the low six bits are 0x29,
// giving 0xA9. There is no range check here: readEntity has already refused zero, surrogates and
// values above 0x10FFFF.
void appendUtf8(std::string& out, unsigned long code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Exactly one value must stand between the plist tags. With nothing between them, the closing
  // tag arrives where a value should start and readValue refuses it.
  Result<PlistValue> Document() {
    // A UTF-8 byte order mark is not white space to isSpace, so without this step readTag would
    // find no '<' and fail.
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    if (auto skipped = skipProlog(); !skipped) return Fail(skipped.error());
    auto root = readTag();
    if (!root) return Fail(root.error());
    if (root->name != "plist" || root->closing || root->empty) return fail("expected <plist>");
    if (auto skipped = skipMisc(); !skipped) return Fail(skipped.error());
    auto first = readTag();
    if (!first) return Fail(first.error());
    auto value = readValue(*first);
    if (!value) return value;
    if (auto skipped = skipMisc(); !skipped) return Fail(skipped.error());
    auto end = readTag();
    if (!end) return Fail(end.error());
    if (end->name != "plist" || !end->closing) return fail("expected </plist>");
    if (auto skipped = skipMisc(); !skipped) return Fail(skipped.error());
    // Trailing white space and comments are already consumed, so a cursor short of the end means
    // that something else follows.
    if (pos_ != text_.size()) return fail("content after </plist>");
    return value;
  }

 private:
  std::unexpected<std::string> fail(std::string what) const {
    // Counts the newlines before the cursor, so the number tells where reading stopped, which may
    // be later than the start of the faulty element.
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<long>(pos_), '\n');
    return Fail("line " + std::to_string(line) + ": " + what);
  }

  // At the very end of the text substr gives an empty view and the test is false. Past the end it
  // would throw, so the cursor must never exceed text_.size().
  bool at(std::string_view s) const { return text_.substr(pos_).starts_with(s); }

  // On failure the cursor stays where it was, so the error names the line where the unterminated
  // part begins.
  Status skipPast(std::string_view terminator, std::string_view what) {
    auto found = text_.find(terminator, pos_);
    if (found == std::string_view::npos) return fail("unterminated " + std::string(what));
    pos_ = found + terminator.size();
    return {};
  }

  // White space, comments and processing instructions.
  Status skipMisc() {
    for (;;) {
      while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
      if (at("<!--")) {
        if (auto s = skipPast("-->", "comment"); !s) return s;
      } else if (at("<?")) {
        if (auto s = skipPast("?>", "processing instruction"); !s) return s;
      } else {
        return {};
      }
    }
  }

  // The XML declaration, comments and the DOCTYPE (an internal subset included).
  Status skipProlog() {
    // Loops because comments may stand on both sides of the DOCTYPE, and ends at the first thing
    // that is neither.
    for (;;) {
      if (auto s = skipMisc(); !s) return s;
      if (!at("<!DOCTYPE")) return {};
      // Declarations in the internal subset have a '>' of their own, so only one outside the
      // square brackets ends the DOCTYPE. In <!DOCTYPE plist [<!ELEMENT a ANY>]> the first '>' is
      // met at depth 1 and passed over, the second at depth 0.
      int depth = 0;
      for (;; ++pos_) {
        if (pos_ >= text_.size()) return fail("unterminated DOCTYPE");
        const char c = text_[pos_];
        if (c == '[') ++depth;
        if (c == ']') --depth;
        if (c == '>' && depth <= 0) break;
      }
      ++pos_;
    }
  }

  // Expects the cursor on '<' and leaves it after the closing '>'. It skips nothing in front, so
  // callers run skipMisc first wherever white space or comments may precede a tag.
  Result<Tag> readTag() {
    if (!at("<")) return pos_ >= text_.size() ? fail("unexpected end of file") : fail("expected an element");
    ++pos_;
    Tag tag;
    if (at("/")) {
      tag.closing = true;
      ++pos_;
    }
    const auto start = pos_;
    while (pos_ < text_.size() && !isSpace(text_[pos_]) && text_[pos_] != '/' && text_[pos_] != '>') ++pos_;
    tag.name = std::string(text_.substr(start, pos_ - start));
    if (tag.name.empty()) return fail("expected an element name");
    // Attributes are read past and ignored; a quoted value may hold '>'.
    char quote = 0;
    for (;; ++pos_) {
      if (pos_ >= text_.size()) return fail("unterminated <" + tag.name + ">");
      const char c = text_[pos_];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>' && !tag.closing) {
        tag.empty = true;
        pos_ += 2;
        return tag;
      } else if (c == '>') {
        ++pos_;
        return tag;
      }
    }
  }

  // Character data up to </name>, entities and CDATA decoded.
  Result<std::string> readText(const std::string& name) {
    // Comments are dropped and the text around them is joined, so a<!-- x -->b gives "ab". White
    // space is kept as written; readInteger trims for itself.
    std::string out;
    for (;;) {
      if (pos_ >= text_.size()) return fail("unterminated <" + name + ">");
      const char c = text_[pos_];
      // CDATA and comments also begin with '<', so they must be tested before the branch that
      // reads a tag.
      if (at("<![CDATA[")) {
        // 9 is the length of the CDATA opener. The content is copied raw, so '&' and '<' in it
        // stand for themselves.
        pos_ += 9;
        auto end = text_.find("]]>", pos_);
        if (end == std::string_view::npos) return fail("unterminated CDATA section");
        out.append(text_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (at("<!--")) {
        if (auto s = skipPast("-->", "comment"); !s) return Fail(s.error());
      } else if (c == '<') {
        auto tag = readTag();
        if (!tag) return Fail(tag.error());
        // Only text may stand here, so a nested element fails just as a wrong closing tag does.
        // The right closing tag is consumed, and the caller goes on behind it.
        if (!tag->closing || tag->name != name) {
          return fail("expected </" + name + ">, found <" + (tag->closing ? "/" : "") + tag->name + ">");
        }
        return out;
      } else if (c == '&') {
        if (auto decoded = readEntity(out); !decoded) return Fail(decoded.error());
      } else {
        out += c;
        ++pos_;
      }
    }
  }

  Status readEntity(std::string& out) {
    const auto end = text_.find(';', pos_);
    // The limit keeps a stray '&' from running on to some distant ';'. Counted from the '&', a
    // distance of 12 leaves 11 characters for the name, and the largest code point, #x10FFFF,
    // needs 8.
    if (end == std::string_view::npos || end - pos_ > 12) return fail("bare '&'");
    const std::string_view name = text_.substr(pos_ + 1, end - pos_ - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& [entity, c] : kNamed) {
      if (name == entity) {
        out += c;
        pos_ = end + 1;
        return {};
      }
    }
    if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string digits(name.substr(hex ? 2 : 1));
      char* stop = nullptr;
      errno = 0;
      const unsigned long code = std::strtoul(digits.c_str(), &stop, hex ? 16 : 10);
      // strtoul would accept leading white space or a sign, so the first character must be a digit
      // itself. isxdigit also lets the 'a' of &#a1; through, but base 10 stops right there and
      // *stop is then not the terminator. errno catches overflow.
      const bool valid = !digits.empty() && std::isxdigit(static_cast<unsigned char>(digits[0])) &&
                         *stop == '\0' && errno == 0 && code > 0 && code <= 0x10FFFF &&
                         !(code >= 0xD800 && code <= 0xDFFF);
      if (valid) {
        appendUtf8(out, code);
        pos_ = end + 1;
        return {};
      }
    }
    return fail("unknown entity &" + std::string(name) + ";");
  }

  // Takes the opening tag the caller has read and consumes the rest of the element, closing tag
  // included. An empty element has no closing tag to look for, so <dict/>, <array/> and <string/>
  // keep the empty defaults without further reading.
  Result<PlistValue> readValue(const Tag& tag) {
    if (tag.closing) return fail("unexpected </" + tag.name + ">");
    PlistValue value;
    if (tag.name == "dict") {
      value.kind = PlistValue::Kind::Dict;
      if (!tag.empty) {
        if (auto filled = readDict(value); !filled) return Fail(filled.error());
      }
    } else if (tag.name == "array") {
      value.kind = PlistValue::Kind::Array;
      if (!tag.empty) {
        if (auto filled = readArray(value); !filled) return Fail(filled.error());
      }
    } else if (tag.name == "string") {
      value.kind = PlistValue::Kind::String;
      if (!tag.empty) {
        auto text = readText("string");
        if (!text) return Fail(text.error());
        value.string = std::move(*text);
      }
    } else if (tag.name == "integer") {
      value.kind = PlistValue::Kind::Integer;
      // There is no sensible default for a missing number, so <integer/> is an error where
      // <string/> is not.
      auto number = tag.empty ? fail("empty <integer>") : readInteger();
      if (!number) return Fail(number.error());
      value.integer = *number;
    } else if (tag.name == "true" || tag.name == "false") {
      value.kind = PlistValue::Kind::Boolean;
      value.boolean = tag.name == "true";
      if (!tag.empty) {
        // readText also consumes the closing tag, which makes <true></true> equal to <true/>. Even
        // a single space between the tags is refused.
        auto text = readText(tag.name);
        if (!text) return Fail(text.error());
        if (!text->empty()) return fail("<" + tag.name + "> must be empty");
      }
    } else {
      return fail("unsupported element <" + tag.name + ">");
    }
    return value;
  }

  Result<long long> readInteger() {
    auto text = readText("integer");
    if (!text) return Fail(text.error());
    auto first = text->find_first_not_of(" \t\r\n");
    auto last = text->find_last_not_of(" \t\r\n");
    // Blank text gives npos and becomes an empty string, which is refused below. last is
    // inclusive, hence the + 1: " 42\n" has first 1 and last 2, so two characters are taken.
    const std::string digits = first == std::string::npos ? "" : text->substr(first, last - first + 1);
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be taken for one of its own.
    errno = 0;
    const long long number = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || *end != '\0' || errno != 0) return fail("invalid <integer> " + digits);
    return number;
  }

  // Starts behind <dict> and returns behind </dict>. Keys and values must alternate; duplicate
  // keys are all stored, leaving the choice to Find.
  Status readDict(PlistValue& dict) {
    for (;;) {
      if (auto s = skipMisc(); !s) return s;
      auto tag = readTag();
      if (!tag) return Fail(tag.error());
      if (tag->closing && tag->name == "dict") return {};
      if (tag->name != "key" || tag->closing) return fail("expected <key> in <dict>, found <" + tag->name + ">");
      std::string key;
      if (!tag->empty) {
        auto text = readText("key");
        if (!text) return Fail(text.error());
        key = std::move(*text);
      }
      if (auto s = skipMisc(); !s) return s;
      auto valueTag = readTag();
      if (!valueTag) return Fail(valueTag.error());
      // readValue would refuse a closing tag too, but testing here lets the message name the key.
      if (valueTag->closing) return fail("no value for key " + key);
      auto value = readValue(*valueTag);
      if (!value) return Fail(value.error());
      dict.entries.emplace_back(std::move(key), std::move(*value));
    }
  }

  // A closing tag other than </array> is passed on to readValue, which refuses it, so the loop
  // needs no test for it.
  Status readArray(PlistValue& array) {
    for (;;) {
      if (auto s = skipMisc(); !s) return s;
      auto tag = readTag();
      if (!tag) return Fail(tag.error());
      if (tag->closing && tag->name == "array") return {};
      auto value = readValue(*tag);
      if (!value) return Fail(value.error());
      array.items.push_back(std::move(*value));
    }
  }

  // Only a view: the text must outlive the Reader. The values it builds hold copies and do not
  // depend on it.
  std::string_view text_;
  std::size_t pos_ = 0;
};

const char* kindName(PlistValue::Kind kind) {
  switch (kind) {
    case PlistValue::Kind::Dict: return "a dictionary";
    case PlistValue::Kind::Array: return "an array";
    case PlistValue::Kind::String: return "a string";
    case PlistValue::Kind::Integer: return "an integer";
    case PlistValue::Kind::Boolean: return "a boolean";
  }
  return "a value";
}

// The value under key, checked to be of kind; absent keys give nullptr.
Result<const PlistValue*> typed(const PlistValue& dict, std::string_view key, PlistValue::Kind kind) {
  const PlistValue* value = dict.Find(key);
  // A key of the wrong kind is an error, not an absent key: a string under RunAtLoad gives
  // "RunAtLoad must be a boolean". Callers must therefore test the Result first and the pointer
  // second.
  if (value != nullptr && value->kind != kind) return Fail(std::string(key) + " must be " + kindName(kind));
  return value;
}

}  // namespace

Result<PlistValue> ParsePlist(std::string_view text) { return Reader(text).Document(); }

// Copies the keys it knows and ignores the others. An absent optional key leaves its field at the
// default. The Job holds copies, so root may be destroyed afterwards.
Result<Job> JobFromPlist(const PlistValue& root) {
  using Kind = PlistValue::Kind;
  if (root.kind != Kind::Dict) return Fail("the top level must be a dictionary");
  Job job;

  auto label = typed(root, "Label", Kind::String);
  if (!label) return Fail(label.error());
  if (*label == nullptr || (*label)->string.empty()) return Fail("no Label");
  job.label = (*label)->string;
  // The label names the job's state directory.
  if (job.label == "." || job.label == ".." || job.label.find('/') != std::string::npos) {
    return Fail("invalid Label " + job.label);
  }

  auto arguments = typed(root, "ProgramArguments", Kind::Array);
  if (!arguments) return Fail(arguments.error());
  if (*arguments != nullptr) {
    for (const auto& item : (*arguments)->items) {
      if (item.kind != Kind::String) return Fail("ProgramArguments must hold strings");
      job.arguments.push_back(item.string);
    }
  }
  auto program = typed(root, "Program", Kind::String);
  if (!program) return Fail(program.error());
  if (*program != nullptr) {
    job.program = (*program)->string;
    // With Program alone, its path also serves as the first argument. Together with the check
    // below, this means that a returned Job has at least one argument.
    if (job.arguments.empty()) job.arguments.push_back(job.program);
  } else if (!job.arguments.empty()) {
    job.program = job.arguments.front();
  }
  // Also catches an empty string: an empty Program is refused even when ProgramArguments is
  // filled, because Program takes precedence.
  if (job.program.empty()) return Fail("no Program or ProgramArguments");

  // Pairs each key with the address of its field, so one body serves both. Only booleans are
  // taken; a dictionary under KeepAlive is an error.
  for (auto [key, field] : {std::pair{"RunAtLoad", &job.runAtLoad}, std::pair{"KeepAlive", &job.keepAlive}}) {
    auto flag = typed(root, key, Kind::Boolean);
    if (!flag) return Fail(flag.error());
    if (*flag != nullptr) *field = (*flag)->boolean;
  }
  for (auto [key, field] : {std::pair{"StandardOutPath", &job.standardOutPath},
                            std::pair{"StandardErrorPath", &job.standardErrorPath}}) {
    auto path = typed(root, key, Kind::String);
    if (!path) return Fail(path.error());
    if (*path != nullptr) *field = (*path)->string;
  }
  auto throttle = typed(root, "ThrottleInterval", Kind::Integer);
  if (!throttle) return Fail(throttle.error());
  if (*throttle != nullptr) {
    // Zero is accepted and stays distinct from an absent key, because the field is optional.
    if ((*throttle)->integer < 0) return Fail("ThrottleInterval must not be negative");
    job.throttleIntervalSeconds = (*throttle)->integer;
  }
  auto directory = typed(root, "WorkingDirectory", Kind::String);
  if (!directory) return Fail(directory.error());
  if (*directory != nullptr) job.workingDirectory = (*directory)->string;
  auto variables = typed(root, "EnvironmentVariables", Kind::Dict);
  if (!variables) return Fail(variables.error());
  if (*variables != nullptr) {
    // Walks the entries directly instead of using Find, so a name given twice appears twice in the
    // Job, in file order.
    for (const auto& [name, value] : (*variables)->entries) {
      if (value.kind != Kind::String) return Fail("EnvironmentVariables must hold strings");
      job.environmentVariables.emplace_back(name, value.string);
    }
  }
  return job;
}

Result<Job> ReadJob(std::string_view text) {
  auto root = ParsePlist(text);
  if (!root) return Fail(root.error());
  return JobFromPlist(*root);
}

}  // namespace launchctl
