#include "frpc/events.h"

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

bool cut(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// What the network said, as Go words it, rather than frps: frpc could not
// reach frps, or lost the connection before frps answered the login.
bool isConnectionError(std::string_view error) {
  static constexpr std::array kStarts{
      std::string_view("dial "),      std::string_view("read "),     std::string_view("write "),
      std::string_view("EOF"),        std::string_view("unexpected EOF"), std::string_view("lookup "),
      std::string_view("tls: "),      std::string_view("x509: "),    std::string_view("websocket: "),
      std::string_view("timeout: "),  std::string_view("context deadline exceeded"),
      std::string_view("session shutdown"), std::string_view("proxyconn"), std::string_view("proxy: "),
  };
  static constexpr std::array kAnywhere{
      std::string_view("connection refused"), std::string_view("i/o timeout"),
      std::string_view("no such host"),       std::string_view("network is unreachable"),
      std::string_view("no route to host"),   std::string_view("connection reset"),
      std::string_view("broken pipe"),        std::string_view("server misbehaving"),
  };
  for (std::string_view start : kStarts) {
    if (error.starts_with(start)) return true;
  }
  for (std::string_view part : kAnywhere) {
    if (error.find(part) != std::string_view::npos) return true;
  }
  return false;
}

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
  if (cut(rest, "proxy added: [") && rest.ends_with(']')) {
    // Go prints the list of names as "[a b c]".
    Event event = make(Kind::kProxiesAdded, {}, {});
    rest.remove_suffix(1);
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      event.proxies.emplace_back(rest.substr(0, space));
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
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
    return make(isConnectionError(rest) ? Kind::kConnectFailed : Kind::kLoginFailed, {}, rest);
  }
  // frps's refusal of a login is logged as an error of its own, bare, just
  // before the retry's warning: at log level "error" it is the only trace.
  if (level == 'E' && caller.starts_with("client/service.go:") &&
      message.find(" error: ") == std::string_view::npos && !isConnectionError(message)) {
    return make(Kind::kLoginFailed, {}, message);
  }
  return {};
}

}  // namespace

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
  const std::size_t symptom = words.find("no route to host");
  if (symptom == std::string_view::npos) return std::nullopt;
  // The dial just before the symptom: "dial tcp ADDRESS:PORT: ".
  std::size_t dial = std::string_view::npos;
  for (std::string_view network : {"dial tcp ", "dial udp ", "dial tcp4 ", "dial tcp6 ", "dial udp4 ", "dial udp6 "}) {
    const std::size_t at = words.substr(0, symptom).rfind(network);
    if (at != std::string_view::npos && (dial == std::string_view::npos || at > dial)) dial = at + network.size();
  }
  if (dial == std::string_view::npos) return std::nullopt;
  std::string_view address = words.substr(dial, symptom - dial);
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

Event ClassifyLine(std::string_view raw) {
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
  while (takeBracket(line, inside)) prefixes.push_back(inside);

  Event classified = classifyMessage(level, caller, prefixes, line);
  classified.time = std::move(event.time);
  classified.level = level;
  return classified;
}

bool IsStartLine(std::string_view line) {
  return line.find("start frpc service for config file") != std::string_view::npos;
}

}  // namespace relaydeck::frpc
