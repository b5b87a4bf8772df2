#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/doctor.h"
#include "frpc/events.h"
#include "util/unicode.h"

namespace relaydeck::doctor {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Byte offsets of each code point's start, and the end: frpc pads its status
// table by code points.
std::vector<std::size_t> runeStarts(std::string_view line) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(line.size());
  return starts;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The column starts, in code points, of a header line's words.
std::vector<std::size_t> columnStarts(std::string_view header) {
  std::vector<std::size_t> columns;
  const std::vector<std::size_t> starts = runeStarts(header);
  for (std::size_t rune = 0; rune + 1 < starts.size(); ++rune) {
    const char c = header[starts[rune]];
    const bool wordStart = c != ' ' && (rune == 0 || header[starts[rune - 1]] == ' ');
    if (wordStart) columns.push_back(rune);
  }
  return columns;
}

std::vector<std::string> cells(std::string_view row, const std::vector<std::size_t>& columns) {
  const std::vector<std::size_t> starts = runeStarts(row);
  const std::size_t runes = starts.size() - 1;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::size_t from = std::min(columns[i], runes);
    const std::size_t to = i + 1 < columns.size() ? std::min(columns[i + 1], runes) : runes;
    out.emplace_back(util::unicode::TrimSpace(row.substr(starts[from], starts[to] - starts[from])));
  }
  return out;
}

}  // namespace

std::vector<ProxyState> ParseProxyStatus(std::string_view text) {
  const std::vector<std::string_view> lines = splitLines(text);
  std::vector<ProxyState> proxies;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view header = util::unicode::TrimSpace(lines[i]);
    if (!header.starts_with("Name ") || !contains(header, " Status ")) continue;
    const std::string type = i > 0 ? util::unicode::ToLowerString(util::unicode::TrimSpace(lines[i - 1])) : "";
    const std::vector<std::size_t> columns = columnStarts(lines[i]);
    // Name, Status, LocalAddr, Plugin, RemoteAddr, Error.
    if (columns.size() != 6) continue;
    for (++i; i < lines.size() && !util::unicode::TrimSpace(lines[i]).empty(); ++i) {
      const std::vector<std::string> row = cells(lines[i], columns);
      proxies.push_back({row[0], type, row[1], row[2], row[4], row[5]});
    }
  }
  return proxies;
}

std::vector<frpc::Event> EventsSinceStart(const std::vector<std::string>& lines) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (contains(lines[i], "start frpc service for config file")) from = i + 1;
  }
  std::vector<frpc::Event> events;
  for (std::size_t i = from; i < lines.size(); ++i) {
    frpc::Event event = frpc::ClassifyLine(lines[i]);
    if (event.kind != frpc::Event::Kind::kNone) events.push_back(std::move(event));
  }
  return events;
}

TunnelState StillTrue(const std::vector<frpc::Event>& events) {
  using Kind = frpc::Event::Kind;
  TunnelState state;
  // The last word on each proxy, in the order the proxies first spoke.
  auto lastOf = [](std::vector<frpc::Event>& list, const frpc::Event& event) {
    for (frpc::Event& known : list) {
      if (known.proxy == event.proxy) return void(known = event);
    }
    list.push_back(event);
  };
  for (const frpc::Event& event : events) {
    switch (event.kind) {
      case Kind::kLoginSuccess:
        state.recovered = state.recovered || (state.login && state.login->kind != Kind::kLoginSuccess);
        state.login = event;
        // After a login frpc starts every proxy again: their earlier results are history.
        state.recovered = state.recovered || !state.proxyFailures.empty();
        state.proxyFailures.clear();
        break;
      case Kind::kLoginFailed:
      case Kind::kConnectFailed: state.login = event; break;
      case Kind::kProxyStarted:
        for (auto at = state.proxyFailures.begin(); at != state.proxyFailures.end(); ++at) {
          if (at->proxy != event.proxy) continue;
          state.proxyFailures.erase(at);
          state.recovered = true;
          break;
        }
        break;
      case Kind::kProxyFailed: lastOf(state.proxyFailures, event); break;
      case Kind::kLocalServiceFailed: lastOf(state.localFailures, event); break;
      case Kind::kFatal: state.fatal = event; break;
      case Kind::kProxiesAdded:
      case Kind::kNone: break;
    }
  }
  return state;
}

}  // namespace relaydeck::doctor
