/*
 * Reduces frpc's log to what still holds. EventsSinceStart keeps the classified events after the
 * latest start, and StillTrue replays such a list in order, letting later events replace or cancel
 * earlier ones. The events must therefore be oldest first.
 */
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

std::vector<frpc::Event> EventsSinceStart(const std::vector<std::string>& lines, const std::vector<std::string>& names) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each start line moves the beginning, so the last one wins: with starts at indexes 2 and 7,
    // reading begins at 8. With none, the whole log is read.
    if (frpc::IsStartLine(lines[i])) from = i + 1;
  }
  std::vector<frpc::Event> events;
  for (std::size_t i = from; i < lines.size(); ++i) {
    frpc::Event event = frpc::ClassifyLine(lines[i], names);
    if (event.kind != frpc::Event::Kind::kNone) events.push_back(std::move(event));
  }
  return events;
}

TunnelState StillTrue(const std::vector<frpc::Event>& events) {
  using Kind = frpc::Event::Kind;
  TunnelState state;
  // The last word on each proxy, in the order the proxies first spoke.
  auto lastOf = [](std::vector<frpc::Event>& list, const frpc::Event& event) {
    // A repeated proxy is overwritten in place, which keeps one entry per proxy and its position.
    for (frpc::Event& known : list) {
      if (known.proxy == event.proxy) return void(known = event);
    }
    list.push_back(event);
  };
  for (const frpc::Event& event : events) {
    switch (event.kind) {
      case Kind::kLoginSuccess:
        // Must run before the login is overwritten, as it looks at the previous result: a success
        // after a failure is a recovery, a first success is not.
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
          // The loop has to end after this, since erasing invalidates the iterator.
          state.proxyFailures.erase(at);
          state.recovered = true;
          break;
        }
        break;
      case Kind::kProxyFailed: lastOf(state.proxyFailures, event); break;
      case Kind::kLocalServiceFailed: lastOf(state.localFailures, event); break;
      case Kind::kFatal: state.fatal = event; break;
      case Kind::kReloaded:
        // A reload starts the changed proxies again and drops the removed ones.
        state.recovered = state.recovered || !state.proxyFailures.empty();
        state.proxyFailures.clear();
        break;
      case Kind::kReloadFailed:
      case Kind::kProxiesAdded:
      case Kind::kConnecting:
      case Kind::kNone: break;
    }
  }
  return state;
}

}  // namespace relaydeck::doctor
