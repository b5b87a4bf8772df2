// What frpc's log says: its size, the errors frpc has not recovered from, Local Network refusals.
#include <algorithm>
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

namespace {

void checkLogFile(const LogFacts& l, bool errors, bool recovered, Lines& out) {
  const std::string path = escaped(l.path);
  if (l.unreadable) return out.warn("日志：无法读取 " + path + "：" + escaped(l.unreadable->message()), "检查该文件的权限");
  if (!l.size) return out.ok("日志：" + path + " 尚不存在");
  if (!errors) {
    out.ok("日志：" + path + "（" + sizeText(*l.size) + "），frpc 最近一次启动后" + (recovered ? "的报错都已恢复" : "没有报错"));
  } else {
    out.ok("日志：" + path + "（" + sizeText(*l.size) + "）");
  }
  if (!l.configured && *l.size > runner::kLogRotateSize) {
    out.warn("日志：" + path + " 已有 " + sizeText(*l.size) + "，超过 " + sizeText(runner::kLogRotateSize),
             "执行 relaydeck -restart，启动前会把它轮转为 " + path.substr(path.rfind('/') + 1) + ".1");
  }
}

}  // namespace

// What frpc reported and has not recovered from, each with the remedy for its kind.
void checkLog(const Facts& f, const TunnelState& state, Lines& out) {
  using Kind = frpc::Event::Kind;
  const std::string& config = f.configPath;
  const frpc::KeyNames& keys = keysOf(f);
  const bool loginFailed = state.login && state.login->kind != Kind::kLoginSuccess;
  const bool errors = loginFailed || state.fatal || !state.proxyFailures.empty() || !state.localFailures.empty();
  if (auto why = unread(f); why && !f.logs.empty()) {
    out.warn("日志：" + key(keys.logTo) + " 指向的文件未检查（" + *why + "），下面只检查 " + escaped(f.logs.front().path),
             "frpc 写入的日志文件以配置中的 " + key(keys.logTo) + " 为准");
  }
  for (const LogFacts& log : f.logs) checkLogFile(log, errors, state.recovered, out);
  if (state.fatal) {
    const std::string reason = printable(state.fatal->reason);
    out.fault("日志：frpc 最近一次启动后报错：" + reason, adviceFor(state.fatal->reason, f));
  }
  // Why frpc ended covers the login that failed before it.
  if (state.fatal) return;
  if (loginFailed && state.login->kind == Kind::kLoginFailed) {
    const std::string reason = printable(state.login->reason);
    out.fault("日志：frps 拒绝了 frpc 的登录：" + reason, adviceFor(state.login->reason, f));
  } else if (loginFailed) {
    const std::string& words = state.login->reason;
    const std::string proxy = proxyOf(f);
    std::string text = "日志：frpc 连不上 frps：";
    if (frpc::IsProxyFailure(words, proxy)) {
      text = "日志：frpc 连不上代理 " + escaped(net::RedactUserinfo(proxy)) + "（" + key(keys.proxyURL) + "）：";
    } else if (frpc::IsNoAnswer(words)) {
      text = "日志：frps 没有应答 frpc 的登录：";
    }
    out.fault(text + printable(words), adviceFor(words, f));
  }
  for (const frpc::Event& failed : state.proxyFailures) {
    const std::string reason = printable(failed.reason);
    out.fault("日志：代理 " + printable(failed.proxy) + " 启动失败：" + reason, adviceFor(failed.reason, f));
  }
  for (const frpc::Event& failed : state.localFailures) {
    // A probe of this doctor's may have caused it: one proven through since is the answer now.
    const auto proven = std::find_if(f.proxyReach.begin(), f.proxyReach.end(), [&](const ProxyReachFacts& r) {
      return r.name == failed.proxy && ProvenThrough(r);
    });
    if (proven != f.proxyReach.end()) continue;
    const std::string name = printable(failed.proxy);
    out.warn("日志：代理 " + name + " 最近一次连接本地服务失败：" + printable(failed.reason),
             "确认代理 " + name + " 的本地服务在运行并接受连接（" + config + " 中它的 " + key(keys.localIP) + " 与 " +
                 key(keys.localPort) + "）；这与 frps 无关");
  }
}

// frpc's own words on a connection it could not make, when they say there was
// no route to an address on the local network (or that it is down): on macOS
// 15 and later, for the agent's frpc most likely Local Network privacy
// holding it back; for a background frpc first a route or a firewall.
void checkLocalNetworkRefusal(const Facts& f, const TunnelState& state, Lines& out) {
  if (!f.localNetworkPrivacy) return;
  std::vector<const frpc::Event*> failures;
  if (state.fatal) failures.push_back(&*state.fatal);
  if (state.login) failures.push_back(&*state.login);
  for (const frpc::Event& failed : state.localFailures) failures.push_back(&failed);
  // Local Network privacy holds back an agent's frpc; one started from
  // Terminal or over SSH is spared it.
  const bool agent = f.running && f.running->mode == runner::ModeService && f.running->record.kind != Kind::kOurs;
  for (const frpc::Event* failed : failures) {
    auto address = autostart::NoRouteToLocalNetwork(failed->reason);
    if (!address) continue;
    const std::string said = "本地网络：frpc 连接 " + escaped(*address) + " 时报 " + autostart::UnreachableSymptom(failed->reason);
    if (agent) return out.warn(said + "，很可能是 macOS 的本地网络权限未允许自启服务中的 frpc", autostart::LocalNetworkAdvice());
    return out.warn(said + "，先要查的是路由和防火墙", autostart::BackgroundUnreachableAdvice(*address));
  }
}

}  // namespace relaydeck::doctor::internal
