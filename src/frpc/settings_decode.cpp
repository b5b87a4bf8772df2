// Go's decoding rules for frpc's structures: encoding/json's match of keys and
// kinds, strconv's integers, and the settings frpc takes from the tree.

#include "frpc/settings_reading.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>

namespace relaydeck::frpc::reading {

namespace {

// Reads fields out of the tree without stopping at a wrong kind: the first mismatch is kept in
// error_ and reading goes on. A caller can therefore read many fields in a row and test error()
// once, but must do so before it trusts the values.
class Decoder {
 public:
  explicit Decoder(bool integralFloats) : integralFloats_(integralFloats) {}

  const std::optional<std::string>& error() const { return error_; }

  // Every member matching field of every parent, in the order encoding/json
  // meets them: each one decoded over what the last one left.
  template <class Visit>
  static void eachMember(const std::vector<const Tree*>& parents, std::string_view field, Visit visit) {
    // A document may hold "serverPort" and "serverport" side by side; both match, and visit runs
    // for each in the tree's order. Parents that are not objects are passed over, so a null root
    // simply has no fields.
    for (const Tree* parent : parents) {
      if (!parent->is_object()) continue;
      for (const auto& [key, value] : parent->items())
        if (foldEqual(key, field)) visit(value);
    }
  }

  // The objects a struct field is decoded from, each merged over the last.
  std::vector<const Tree*> objects(const std::vector<const Tree*>& parents, std::string_view field) {
    // Given "log" with only "to" and "Log" with only "level", both objects are returned, and a
    // later read over the pair finds both keys. The pointers lead into the tree, which has to
    // outlive them.
    std::vector<const Tree*> out;
    eachMember(parents, field, [&](const Tree& value) {
      // Null adds no object and does not drop those already collected.
      if (value.is_null()) return;
      if (!value.is_object()) return fail(field, "对象");
      out.push_back(&value);
    });
    return out;
  }

  void string(const std::vector<const Tree*>& parents, std::string_view field, std::string& out) {
    eachMember(parents, field, [&](const Tree& value) {
      // Null leaves out as it was, so the value set by the caller or by an earlier member stands.
      if (value.is_null()) return;
      if (!value.is_string()) return fail(field, "字符串");
      out = value.get<std::string>();
    });
  }

  void integer(const std::vector<const Tree*>& parents, std::string_view field, long long& out) {
    eachMember(parents, field, [&](const Tree& value) {
      if (value.is_null()) return;
      if (value.is_number_integer()) {
        // An unsigned value above LLONG_MAX would not fit the signed result, so it is held at
        // LLONG_MAX instead of wrapping to a negative number.
        out = value.is_number_unsigned() && value.get<unsigned long long>() > LLONG_MAX ? LLONG_MAX : value.get<long long>();
      } else if (value.is_number_float() && integralFloats_ && std::trunc(value.get<double>()) == value.get<double>() &&
                 std::fabs(value.get<double>()) < 9.2e18) {
        // Where the format allows it, 7000.0 becomes 7000, while 7000.5 is refused. The 9.2e18
        // bound stays below 2^63, about 9.223e18, because casting a larger double to long long is
        // undefined.
        out = static_cast<long long>(value.get<double>());
      } else {
        fail(field, "整数");
      }
    });
  }

  // A *bool: null clears it (to fallback).
  bool boolean(const std::vector<const Tree*>& parents, std::string_view field, bool fallback) {
    bool out = fallback;
    eachMember(parents, field, [&](const Tree& value) {
      if (value.is_null()) {
        // Unlike string and integer, null here undoes an earlier member: false followed by null
        // gives fallback again.
        out = fallback;
      } else if (value.is_boolean()) {
        out = value.get<bool>();
      } else {
        fail(field, "true 或 false");
      }
    });
    return out;
  }

  // A slice: the last member decides; null empties it.
  const Tree* array(const std::vector<const Tree*>& parents, std::string_view field) {
    // The result points into the tree and is null both for a missing field and for one set to
    // null. Lists are replaced as a whole, not joined.
    const Tree* out = nullptr;
    eachMember(parents, field, [&](const Tree& value) {
      if (value.is_null()) {
        out = nullptr;
      } else if (value.is_array()) {
        out = &value;
      } else {
        fail(field, "数组");
      }
    });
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
          // A null item keeps its position as an empty string, so ["a", null] gives two entries.
          out.emplace_back();
        }
      }
    }
    return out;
  }

  void fail(std::string_view field, std::string_view wanted) {
    // Only the first mismatch is kept; later ones may merely follow from it.
    if (!error_) error_ = "配置项 " + std::string(field) + " 应为" + std::string(wanted);
  }
  void fail(std::string message) {
    if (!error_) error_ = std::move(message);
  }

 private:
  bool integralFloats_;
  std::optional<std::string> error_;
};

// The proxies of one document's "proxies" list.
void readProxies(Decoder& d, const Tree& root, std::vector<ProxySettings>& out) {
  // A missing or null list means no proxies and is no error.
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
    // Wrapping the item as the only parent lets the field readers above serve for proxies too.
    const std::vector<const Tree*> self{&item};
    ProxySettings p;
    // ProxySettings starts with type "tcp"; clearing it makes a missing type visible to the test
    // below, as this format requires one.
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
    // Read into a string of its own so that an empty localIP keeps the default 127.0.0.1.
    std::string ip;
    d.string(self, "localIP", ip);
    if (!ip.empty()) p.localIP = ip;
    long long local = 0;
    d.integer(self, "localPort", local);
    p.localPort = port(local);
    // Other types leave remotePort unset, and the key is not even decoded for them, so its kind is
    // not checked here.
    if (p.type == "tcp" || p.type == "udp") {
      long long remote = 0;
      d.integer(self, "remotePort", remote);
      p.remotePort = port(remote);
    }
    out.push_back(std::move(p));
  }
}

}  // namespace

// Go's strconv.ParseInt(s, 0, 64) as frp's INI library reads an integer.
std::optional<long long> parseGoInt(std::string_view s, bool underscores) {
  // The sign is taken off first because the base prefix follows it: "-0x10" is -16.
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // "0x1F" gives 31, "0b101" gives 5 and "010" gives 8. The size test keeps a lone "0" decimal,
  // since otherwise nothing would be left to parse.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so "0X1F" is read like "0x1F".
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    s.remove_prefix(prefixed ? 2 : 1);
  }
  std::string digits;
  for (char c : s) {
    // Plain decimal takes underscores only when the caller asks: without that, "7_000" keeps its
    // underscore and fails below.
    if (c == '_' && (underscores || prefixed || base == 8)) continue;
    digits += c;
  }
  if (digits.empty()) return base == 8 && !prefixed ? std::optional<long long>(0) : std::nullopt;
  unsigned long long value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // The whole text has to be digits of the base, so "70a" is refused rather than read as 70.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    if (value > static_cast<unsigned long long>(LLONG_MAX) + 1) return std::nullopt;
    // The magnitude of LLONG_MIN is one more than LLONG_MAX, so it cannot be made by negating a
    // long long and gets a case of its own.
    return value == static_cast<unsigned long long>(LLONG_MAX) + 1 ? LLONG_MIN : -static_cast<long long>(value);
  }
  if (value > static_cast<unsigned long long>(LLONG_MAX)) return std::nullopt;
  return static_cast<long long>(value);
}

// encoding/json matches a key to a field ignoring case as bytes.EqualFold does:
// ASCII letters, and the two other characters that fold to them (ſ, K).
bool foldEqual(std::string_view key, std::string_view field) {
  // The key keeps an index of its own because one letter of field may match two or three bytes of
  // it. The field itself is expected to be ASCII.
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
  // Leftover bytes mean a longer key: "serverAddrs" does not match "serverAddr".
  return i == key.size();
}

util::Result<Settings> readCurrent(std::string_view rendered, const ReadContext& context, std::vector<std::string>& envNames) {
  auto doc = parseDocument(rendered);
  if (!doc) return util::Fail(doc.error());
  // A null root passes and yields the defaults; a list or a scalar at the top is refused.
  if (!doc->root.is_null() && !doc->root.is_object()) return util::Fail("配置文件的顶层不是键值表");
  Decoder d(doc->integralFloats);
  const std::vector<const Tree*> root{&doc->root};
  Settings s;
  std::string user;
  d.string(root, "user", user);
  // Values with a default are read into a temporary first, so that an empty string, or zero for
  // the port, keeps the default as a missing key does.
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
  // User and password have empty defaults, so they can be decoded straight into the settings.
  d.string(web, "user", s.webServerUser);
  d.string(web, "password", s.webServerPassword);

  const auto transport = d.objects(root, "transport");
  std::string protocol;
  d.string(transport, "protocol", protocol);
  if (!protocol.empty()) s.protocol = protocol;
  std::string proxyURL;
  d.string(transport, "proxyURL", proxyURL);

  readProxies(d, doc->root, s.proxies);
  // This one test covers each read above, and it comes before any included file is opened.
  if (d.error()) return util::Fail(*d.error());

  auto included = readIncludes(context, includes, envNames);
  if (!included) return util::Fail(included.error());
  for (const IncludedText& part : *included) {
    auto idoc = parseDocument(part.text);
    if (!idoc) return util::Fail(shown(part.file) + "：" + idoc.error().message());
    // A new Decoder for each file, since each may be in another format with its own rule for
    // floats, and the error can then be reported with the file's name. Only the proxies list is
    // taken from it.
    Decoder id(idoc->integralFloats);
    readProxies(id, idoc->root, s.proxies);
    if (id.error()) return util::Fail(shown(part.file) + "：" + *id.error());
  }
  // Runs after the includes so that start and user apply to their proxies as well.
  finish(s, user, start, proxyURL, context);
  return s;
}

}  // namespace relaydeck::frpc::reading
