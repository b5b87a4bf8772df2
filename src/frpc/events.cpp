#include "frpc/events.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace relaydeck::frpc {

namespace {

// frpc's logger stamps each line "2006-01-02 15:04:05.000".
constexpr std::string_view kTimeShape = "dddd-dd-dd dd:dd:dd.ddd";

bool hasTimeStamp(std::string_view s) {
  if (s.size() < kTimeShape.size()) return false;
  for (std::size_t i = 0; i < kTimeShape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
    if (kTimeShape[i] == 'd' ? !digit : s[i] != kTimeShape[i]) return false;
  }
  return true;
}

// "[x] " at the front of s: x, and s after it.
bool takeBracket(std::string_view& s, std::string_view& inside) {
  if (!s.starts_with('[')) return false;
  const std::size_t close = s.find("] ");
  if (close == std::string_view::npos) return false;
  inside = s.substr(1, close - 1);
  s.remove_prefix(close + 2);
  return true;
}

// "[name] " at the front of s for the longest of names that fits, else as
// takeBracket reads it.
bool takeName(std::string_view& s, std::string_view& inside, const std::vector<std::string>& names) {
  std::size_t longest = std::string_view::npos;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (s.size() < name.size() + 3 || s[0] != '[' || s.substr(1, name.size()) != name) continue;
    if (s.substr(name.size() + 1, 2) != "] ") continue;
    if (longest == std::string_view::npos || name.size() > names[longest].size()) longest = i;
  }
  if (longest == std::string_view::npos) return takeBracket(s, inside);
  inside = s.substr(1, names[longest].size());
  s.remove_prefix(names[longest].size() + 3);
  return true;
}

bool cut(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Go's words, and yamux's, for a connection that gave no answer in time or
// ended before one.
constexpr std::array kNoAnswerStarts{
    std::string_view("read "), std::string_view("write "), std::string_view("EOF"), std::string_view("unexpected EOF"),
    std::string_view("session shutdown"),
};
constexpr std::array kNoAnswerWords{
    std::string_view("connection write timeout"),  // yamux (tcpMux): the login not written within 10 s
    std::string_view("i/o deadline reached"),      // yamux: frps's answer not read within 10 s
    std::string_view("keepalive timeout"),
};

Event make(Event::Kind kind, std::string_view proxy, std::string_view reason) {
  Event event;
  event.kind = kind;
  event.proxy = proxy;
  event.reason = reason;
  return event;
}

// The event of a logged message: prefixes are the bracketed names frpc puts
// before it (the run id, then the proxy's name), caller the source file.
Event classifyMessage(char level, std::string_view caller, const std::vector<std::string_view>& prefixes,
                      std::string_view message) {
  using Kind = Event::Kind;
  const std::string_view proxy = prefixes.empty() ? std::string_view() : prefixes.back();
  std::string_view rest = message;
  if (rest.starts_with("login to server success")) return make(Kind::kLoginSuccess, {}, {});
  if (rest == "try to connect to server...") return make(Kind::kConnecting, {}, {});
  if (cut(rest, "proxy added: [") && rest.ends_with(']')) {
    // Go prints the list of names as "[a b c]".
    Event event = make(Kind::kProxiesAdded, {}, {});
    rest.remove_suffix(1);
    event.proxyList = rest;
    return event;
  }
  rest = message;
  if (rest == "start proxy success" && !proxy.empty()) return make(Kind::kProxyStarted, proxy, {});
  if (cut(rest, "start error: ") && !proxy.empty()) return make(Kind::kProxyFailed, proxy, rest);
  if (message.starts_with("connect to local service ") && !proxy.empty()) {
    return make(Kind::kLocalServiceFailed, proxy, message);
  }
  rest = message;
  if (message == "success reload conf") return make(Kind::kReloaded, {}, {});
  if (cut(rest, "reload frpc proxy config error: ")) return make(Kind::kReloadFailed, {}, rest);
  rest = message;
  if (cut(rest, "connect to server error: ")) {
    return make(IsConnectionError(rest) ? Kind::kConnectFailed : Kind::kLoginFailed, {}, rest);
  }
  // frps's refusal of a login is logged as an error of its own, bare, just
  // before the retry's warning: at log level "error" it is the only trace.
  if (level == 'E' && caller.starts_with("client/service.go:") &&
      message.find(" error: ") == std::string_view::npos && !IsConnectionError(message)) {
    return make(Kind::kLoginFailed, {}, message);
  }
  return {};
}

// Whether names[used is false] can spell list from its start, blank-separated.
bool spells(std::string_view list, const std::vector<std::string>& names, std::vector<bool>& used) {
  if (list.empty()) return std::find(used.begin(), used.end(), false) == used.end();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (used[i] || !list.starts_with(name)) continue;
    std::string_view rest = list.substr(name.size());
    if (!rest.empty() && !cut(rest, " ")) continue;
    if (rest.empty() && list.size() > name.size()) continue;  // a trailing blank is no name
    used[i] = true;
    if (spells(rest, names, used)) return true;
    used[i] = false;
  }
  return false;
}

}  // namespace

bool IsConnectionError(std::string_view error) {
  static constexpr std::array kStarts{
      std::string_view("dial "),      std::string_view("lookup "),   std::string_view("tls: "),
      std::string_view("x509: "),     std::string_view("websocket: "), std::string_view("timeout: "),
      std::string_view("context deadline exceeded"), std::string_view("proxyconn"), std::string_view("proxy: "),
      std::string_view("socks "),
  };
  static constexpr std::array kAnywhere{
      std::string_view("connection refused"), std::string_view("i/o timeout"),
      std::string_view("no such host"),       std::string_view("network is unreachable"),
      std::string_view("no route to host"),   std::string_view("host is down"),
      std::string_view("connection reset"),
      std::string_view("broken pipe"),        std::string_view("server misbehaving"),
  };
  if (IsNoAnswer(error)) return true;
  for (std::string_view start : kStarts) {
    if (error.starts_with(start)) return true;
  }
  for (std::string_view part : kAnywhere) {
    if (error.find(part) != std::string_view::npos) return true;
  }
  return false;
}

bool IsNoAnswer(std::string_view error) {
  for (std::string_view start : kNoAnswerStarts) {
    if (error.starts_with(start)) return true;
  }
  for (std::string_view words : kNoAnswerWords) {
    if (error.find(words) != std::string_view::npos) return true;
  }
  return false;
}

bool IsProxyFailure(std::string_view error, std::string_view proxyURL) {
  if (proxyURL.empty()) return false;
  // golib's proxy dialers' own words.
  if (error.starts_with("socks ") || error.starts_with("proxy: ") || error.starts_with("proxyconn")) return true;
  // The proxy's host:port as written in the address, and its host, as Go's dialer names them.
  std::string_view authority = proxyURL;
  if (const std::size_t scheme = authority.find("://"); scheme != std::string_view::npos) authority.remove_prefix(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') - 1);
  } else {
    host = host.substr(0, host.rfind(':'));
  }
  if (authority.empty()) return false;
  const std::string dialed = "dial tcp " + std::string(authority) + ":";
  const std::string looked = "lookup " + std::string(host);
  return error.find(dialed) != std::string_view::npos || error.find(looked + ":") != std::string_view::npos ||
         error.find(looked + " on ") != std::string_view::npos;
}

bool ListsExactly(std::string_view proxyList, const std::vector<std::string>& names) {
  std::vector<bool> used(names.size(), false);
  if (names.empty()) return proxyList.empty();
  return spells(proxyList, names, used);
}

std::string DropColours(std::string_view line) {
  std::string kept;
  kept.reserve(line.size());
  while (!line.empty()) {
    if (line.starts_with("\x1b[")) {
      const std::size_t end = line.find_first_not_of("0123456789;", 2);
      if (end != std::string_view::npos && line[end] == 'm') {
        line.remove_prefix(end + 1);
        continue;
      }
    }
    kept += line.front();
    line.remove_prefix(1);
  }
  return kept;
}

std::optional<std::string> NoRouteHost(std::string_view words) {
  std::size_t symptom = words.find("no route to host");
  if (symptom == std::string_view::npos) symptom = words.find("host is down");
  if (symptom == std::string_view::npos) return std::nullopt;
  const std::string_view before = words.substr(0, symptom);
  // The dial just before the symptom, "dial tcp ADDRESS:PORT: ", or a UDP
  // write of kcp or quic, "write udp LOCAL->ADDRESS:PORT: sendto: ".
  std::size_t from = std::string_view::npos;
  for (std::string_view network : {"dial tcp ", "dial udp ", "dial tcp4 ", "dial tcp6 ", "dial udp4 ", "dial udp6 ", "->"}) {
    const std::size_t at = before.rfind(network);
    if (at != std::string_view::npos && (from == std::string_view::npos || at + network.size() > from)) from = at + network.size();
  }
  if (from == std::string_view::npos) return std::nullopt;
  std::string_view address = words.substr(from, symptom - from);
  address = address.substr(0, address.find(": "));
  if (address.starts_with('[')) {
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(address.substr(1, close - 1));
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  return std::string(address.substr(0, colon));
}

namespace {

// frpc's run ids are 16 hexadecimal digits (frps's util.RandID): no proxy name is taken for one.
bool isRunId(std::string_view text) {
  return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

Event ClassifyLine(std::string_view raw, const std::vector<std::string>& names) {
  const std::string text = DropColours(raw);
  std::string_view line = text;
  while (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);

  if (!hasTimeStamp(line)) {
    // Printed, not logged: frpc's last words when it ends on an error (a
    // configuration it refuses, a port it cannot listen on, a login that
    // failed with loginFailExit), and the warnings it prints before its
    // logger starts.
    if (line.empty() || line.starts_with("WARNING: ")) return {};
    return make(Event::Kind::kFatal, {}, line);
  }

  Event event;
  event.time = line.substr(0, kTimeShape.size());
  line.remove_prefix(kTimeShape.size());
  if (!cut(line, " ")) return event;
  std::string_view inside;
  if (!takeBracket(line, inside) || inside.size() != 1 || std::string_view("TDIWE").find(inside[0]) == std::string_view::npos) {
    return event;
  }
  const char level = inside[0];
  std::string_view caller;
  if (line.starts_with('[')) {
    std::string_view copy = line;
    if (takeBracket(copy, inside) && inside.find(".go:") != std::string_view::npos) {
      caller = inside;
      line = copy;
    }
  }
  std::vector<std::string_view> prefixes;
  while (takeName(line, inside, names)) prefixes.push_back(inside);

  Event classified = classifyMessage(level, caller, prefixes, line);
  if (!prefixes.empty() && isRunId(prefixes.front())) classified.runId = prefixes.front();
  classified.time = std::move(event.time);
  classified.level = level;
  return classified;
}

bool IsStartLine(std::string_view line) {
  // Beside a log file of its own, the warning is all a start writes on the console.
  return line.find(kStartWords) != std::string_view::npos || DropColours(line).starts_with(kLegacyStartWarning);
}

}  // namespace relaydeck::frpc
