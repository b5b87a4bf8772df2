// What the doctor's checks share: the settings they judge, frpc's state from its log, and advice by frpc's words.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/local_network.h"
#include "autostart/manager.h"
#include "config/template.h"
#include "doctor/doctor.h"
#include "frpc/keys.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "net/reach.h"
#include "net/url.h"
#include "util/process.h"
#include "util/output.h"
#include "net/reach.h"
#include "net/redact.h"
#include "util/unicode.h"
#include "doctor/checks.h"

namespace relaydeck::doctor::internal {


bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string escaped(std::string_view text) { return util::unicode::Escape(text); }

std::string pid(std::int64_t value) { return "pid=" + std::to_string(value); }

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < (1 << 20)) return std::to_string(bytes / 1024) + " KiB";
  const std::uint64_t tenths = bytes * 10 / (1 << 20);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// The keys the advice names, as the deployed file's format spells them.
const frpc::KeyNames& keysOf(const Facts& f) {
  if (f.config.settings && *f.config.settings) return frpc::KeysOf(**f.config.settings);
  return frpc::CurrentKeys();
}

std::string key(std::string_view name) { return std::string(name); }

// The proxy the running frpc connects through, when it does.
std::string proxyOf(const Facts& f);

// What to do about an error frpc reported, by its own words.
std::string adviceFor(std::string_view error, const Facts& f) {
  const std::string& config = f.configPath;
  const frpc::KeyNames& keys = keysOf(f);
  const std::string proxy = proxyOf(f);
  // A failed login's words, as frpc ends on them.
  std::string_view words = error;
  if (words.starts_with("login to the server failed: ")) words.remove_prefix(std::string_view("login to the server failed: ").size());
  // The network's words first: a server's name may hold any word.
  if (frpc::IsProxyFailure(words, proxy)) {
    return "确认代理 " + escaped(net::RedactUserinfo(proxy)) + " 在运行并接受连接，且 " + config + " 中的 " + key(keys.proxyURL) + " 正确";
  }
  if (frpc::IsNoAnswer(words)) {
    return "确认 " + config + " 中的 " + key(keys.serverAddr) + " 与 " + key(keys.serverPort) + " 指向 frps（而不是别的服务），且 " +
           key(keys.tcpMux) + "、" + key(keys.tlsEnable) + " 与 frps 的设置一致";
  }
  if (frpc::IsConnectionError(words) || contains(error, "connect to server")) {
    return "确认 frps 在运行，且 " + config + " 中的 " + key(keys.serverAddr) + " 与 " + key(keys.serverPort) + " 正确";
  }
  if (contains(error, "token")) return "编辑 " + config + " 中的 " + key(keys.token) + "，使之与 frps 的一致，再执行 relaydeck -restart";
  if (contains(error, "port unavailable") || contains(error, "port already used")) {
    return "在 " + config + " 中为该代理换一个 " + key(keys.remotePort) + "（或释放 frps 上的这个端口），再执行 relaydeck -restart";
  }
  if (contains(error, "already exists")) {
    return "另一个 frpc 已用同名代理登录同一 frps：在 " + config + " 中给该代理换一个 name，或停止另一个 frpc";
  }
  if (contains(error, "address already in use")) return "结束占用该端口的程序，或在 " + config + " 中换一个端口，再执行 relaydeck -restart";
  return "查看完整日志：relaydeck -logs";
}

std::string printable(const std::string& words) { return frpc::PrintableLine(words); }

bool overUDP(const std::string& protocol) { return protocol == "kcp" || protocol == "quic"; }

// The settings the tunnel's checks judge: what the running frpc was started
// with when the deployed file changed since, else the deployed file's.
const std::optional<util::Result<frpc::Settings>>& tunnelSettings(const Facts& f) {
  if (f.stale && f.stale->settings) return f.stale->settings;
  return f.config.settings;
}

bool settingsRead(const std::optional<util::Result<frpc::Settings>>& settings) { return settings && *settings; }

std::string proxyOf(const Facts& f) {
  const auto& settings = tunnelSettings(f);
  return settingsRead(settings) ? (*settings)->proxyURL : std::string();
}

// What frpc's own log says of the tunnel, over every file it writes to.
TunnelState tunnelState(const Facts& f) {
  std::vector<frpc::Event> events;
  for (const LogFacts& log : f.logs) events.insert(events.end(), log.events.begin(), log.events.end());
  TunnelState state = StillTrue(events);
  // An frpc that still runs did not end: what it printed is no last words.
  const bool runs = f.running && (f.running->record.kind == Kind::kOurs || (f.running->job && f.running->job->pid != 0));
  if (runs) state.fatal.reset();
  // The connection line says what the connection is now, from frpc's sockets
  // too: a failed attempt it came back from is history, and one it still
  // retries is said there, once.
  if (f.connection && f.connection->state != frpc::Connection::State::kUnknown &&
      f.connection->state != frpc::Connection::State::kNeverLoggedIn && state.login &&
      state.login->kind != frpc::Event::Kind::kLoginSuccess) {
    state.login.reset();
    if (f.connection->state == frpc::Connection::State::kConnected) state.recovered = true;
  }
  return state;
}

// Why the checks that depend on the judged configuration's settings were not
// made: relaydeck could not read them as frpc does. Nothing when they were read.
std::optional<std::string> unread(const Facts& f) {
  const auto& settings = tunnelSettings(f);
  if (!settings || *settings) return std::nullopt;
  return "读不出配置：" + escaped(settings->error().message());
}

}  // namespace relaydeck::doctor::internal
