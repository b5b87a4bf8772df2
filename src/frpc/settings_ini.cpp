// Legacy INI, as frp's INI library reads it: sections, keys, [range:NAME]
// sections, and the settings frpc takes from them.

#include "frpc/settings_reading.h"

#include <algorithm>
#include <charconv>
#include <climits>

#include "util/unicode.h"

namespace relaydeck::frpc::reading {

namespace {

// The length test keeps a single quote character from counting as both the opening and the closing
// one.
bool hasSurroundingQuote(std::string_view s, char q) { return s.size() >= 2 && s.front() == q && s.back() == q; }

// frp's number ranges: "6000-6006,6007".
util::Result<std::vector<long long>> parseRangeNumbers(std::string_view s) {
  // "6000-6002,6007" gives 6000, 6001, 6002, 6007. Empty text has one empty part, which is no
  // number, so a missing port list is an error and not an empty result.
  std::vector<long long> out;
  std::size_t pos = 0;
  // The bound includes s.size() so that the empty part after a trailing comma is seen and refused.
  while (pos <= s.size()) {
    std::size_t comma = s.find(',', pos);
    if (comma == std::string_view::npos) comma = s.size();
    std::string_view part = util::unicode::TrimSpace(s.substr(pos, comma - pos));
    pos = comma + 1;
    const std::size_t dash = part.find('-');
    auto number = [](std::string_view t) -> std::optional<long long> {
      long long v = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // from_chars stops at the first character it cannot use, so the end is compared to refuse
      // text such as "60x".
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
      // The order of the tests matters: lo holds no dash and so is not negative, and once lo <= hi
      // is known the subtraction cannot overflow. The limit allows at most 65536 numbers for one
      // part, which bounds the memory a mistyped range can take.
      if (!lo || !hi || *lo > *hi || *hi - *lo > 65535) return util::Fail("端口范围无效：" + shown(s));
      for (long long v = *lo; v <= *hi; ++v) out.push_back(v);
    }
    if (comma == s.size()) break;
  }
  return out;
}

// frp's INI library: a list is split at commas.
std::vector<std::string> iniList(const std::optional<std::string>& value) {
  std::vector<std::string> out;
  // Without this, an empty value would give a list with one empty name, and a start list that is
  // not empty hides each proxy it does not name.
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
  // Missing and unreadable values both become 0, which the callers treat as not set: a server_port
  // of "abc" leaves the default 7000.
  if (!value) return 0;
  return parseGoInt(*value, false).value_or(0);
}

std::optional<bool> iniBool(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  if (oneOf(*value, {"1", "t", "T", "true", "TRUE", "True", "YES", "yes", "Yes", "y", "ON", "on", "On"})) return true;
  if (oneOf(*value, {"0", "f", "F", "false", "FALSE", "False", "NO", "no", "No", "n", "OFF", "off", "Off"})) return false;
  // An unknown word counts as no answer, so the caller's default holds. The match is exact, and
  // "tRUE" is unknown.
  return std::nullopt;
}

}  // namespace

// booleanKeys: a line without "=" or ":" is a key set to "true" (as frp
// parses); otherwise it makes the text something other than INI.
util::Result<Ini> parseIni(std::string_view text, bool booleanKeys) {
  Ini ini;
  // Keys written before the first header land in DEFAULT. Its line is 0, which marks a section
  // that no header has introduced yet.
  ini.sections.push_back({"DEFAULT", {}, 0, {}});
  std::string current = "DEFAULT";
  // A byte order mark would otherwise become part of the first header or key, and "[common]" would
  // not be recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::size_t pos = 0;
  int lineNumber = 0;
  while (pos <= text.size()) {
    ++lineNumber;
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = util::unicode::TrimSpace(text.substr(pos, end - pos));
    pos = end + 1;
    // Comments are recognised only at the start of a line; in "a = b # c" the value is "b # c".
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      // The last bracket closes the name, so a name may contain "]" itself, and text after that
      // bracket is ignored.
      const std::size_t close = line.rfind(']');
      if (close == std::string_view::npos) return util::Fail("INI：节没有结束：" + shown(line));
      current = std::string(line.substr(1, close - 1));
      // When a section is opened again, it keeps the line of its first header.
      if (IniSection& section = ini.get(current); section.line == 0) section.line = lineNumber;
      continue;
    }
    // Whichever delimiter comes first splits the line, so "a = b:c" has the key "a" and the value
    // "b:c".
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
          // The closing mark has to lie past the opening one; otherwise the search from the end
          // has only found the opening again. Text after the closing mark is dropped.
          if (last >= quote.size()) {
            v = v.substr(quote.size(), last - quote.size());
            break;
          }
        }
      }
      if (hasSurroundingQuote(v, '\'') || hasSurroundingQuote(v, '"')) v = v.substr(1, v.size() - 2);
      value = std::string(v);
    }
    // The section is looked up by name for each key, so no reference to it is held while further
    // headers add sections.
    IniSection& section = ini.get(current);
    auto it = std::find_if(section.keys.begin(), section.keys.end(), [&](const auto& kv) { return kv.first == key; });
    // A repeated key takes the later value and line but keeps its first position. keys and
    // keyLines run in parallel, so both are changed together.
    if (it != section.keys.end()) {
      it->second = std::move(value);
      section.keyLines[static_cast<std::size_t>(it - section.keys.begin())] = lineNumber;
    } else {
      section.keys.emplace_back(std::move(key), std::move(value));
      section.keyLines.push_back(lineNumber);
    }
    if (end == text.size()) break;
  }
  return ini;
}

bool isLegacyIni(std::string_view text) {
  // The strict mode matters here: JSON's opening "{" has no delimiter and fails at once. TOML that
  // happens to parse as INI is turned away by having no [common] section.
  auto ini = parseIni(text, false);
  return ini && ini->find("common") != nullptr;
}

util::Result<Settings> readLegacy(std::string_view rendered, const ReadContext& context, std::vector<std::string>& envNames) {
  auto parsed = parseIni(rendered, true);
  if (!parsed) return util::Fail(parsed.error());
  const Ini& ini = *parsed;
  // The format was chosen from the text before rendering, and templates can change sections, so
  // [common] is looked for again.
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
  // The list comes from the main file's [common] alone, and the general settings have been taken
  // from it already. A [common] in an included file therefore does not change them.
  auto included = readIncludes(context, iniList(common("includes")), envNames);
  if (!included) return util::Fail(included.error());
  // The line breaks keep a file's last line from running into the next file's first header.
  for (const IncludedText& part : *included) all += "\n" + part.text + "\n";
  auto withIncludes = parseIni(all, true);
  if (!withIncludes) return util::Fail(withIncludes.error());
  Ini& full = *withIncludes;

  // [range:NAME] sections become NAME_0, NAME_1, … one for each port pair.
  const std::size_t named = full.sections.size();
  for (std::size_t i = 0; i < named; ++i) {
    if (!full.sections[i].name.starts_with("range:")) continue;
    // This is a copy, since adding sections below could move the list and leave a reference
    // dangling.
    const IniSection range = full.sections[i];
    auto local = parseRangeNumbers(full.key(range.name, "local_port").value_or(""));
    auto remote = parseRangeNumbers(full.key(range.name, "remote_port").value_or(""));
    if (!local || !remote || local->size() != remote->size() || local->empty())
      return util::Fail("代理 " + shown(range.name) + " 的端口范围无效");
    // 6 is the length of "range:".
    const std::string prefix(util::unicode::TrimSpace(std::string_view(range.name).substr(6)));
    for (std::size_t k = 0; k < local->size(); ++k) {
      // [range:web] with local_port 6000-6001 and remote_port 7000-7001 gives web_0 with 6000 and
      // 7000, and web_1 with 6001 and 7001. A section already called web_0 has its keys replaced.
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
    // Filtering comes before the checks, so a section that start leaves out cannot make the
    // reading fail.
    if (!start.empty() && std::find(start.begin(), start.end(), name) == start.end()) continue;
    const std::string role = full.key(name, "role").value_or("");
    if (role == "visitor") {
      const std::string type = full.key(name, "type").value_or("");
      // A visitor is checked but not listed among the proxies. It has no default type, so leaving
      // the type out is an error.
      if (type != "stcp" && type != "sudp" && type != "xtcp") return util::Fail("访问者 " + shown(name) + " 的类型无效：" + shown(type));
      continue;
    }
    if (!role.empty() && role != "server") return util::Fail("代理 " + shown(name) + " 的 role 无效");
    ProxySettings p;
    p.name = name;
    p.type = full.key(name, "type").value_or("");
    // Here a missing type means tcp, whereas the current format refuses it.
    if (p.type.empty()) p.type = "tcp";
    if (!knownProxyType(p.type)) return util::Fail("代理 " + shown(name) + " 的类型无效：" + shown(p.type));
    if (auto ip = full.key(name, "local_ip"); ip && !ip->empty()) p.localIP = *ip;
    p.localPort = port(iniInt(full.key(name, "local_port")));
    if (p.type == "tcp" || p.type == "udp") p.remotePort = port(iniInt(full.key(name, "remote_port")));
    s.proxies.push_back(std::move(p));
  }
  // start is passed empty because the loop above has applied it; the user prefix and the proxy
  // address are still to be set.
  finish(s, user, {}, proxyURL, context);
  return s;
}

}  // namespace relaydeck::frpc::reading
