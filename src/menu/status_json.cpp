// -status -json: the runner's facts worded as one JSON document, version 1.
#include "menu/status_json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "frpc/connection.h"
#include "frpc/log.h"
#include "net/redact.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

using Json = nlohmann::ordered_json;
using Kind = runner::Record::Kind;

Json textOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

template <typename T>
Json valueOrNull(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A value and the reason beside it: the reason is null when the value is known.
void withReason(Json& object, const char* name, Json value, const std::string& why) {
  const bool known = !value.is_null();
  object[name] = std::move(value);
  object[std::string(name) + "Why"] = known ? Json(nullptr) : Json(why);
}

// Why nothing was read of our running frpc (no connection, no proxies, no
// comparison with what it runs).
std::string notReadWhy(const runner::Facts& facts) {
  if (runner::RunningOf(facts) == runner::Running::kYes && facts.agentElsewhere) {
    return "自启服务在另一个目录运行 frpc，以那个目录的配置和日志为准";
  }
  if (runner::RunningOf(facts) == runner::Running::kYes) return "没有读取";
  if (!facts.strays.empty()) return "frpc 不是由 relaydeck 启动的";
  return "frpc 未运行";
}

Json frpcObject(const runner::Facts& facts) {
  const runner::Running running = runner::RunningOf(facts);
  const std::optional<std::int64_t> ours = runner::RunningPid(facts);
  const bool runs = running == runner::Running::kYes || !facts.strays.empty();
  Json process;
  process["installed"] = facts.installed;
  withReason(process, "version", valueOrNull(facts.version), facts.installed ? "frpc -v 没有回答" : "frpc 未安装");
  withReason(process, "running", running == runner::Running::kUnknown && facts.strays.empty() ? Json(nullptr) : Json(runs),
             "无法判断（launchd 没有说明自启服务的状态）");
  // The frpc of relaydeck's, else one started by hand.
  process["pid"] = ours ? Json(*ours) : !facts.strays.empty() ? Json(facts.strays.front()) : Json(nullptr);
  process["mode"] = facts.mode;
  process["ours"] = running == runner::Running::kYes ? Json(true) : runs ? Json(false) : Json(nullptr);
  process["notOurs"] = facts.strays;
  // frpc's last words when it is gone (none when any frpc of this directory runs).
  process["exited"] = facts.lastWords ? Json(frpc::LineAsData(*facts.lastWords)) : Json(nullptr);
  return process;
}

Json connectionObject(const frpc::Connection& c) {
  Json connection;
  connection["state"] = ConnectionStateName(c.state);
  connection["server"] = textOrNull(c.server);
  connection["since"] = valueOrNull(frpc::Rfc3339(c.since));
  connection["lastError"] = c.lastError.empty() ? Json(nullptr) : Json(frpc::LineAsData(c.lastError));
  connection["why"] = c.state == frpc::Connection::State::kUnknown ? Json(c.unknownWhy) : Json(nullptr);
  connection["wokeAt"] = c.wokeAt ? valueOrNull(frpc::Rfc3339(*c.wokeAt)) : Json(nullptr);
  return connection;
}

Json proxyObject(const frpc::ProxyState& state) {
  Json proxy;
  proxy["name"] = state.name;
  proxy["type"] = state.type;
  proxy["status"] = state.status;
  proxy["remote"] = textOrNull(net::RedactUserinfo(state.remoteAddr));
  proxy["error"] = textOrNull(net::RedactUserinfo(state.error));
  return proxy;
}

void addProxies(Json& document, const runner::Facts& facts) {
  const std::optional<runner::ProxyReport>& report = facts.proxies;
  std::string why = notReadWhy(facts);
  Json list = nullptr;
  if (report && report->asked && report->states) {
    list = Json::array();
    for (const frpc::ProxyState& state : *report->states) list.push_back(proxyObject(state));
  } else if (report && report->asked) {
    why = "查询代理状态失败：" + frpc::DescribeAdminApiFailure(report->states.error(), report->settings);
  } else if (report && report->unreadable) {
    why = "读不了 frpc 运行的配置：" + util::unicode::Escape(report->unreadable->message());
  } else if (report) {
    why = "frpc 运行的配置没有启用管理接口（webServer.port）";
  }
  withReason(document, "proxies", std::move(list), why);
}

Json autostartObject(const runner::Facts& facts) {
  const bool ours = facts.mode == runner::ModeService;
  const std::optional<autostart::Job>& job = ours ? facts.job : facts.foreignAgent ? facts.foreignAgent->job : std::nullopt;
  Json autostart;
  autostart["installed"] = ours || facts.foreignAgent.has_value();
  Json loaded = job ? Json(job->loaded) : Json(nullptr);
  if (!ours && !facts.foreignAgent) loaded = false;
  withReason(autostart, "loaded", loaded, "launchd 没有说明自启服务的状态");
  Json disabled = false;
  std::string disabledWhy;
  // Asked of launchd only when the job does not run: a running job is not switched off.
  if (ours) disabled = facts.switchedOff;
  if (!ours && facts.foreignAgent && !(job && job->loaded)) {
    const auto& off = facts.foreignSwitchedOff;
    disabled = off && *off ? Json(**off) : Json(nullptr);
    disabledWhy = off && !*off ? util::unicode::Escape(off->error().message()) : "没有询问 launchd";
  }
  withReason(autostart, "disabled", disabled, disabledWhy);
  autostart["elsewhere"] = facts.foreignAgent.has_value() || facts.agentElsewhere;
  withReason(autostart, "session", valueOrNull(facts.graphicalSession), "launchd 没有回答");
  return autostart;
}

// Escapes, as \uXXXX, every character of the dumped document that JSON lets
// through unescaped but a terminal may act on (DEL, C1 controls, format
// characters): they stand only inside strings, where an escape means the same.
std::string terminalSafe(const std::string& dumped) {
  std::string safe;
  safe.reserve(dumped.size());
  std::string_view rest = dumped;
  while (!rest.empty()) {
    const util::unicode::Decoded d = util::unicode::DecodeRune(rest);
    if (d.rune < 0x7f || util::unicode::IsPrint(d.rune)) {
      safe.append(rest.substr(0, d.size));
    } else {
      auto escape = [&safe](unsigned unit) {
        char text[16];
        std::snprintf(text, sizeof text, "\\u%04x", unit);
        safe += text;
      };
      if (d.rune > 0xFFFF) {
        escape(0xD800 + ((d.rune - 0x10000) >> 10));
        escape(0xDC00 + ((d.rune - 0x10000) & 0x3FF));
      } else {
        escape(d.rune);
      }
    }
    rest.remove_prefix(d.size);
  }
  return safe;
}

}  // namespace

std::string_view ConnectionStateName(frpc::Connection::State state) {
  switch (state) {
    case frpc::Connection::State::kConnected: return "connected";
    case frpc::Connection::State::kStuck: return "stuck";
    case frpc::Connection::State::kLost: return "lost";
    case frpc::Connection::State::kNeverLoggedIn: return "never";
    case frpc::Connection::State::kUnknown: break;
  }
  return "unknown";
}

std::string StatusJson(const runner::Facts& facts, const util::Environment& env) {
  Json document;
  document["version"] = kStatusJsonVersion;
  document["directory"] = env.BaseDir;
  document["frpc"] = frpcObject(facts);
  withReason(document, "connection", facts.connection ? connectionObject(*facts.connection) : Json(nullptr),
             notReadWhy(facts));
  addProxies(document, facts);
  const bool supported = env.AutostartKind == util::AutostartKindLaunchd;
  const std::string autostartWhy = facts.autostartUnreadable
                                       ? "无法读取自启服务：" + util::unicode::Escape(facts.autostartUnreadable->message())
                                       : "本机不支持自启服务";
  withReason(document, "autostart", supported && !facts.autostartUnreadable ? autostartObject(facts) : Json(nullptr),
             autostartWhy);
  Json config;
  config["path"] = env.ConfigPath;
  // After a reload that timed out, which file frpc runs is not known until frpc's proxy list tells.
  const bool unknown = facts.runningConfig && facts.runningConfig->reloadUnknown;
  withReason(config, "changedSinceStart",
             facts.runningConfig && !unknown ? Json(facts.runningConfig->deployedIsNewer) : Json(nullptr),
             unknown ? "上一次重新加载的结果未知，不知道 frpc 运行的是哪一份配置" : notReadWhy(facts));
  document["config"] = std::move(config);
  // Invalid UTF-8 (a path, frpc's words) becomes U+FFFD rather than an exception.
  return terminalSafe(document.dump(2, ' ', false, Json::error_handler_t::replace)) + "\n";
}

}  // namespace relaydeck::menu
