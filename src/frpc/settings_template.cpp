// Go's text/template, as far as frpc's configurations use it: {{ .Envs.NAME }}.

#include "frpc/settings_reading.h"

#include <algorithm>

#include "util/unicode.h"

namespace relaydeck::frpc::reading {

namespace {

constexpr std::string_view kNoValue = "<no value>";  // text/template's rendering of a missing map key

bool isTemplateSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decides which names render will look up: ASCII letters, digits and underscores, not starting
// with a digit. Dots, spaces and pipes fail here, so .Envs.A.B or .Envs.A | x ends in an error.
bool isIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

// Renders the text as Go's text/template does for the one construct relaydeck
// follows, {{ .Envs.NAME }} (with trim markers and comments); any other
// action is an error, never a guess.
util::Result<std::string> render(std::string_view text, const ReadContext& context, std::vector<std::string>& names) {
  // Plain text is copied up to each action, then the action's result is added and pos moves past
  // it. With X set to 1, "a {{- .Envs.X -}} b" becomes "a1b".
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
      // At most a trim marker is left here, so the trimRight test below serves comments too.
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
      // names belongs to the caller and may already hold entries; a variable used twice is listed
      // once, where it was first met.
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      const std::optional<std::string> value = context.getenv ? context.getenv(name) : std::nullopt;
      // A variable set to nothing renders as empty text; kNoValue is for a name without a value,
      // or for a context without a lookup.
      out += value ? *value : std::string(kNoValue);
    }
    pos = close + 2;
    // When only space is left the search gives npos, which min brings back to the text's end so
    // that the next substr stays in range.
    if (trimRight) pos = std::min(text.find_first_not_of(" \t\r\n", pos), text.size());
  }
}

}  // namespace relaydeck::frpc::reading
