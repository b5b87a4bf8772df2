// The explainer: a walk over the located tree (or legacy INI's lines)
// against frpc's keys (explain_keys.h) that words each fault and hazard with
// its line, and TOML's faults in Chinese.

#include "frpc/explain.h"

#include <algorithm>

#include "frpc/explain_keys.h"
#include "frpc/settings_reading.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

using reading::foldEqual;
using reading::Format;
using reading::Located;
using reading::Place;
using reading::shown;
using Kind = Located::Kind;
using namespace explaining;

// Fills the blank after 应为 in value()'s message. kAny has no wording because fits() accepts
// whatever is written there, so no message asks for it.
std::string_view wanted(Want want) {
  switch (want) {
    case Want::kString: return "字符串（加引号）";
    case Want::kInteger: return "整数（不加引号）";
    case Want::kBool: return "true 或 false（不加引号）";
    case Want::kStrings: return "字符串的列表";
    case Want::kObject: return "一组设置";
    case Want::kList: return "列表";
    case Want::kAny: return "";
  }
  return "";
}

std::string_view kindName(const Located& v) {
  switch (v.kind) {
    case Kind::kBool: return "布尔值";
    case Kind::kInteger: return "整数";
    case Kind::kFloat: return "小数";
    case Kind::kString: return "字符串";
    case Kind::kArray: return "列表";
    case Kind::kObject: return "一组设置";
    default: return "其他值";
  }
}

// A float without a fraction passes as an integer in TOML and YAML but not in JSON. Callers read
// v.integer once this holds, so test it before using the number.
bool integral(const Located& v, Format format) {
  return v.kind == Kind::kInteger || (v.kind == Kind::kFloat && v.integral && format != Format::kJson);
}

// Null fits any kind, since encoding/json leaves a field unset when it meets null. A null inside a
// list of strings passes for the same reason.
bool fits(const Located& v, Want want, Format format) {
  if (v.kind == Kind::kNull || want == Want::kAny) return true;
  switch (want) {
    case Want::kString: return v.kind == Kind::kString;
    case Want::kInteger: return integral(v, format);
    case Want::kBool: return v.kind == Kind::kBool;
    case Want::kStrings:
      return v.kind == Kind::kArray &&
             std::all_of(v.items.begin(), v.items.end(), [](const Located& i) { return i.kind == Kind::kString || i.kind == Kind::kNull; });
    case Want::kObject: return v.kind == Kind::kObject;
    case Want::kList: return v.kind == Kind::kArray;
    case Want::kAny: return true;
  }
  return true;
}

// ---- findings ----

struct Finding {
  int line = 0;
  int column = 0;     // said only for a fault of the syntax
  int otherLine = 0;  // the first of two lines that clash
  std::string text;
};

std::string worded(const Finding& f) {
  if (f.otherLine != 0 && f.otherLine != f.line) {
    return "第 " + std::to_string(f.otherLine) + " 行和第 " + std::to_string(f.line) + " 行：" + f.text;
  }
  std::string at = "第 " + std::to_string(f.line) + " 行";
  if (f.column != 0) at += "第 " + std::to_string(f.column) + " 列";
  return at + "：" + f.text;
}

// Sorting comes before the cut, so the findings kept are those nearest the top of the file. The
// stable sort leaves findings of one line in the order they were found. The closing line counts
// the rest, so the result may hold kMaxFindings + 1 lines.
std::vector<std::string> bounded(std::vector<Finding> findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) { return a.line < b.line; });
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < findings.size() && i < kMaxFindings; ++i) lines.push_back(worded(findings[i]));
  if (findings.size() > kMaxFindings) lines.push_back("另有 " + std::to_string(findings.size() - kMaxFindings) + " 处未列出");
  return lines;
}

// What a proxy or visitor is called in the findings.
struct Unit {
  bool visitor = false;
  std::string name;
  // The position in the list as written, null entries counted, so that a unit without a name can
  // still be found by counting in the file.
  std::size_t index = 0;  // counted from 1

  std::string label() const {
    const std::string kind = visitor ? "访问者" : "代理";
    if (name.empty()) return "第 " + std::to_string(index) + " 个" + kind;
    return kind + " " + shown(name);
  }
};

struct NamedAt {
  std::string name;
  int line = 0;
};

// Walks one document and sorts what it finds into faults, for which a refusal is explained, and
// hazards, which frpc accepts though the tunnel will not work as meant. The names, ports and first
// list line pile up during the walk, so use a fresh Checker for each document.
class Checker {
 public:
  explicit Checker(Format format) : format_(format) {}

  std::vector<Finding> faults, hazards;

  void check(const Located& root) {
    // An empty configuration has nothing to place a finding on.
    if (root.kind == Kind::kNull) return;
    if (root.kind != Kind::kObject) return fault(root.place, "配置的顶层应是一组“键 = 值”的设置，这里读到的是" + std::string(kindName(root)));
    // Where the first [[proxies]] or [[visitors]] begins: a top-level key after it lands in that list.
    for (const Located::Member& m : root.members)
      if (foldEqual(m.key, "proxies") || foldEqual(m.key, "visitors")) firstList_ = firstList_ == 0 ? m.place.line : std::min(firstList_, m.place.line);
    // The walk needs firstList_ complete, since misplaced() quotes it. clashes() must come last,
    // because it compares names and ports gathered from the whole document.
    for (const Located::Member& m : root.members) topMember(m);
    clashes();
  }

 private:
  Format format_;
  // The smallest line of a proxies or visitors key; 0 while none has been seen.
  int firstList_ = 0;
  std::vector<NamedAt> proxyNames_, visitorNames_;
  struct RemotePort {
    std::string type, label;
    long long port = 0;
    int line = 0;
  };
  // Holds remote ports from 1 to 65535 of tcp and udp proxies. proxyFacts() fills it and clashes()
  // compares the entries.
  std::vector<RemotePort> remotePorts_;

  void fault(Place place, std::string text) { faults.push_back({place.line, 0, 0, std::move(text)}); }
  void hazard(Place place, std::string text) { hazards.push_back({place.line, 0, 0, std::move(text)}); }

  bool toml() const { return format_ == Format::kToml; }
  // Gives the list's name as the user would type it: [[proxies]] in TOML, plain proxies in JSON
  // and YAML.
  std::string listName(bool visitors) const {
    const std::string name = visitors ? "visitors" : "proxies";
    return toml() ? "[[" + name + "]]" : name;
  }

  // A value against the key's kind, and an object's keys against its table.
  void value(const Located::Member& m, const Field& field, const std::string& path) {
    // A value of the wrong kind ends the check here, so its range and its inner keys are not
    // judged as well.
    if (!fits(m.value, field.want, format_)) {
      return fault(m.place, path + " 应为" + std::string(wanted(field.want)) + "，这里写的是" + std::string(kindName(m.value)));
    }
    // The range test lets 0 pass, and it runs on whole numbers alone because v.integer is read.
    if (field.port && integral(m.value, format_) && (m.value.integer < 0 || m.value.integer > 65535)) {
      return fault(m.place, path + " 是 " + std::to_string(m.value.integer) + "，端口应在 1–65535 之间");
    }
    // A field with an empty member table takes an object without its keys being checked.
    if (field.want == Want::kObject && !field.members.empty() && m.value.kind == Kind::kObject) {
      for (const Located::Member& child : m.value.members) {
        const std::string childPath = path + "." + shown(child.key);
        if (const Field* f = findField(field.members, child.key)) {
          // Recursion lengthens the path, so a key two levels down is reported as outer.inner.key
          // after its unit or top-level name.
          value(child, *f, childPath);
        } else if (auto near = nearMiss(child.key, namesOf(field.members))) {
          fault(child.place, "frpc 不认识 " + childPath + "，是不是想写 " + std::string(*near) + "？");
        } else {
          // With no near name to suggest, the message lists what the object may hold.
          fault(child.place, "frpc 不认识 " + childPath + "；" + path + " 可写的有：" + joined(namesOf(field.members)));
        }
      }
    }
  }

  void topMember(const Located::Member& m) {
    const std::string key = shown(m.key);
    // The lists are taken out before the kClient lookup, because their entries are checked against
    // tables chosen by type.
    if (foldEqual(m.key, "proxies") || foldEqual(m.key, "visitors")) return list(m, foldEqual(m.key, "visitors"));
    if (const Field* f = findField(kClient, m.key)) {
      value(m, *f, key);
      // This is a hazard, since frpc starts with such a port and then fails to connect. A
      // serverPort of 70000 is reported here; one written as a string has already been reported by
      // value() and is not integral.
      if (f->name == "serverPort" && integral(m.value, format_) && (m.value.integer < 0 || m.value.integer > 65535)) {
        hazard(m.place, "serverPort 是 " + std::to_string(m.value.integer) + "，端口应在 1–65535 之间；frpc 接受，但连不上 frps");
      }
      return;
    }
    // [[proxy]], [proxie], visitor: the lists under another name.
    for (bool visitors : {false, true}) {
      const std::string_view list = visitors ? "visitors" : "proxies";
      const std::string_view single = visitors ? "visitor" : "proxy";
      // Turning proxy into proxies takes three edits, over the limit of two, so the singular is
      // compared on its own. A slip such as proxie is caught by the distance.
      if (foldEqual(m.key, single) || distance(m.key, list) <= 2) {
        // Repeats the key with the brackets it has in the file: [[proxy]] for an array header,
        // [proxy] for a table header, the bare key otherwise.
        const std::string written = !m.value.header ? key : m.value.kind == Kind::kArray ? "[[" + key + "]]" : "[" + key + "]";
        return fault(m.place, "frpc 不认识 " + written + "，" + std::string(visitors ? "访问者" : "代理") + "要写在 " +
                                  listName(visitors) + " 下");
      }
    }
    // The exact tables are asked before the near-miss guess, so a legacy or misplaced key gets its
    // real explanation and not a similar-looking name.
    if (auto current = renamed(kCommonRenames, m.key)) {
      return fault(m.place, key + " 是旧版 INI 格式的写法，frpc 在这里不认识；请改写为 " + std::string(*current));
    }
    for (std::string_view own : kProxyOnly) {
      if (foldEqual(m.key, own)) {
        return fault(m.place, key + " 是代理的设置，不能写在顶层；请把它写进对应的 " + listName(false) + " 中");
      }
    }
    for (std::string_view own : kVisitorOnly) {
      if (foldEqual(m.key, own)) {
        return fault(m.place, key + " 是访问者的设置，不能写在顶层；请把它写进对应的 " + listName(true) + " 中");
      }
    }
    if (auto near = nearMiss(m.key, namesOf(kClient))) {
      return fault(m.place, "frpc 不认识 " + key + "，是不是想写 " + std::string(*near) + "？");
    }
    fault(m.place, "frpc 不认识 " + key + "；请删除这一项，或改成 frpc 的配置项");
  }

  void list(const Located::Member& m, bool visitors) {
    // A null list reads as an absent one.
    if (m.value.kind == Kind::kNull) return;
    if (m.value.kind == Kind::kObject) {
      const std::string written = m.value.header ? "[" + shown(m.key) + "]" : shown(m.key);
      // A TOML header [proxies] makes one table where a list is needed, so the advice is to double
      // the brackets. An object written any other way gets the general wording below.
      if (toml() && m.value.header) {
        return fault(m.place, written + " 少了一对方括号：每个" + std::string(visitors ? "访问者" : "代理") + "写作 " + listName(visitors));
      }
      return fault(m.place, written + " 应是" + std::string(visitors ? "访问者" : "代理") + "的列表，每项一个");
    }
    if (m.value.kind != Kind::kArray) {
      return fault(m.place, shown(m.key) + " 应是" + std::string(visitors ? "访问者" : "代理") + "的列表，这里写的是" + std::string(kindName(m.value)));
    }
    std::size_t index = 0;
    for (const Located& item : m.value.items) {
      ++index;
      if (item.kind == Kind::kNull) continue;
      if (item.kind != Kind::kObject) {
        // An entry may carry no line of its own; the line of the list's key then stands in for it.
        fault(item.place.line ? item.place : m.place, "列表 " + shown(m.key) + " 的每一项应是一组设置，这里写的是" + std::string(kindName(item)));
        continue;
      }
      unit(item, visitors, index);
    }
  }

  // Keys match without regard to case, as in encoding/json. The pointer leads into object and is
  // null when the key is absent.
  static const Located::Member* member(const Located& object, std::string_view field) {
    const Located::Member* found = nullptr;
    for (const Located::Member& m : object.members)
      if (foldEqual(m.key, field)) found = &m;  // encoding/json keeps the last
    return found;
  }

  // Returns "" both for a missing key and for a value that is not a string, so callers cannot tell
  // the two apart.
  static std::string stringOf(const Located& object, std::string_view field) {
    const Located::Member* m = member(object, field);
    return m && m->value.kind == Kind::kString ? m->value.string : "";
  }

  // The type decides which keys an entry may hold, so an entry with a missing or unknown type gets
  // that one fault and its other keys are not judged. Otherwise its name is noted for clashes(),
  // and each key goes through unitMember().
  void unit(const Located& item, bool visitors, std::size_t index) {
    const Unit u{visitors, stringOf(item, "name"), index};
    const Located::Member* typeMember = member(item, "type");
    const std::string type = stringOf(item, "type");
    const std::span<const TypeKeys> types = visitors ? std::span<const TypeKeys>(kVisitorTypes) : std::span<const TypeKeys>(kProxyTypes);
    std::vector<std::string_view> typeNames;
    for (const TypeKeys& t : types) typeNames.push_back(t.type);
    const TypeKeys* own = findType(types, type);
    if (own == nullptr) {
      if (type.empty()) return fault(item.place, u.label() + " 没有写 type；可用的类型：" + joined(typeNames));
      std::string text = u.label() + " 的类型 " + shown(type) + " 不存在；可用的类型：" + joined(typeNames);
      if (auto near = nearMiss(type, typeNames)) text += "。是不是想写 " + std::string(*near) + "？";
      // typeMember is not null here: type is not empty, so stringOf() found the member.
      return fault(typeMember->place, text);
    }
    if (u.name.empty()) fault(item.place, u.label() + " 没有 name；请给它起一个名字");
    // An entry without a name is recorded under its own line; clashes() passes over empty names.
    const Located::Member* nameMember = member(item, "name");
    (visitors ? visitorNames_ : proxyNames_).push_back({u.name, nameMember ? nameMember->place.line : item.place.line});
    const std::span<const Field> base = visitors ? std::span<const Field>(kVisitorBase) : std::span<const Field>(kProxyBase);
    for (const Located::Member& m : item.members) unitMember(m, u, type, base, own->own, types);
    // The checks on domains and ports concern proxies alone; a visitor has none of them.
    if (!visitors) proxyFacts(item, u, type);
  }

  void unitMember(const Located::Member& m, const Unit& u, const std::string& type, std::span<const Field> base,
                  std::span<const Field> own, std::span<const TypeKeys> types) {
    const std::string key = shown(m.key);
    const std::string path = u.label() + " 的 " + key;
    const Field* f = findField(base, m.key);
    // The keys shared by all types are tried first, then those of this type.
    if (f == nullptr) f = findField(own, m.key);
    if (f != nullptr) {
      // A client's transport setting written after the list lands in the unit's transport.
      if (f->name == "transport" && m.value.kind == Kind::kObject) {
        for (const Located::Member& child : m.value.members) {
          // A key foreign to the unit's transport but known to the client's shows that the block
          // was meant for the client. One misplaced finding then replaces the unknown-key faults
          // value() would give, and the rest of the block is left unchecked.
          if (!findField(f->members, child.key) && findField(kTransport, child.key)) {
            misplaced(child.place, "transport." + shown(child.key), u);
            return;
          }
        }
      }
      return value(m, *f, path);
    }
    // Asked after the unit's own tables, so a name that both client and unit know counts as the
    // unit's.
    if (findField(kClient, m.key)) return misplaced(m.place, key, u);
    if (auto current = renamed(kProxyRenames, m.key)) {
      return fault(m.place, path + " 是旧版 INI 格式的写法，frpc 在这里不认识；请改写为 " + std::string(*current));
    }
    std::vector<std::string_view> having;
    // This type's own keys have already failed to match, so the types gathered here are other
    // ones. That tells a real key under the wrong type from an unknown key.
    for (const TypeKeys& t : types)
      if (findField(t.own, m.key)) having.push_back(t.type);
    if (!having.empty()) {
      const std::string kind = u.visitor ? "访问者" : "代理";
      std::string text = u.label() + " 的类型 " + shown(type) + " 没有 " + key + "（那是 " + joined(having) + " " + kind + "的设置）";
      text += own.empty() ? "；" + shown(type) + " " + kind + "没有特有的设置" : "；" + shown(type) + " " + kind + "特有的是 " + joined(namesOf(own));
      return fault(m.place, text);
    }
    // Suggestions are drawn from shared and own keys together, so none names a key this type would
    // refuse.
    std::vector<std::string_view> names = namesOf(base);
    for (const Field& o : own) names.push_back(o.name);
    if (auto near = nearMiss(m.key, names)) {
      return fault(m.place, "frpc 不认识" + path + "，是不是想写 " + std::string(*near) + "？");
    }
    fault(m.place, "frpc 不认识" + path + "；请删除这一项，或改成 frpc 的配置项");
  }

  void misplaced(Place place, const std::string& key, const Unit& u) {
    const std::string list = listName(u.visitor);
    if (toml()) {
      return fault(place, key + " 是整个客户端的设置，但写在了 " + list + " 之后，frpc 把它读成了" + u.label() +
                              " 的设置；请把它移到第一个 " + list + "（第 " + std::to_string(firstList_) + " 行）之前");
    }
    fault(place, key + " 是整个客户端的设置，但写在了" + u.label() + " 之中；请把它移到顶层");
  }

  void proxyFacts(const Located& item, const Unit& u, const std::string& type) {
    // Requests for these three types are told apart by domain, so one of the two settings is
    // required.
    const bool domains = type == "http" || type == "https" || type == "tcpmux";
    if (domains && stringOf(item, "subdomain").empty()) {
      const Located::Member* custom = member(item, "customDomains");
      // An empty customDomains list, or a value that is not a list, counts as no domain.
      if (!custom || custom->value.kind != Kind::kArray || custom->value.items.empty()) {
        fault(item.place, type + " " + u.label() + " 既没有 subdomain 也没有 customDomains，frps 不知道把哪些请求交给它；请至少写其中一项");
      }
    }
    if (type != "tcp" && type != "udp") return;
    const Located::Member* local = member(item, "localPort");
    const Located::Member* plugin = member(item, "plugin");
    // A localPort of 0 counts as not written.
    const bool hasLocal = local && integral(local->value, format_) && local->value.integer != 0;
    if (!hasLocal && (!plugin || plugin->value.kind != Kind::kObject)) {
      hazard(item.place, type + " " + u.label() + " 既没有 localPort 也没有 plugin：frpc 接受，但隧道接不到本地服务；请写上 localPort");
    }
    if (const Located::Member* remote = member(item, "remotePort"); remote && integral(remote->value, format_)) {
      const long long port = remote->value.integer;
      // The port goes one of three ways. One outside 0 to 65535, such as 70000, is a hazard and is
      // not kept for clashes(). Port 0 is passed over, since frps then picks a port itself and two
      // zeros do not collide. The others are recorded.
      if (port < 0 || port > 65535) {
        hazard(remote->place, u.label() + " 的 remotePort 是 " + std::to_string(port) + "，端口应在 1–65535 之间；frpc 接受，但 frps 会拒绝");
      } else if (port != 0) {
        remotePorts_.push_back({type, u.label(), port, remote->place.line});
      }
    }
  }

  void clashes() {
    for (bool visitors : {false, true}) {
      const std::vector<NamedAt>& names = visitors ? visitorNames_ : proxyNames_;
      for (std::size_t i = 0; i < names.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
          // Names are compared exactly, unlike keys: Web and web are two proxies.
          if (names[i].name.empty() || names[i].name != names[j].name) continue;
          const std::string kind = visitors ? "访问者" : "代理";
          hazards.push_back({names[i].line, 0, names[j].line,
                             "两个" + kind + "都叫 " + shown(names[i].name) + "，frpc 只会运行其中一个；请给其中一个改名"});
          break;
        }
      }
    }
    for (std::size_t i = 0; i < remotePorts_.size(); ++i) {
      for (std::size_t j = 0; j < i; ++j) {
        const RemotePort &a = remotePorts_[j], &b = remotePorts_[i];
        // A tcp and a udp proxy may share a port number, so the type has to match too.
        if (a.type != b.type || a.port != b.port) continue;
        hazards.push_back({b.line, 0, a.line,
                           a.label + " 和" + b.label + " 都用 remotePort " + std::to_string(a.port) +
                               "，frps 只能把它给其中一个；请改用不同的端口"});
        break;
      }
    }
  }
};

// ---- legacy INI ----

struct IniFindings {
  std::vector<Finding> faults, hazards;
};

// Judges each proxy section by itself, then compares its remote port with those of the sections
// before it. The rules mirror proxyFacts(), with the legacy key names in the messages.
IniFindings checkIni(const reading::Ini& ini) {
  IniFindings out;
  auto lineOf = [](const reading::IniSection& s, std::string_view key) {
    for (std::size_t i = 0; i < s.keys.size() && i < s.keyLines.size(); ++i)
      if (s.keys[i].first == key) return s.keyLines[i];
    // A key that is not written has no line, so the finding falls back to the section's header.
    return s.line;
  };
  // For example "tcp:6000", so equal ports of different types stay apart.
  std::vector<std::pair<std::string, int>> ports;  // type:port, line
  for (const reading::IniSection& s : ini.sections) {
    // These sections do not describe a single proxy: the first two hold settings for others, and a
    // range: section stands for several proxies at once.
    if (s.name == "DEFAULT" || s.name == "common" || s.name.starts_with("range:")) continue;
    const std::string label = "代理 " + shown(s.name);
    // An absent key and an empty one both read as "".
    auto value = [&](std::string_view key) { return ini.key(s.name, key).value_or(""); };
    // A role other than server makes the section a visitor, to which the proxy rules below do not
    // apply.
    if (!value("role").empty() && value("role") != "server") continue;
    std::string type = value("type");
    // frpc takes a section without a type as tcp, so it gets the tcp checks.
    if (type.empty()) type = "tcp";
    if (!reading::knownProxyType(type)) {
      out.faults.push_back({lineOf(s, "type"), 0, 0, label + " 的类型 " + shown(type) + " 不存在；可用的类型：tcp、udp、http、https、tcpmux、stcp、sudp、xtcp"});
      continue;
    }
    if ((type == "http" || type == "https" || type == "tcpmux") && value("subdomain").empty() && value("custom_domains").empty()) {
      out.faults.push_back({s.line, 0, 0, type + " " + label + " 既没有 subdomain 也没有 custom_domains，frps 不知道把哪些请求交给它；请至少写其中一项"});
    }
    if (type != "tcp" && type != "udp") continue;
    // A port that cannot be parsed becomes 0 and counts as not written.
    if (reading::parseGoInt(value("local_port"), false).value_or(0) == 0 && value("plugin").empty()) {
      out.hazards.push_back({s.line, 0, 0, type + " " + label + " 既没有 local_port 也没有 plugin：frpc 接受，但隧道接不到本地服务；请写上 local_port"});
    }
    const long long remote = reading::parseGoInt(value("remote_port"), false).value_or(0);
    // Covers an absent, an unreadable and a zero remote_port; none of them claims a fixed port
    // that could clash.
    if (remote == 0) continue;
    const std::string id = type + ":" + std::to_string(remote);
    for (const auto& [other, line] : ports) {
      if (other != id) continue;
      out.hazards.push_back({lineOf(s, "remote_port"), 0, line,
                             "两个代理都用 remote_port " + std::to_string(remote) + "，frps 只能把它给其中一个；请改用不同的端口"});
      break;
    }
    // Added even after a clash. Later sections still match the first holder, because the search
    // runs from the front and stops there.
    ports.emplace_back(id, lineOf(s, "remote_port"));
  }
  return out;
}

// ---- TOML's faults, in Chinese ----

// The character at a place of the text; '\n' at the end of a line or of the text.
char charAt(std::string_view text, Place place) {
  std::size_t pos = 0;
  for (int line = 1; line < place.line; ++line) {
    pos = text.find('\n', pos);
    if (pos == std::string_view::npos) return '\n';
    ++pos;
  }
  // Columns count from 1; the max keeps a column of 0 from wrapping the unsigned offset.
  pos += static_cast<std::size_t>(std::max(place.column, 1) - 1);
  return pos < text.size() ? text[pos] : '\n';
}

// What toml++ says, in Chinese where its words are known; the place alone otherwise.
std::string tomlFault(std::string_view description, char at) {
  // toml++ reports a line break inside a plain string as a control character. The character at the
  // fault tells that unclosed string from a stray control character in the middle of a line.
  const bool lineEnd = at == '\n' || at == '\r';
  const auto says = [&](std::string_view words) { return description.find(words) != std::string_view::npos; };
  if (says("parsing string:") && (says("end-of-file") || (says("control characters") && lineEnd))) return "字符串缺少结尾的引号 \"";
  if (says("parsing literal string:") && (says("end-of-file") || lineEnd)) return "字符串缺少结尾的引号 '";
  if (says("unknown escape sequence")) return "字符串里的 \\ 只能用于转义（\\n、\\t、\\\"、\\\\ 等）；路径里的 \\ 请写成 \\\\，或改用单引号";
  if (says("cannot redefine")) return "同一个键或表写了两次";
  if (says("parsing table header: expected ']'")) return "表头缺少结尾的 ]";
  if (says("parsing array: encountered end-of-file")) return "列表缺少结尾的 ]";
  if (says("parsing inline table: encountered end-of-file")) return "内联表缺少结尾的 }";
  if (says("key-value pair: encountered end-of-file")) return "= 之后缺少值";
  if (says("key-value pair: expected '='")) return "键名之后应是 =（键名中间不能有空格）";
  // Text without quotes reaches toml++ as a failed guess at some other type, so three of its
  // messages lead to the same advice about quotes.
  if (says("could not determine value type") || says("parsing floating-point") || says("parsing boolean")) {
    return "值无法识别：文字要加引号，如 \"example.com\"；布尔值写作 true 或 false";
  }
  if (says("expected a comment or whitespace")) return "一行只能写一个“键 = 值”";
  return "这里不合 TOML 的写法";
}

// text must be the text the parser read, since the fault's place is looked up in it. JSON and YAML
// keep the parser's own words, passed through shown().
std::string syntaxFault(const reading::SyntaxFault& fault, std::string_view text) {
  switch (fault.format) {
    case Format::kToml: return "TOML 语法错误：" + tomlFault(fault.description, charAt(text, fault.place));
    case Format::kJson: return "JSON 语法错误：这里无法读取（" + shown(fault.description) + "）";
    case Format::kYaml: return "YAML 语法错误：这里无法读取（" + shown(fault.description) + "）";
  }
  return "";
}

struct Explained {
  bool read = false;  // the text could be read and placed
  std::vector<Finding> faults, hazards;
};

// Renders the text, then takes the INI path or the located-tree path. Each early return hands back
// empty lists, which the two public functions turn into a fallback sentence or no warnings.
Explained explain(std::string_view configText, const ReadContext& context) {
  Explained out;
  std::vector<std::string> names;
  // Asked of the text as written, before rendering.
  const bool legacy = reading::isLegacyIni(configText);
  auto rendered = reading::render(configText, context, names);
  if (!rendered) return out;
  // A template that adds or takes lines moves every line after it: nothing can be placed.
  if (std::count(rendered->begin(), rendered->end(), '\n') != std::count(configText.begin(), configText.end(), '\n')) return out;
  if (legacy) {
    // The sections are read from the rendered text, so template values take part in the checks;
    // their line numbers hold for the file because the line counts agree.
    auto ini = reading::parseIni(*rendered, true);
    if (!ini) return out;
    IniFindings found = checkIni(*ini);
    return {true, std::move(found.faults), std::move(found.hazards)};
  }
  auto located = reading::locateDocument(*rendered);
  out.read = true;
  if (const auto* fault = std::get_if<reading::SyntaxFault>(&located)) {
    if (fault->place.line == 0) return out;
    out.faults.push_back({fault->place.line, fault->place.column, 0, syntaxFault(*fault, *rendered)});
    // A syntax fault leaves no tree to walk, so it is the sole finding.
    return out;
  }
  const auto& document = std::get<reading::LocatedDocument>(located);
  Checker checker(document.format);
  checker.check(document.root);
  out.faults = std::move(checker.faults);
  out.hazards = std::move(checker.hazards);
  return out;
}

}  // namespace

// Meant for a text frpc has refused: the result has at least one line, and hazards are left out so
// they are not taken for the cause.
std::vector<std::string> ExplainRefusal(std::string_view configText, const ReadContext& context) {
  Explained found = explain(configText, context);
  if (found.faults.empty()) return {"relaydeck 未能在配置中找到这一错误的位置，请以 frpc 的提示为准"};
  return bounded(std::move(found.faults));
}

// Faults are dropped here. An empty result can also mean that the text could not be read or
// placed, so it does not prove the configuration sound.
std::vector<std::string> Hazards(std::string_view configText, const ReadContext& context) {
  Explained found = explain(configText, context);
  return bounded(std::move(found.hazards));
}

// Ends each warning with a line break, so the result can be put straight before other output; no
// hazards give "".
std::string WarningLines(const std::vector<std::string>& hazards) {
  std::string out;
  for (const std::string& h : hazards) out += "警告：" + h + "\n";
  return out;
}

}  // namespace relaydeck::frpc
