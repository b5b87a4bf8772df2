// frps: whether its address resolves and whether it accepts connections.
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

// label names the configuration judged, when two are; nextStart: the deployed
// file's server, which only frpc's next start uses.
void checkServer(const Facts& f, const ReachFacts& r, const std::string& label, bool nextStart, const TunnelState& state,
                 Lines& out) {
  const std::string host = escaped(r.host);
  const frpc::KeyNames& keys = keysOf(f);
  const std::string fixName = "检查 " + f.configPath + " 中 " + key(keys.serverAddr) + " 的拼写，以及本机的网络与 DNS 设置";
  // The same finding weighs less for the next start's server: it does not affect the frpc running
  // now, so it becomes a warning.
  auto fault = [&](std::string text, std::string advice) {
    if (nextStart) return out.warn(std::move(text), "下次启动前修正：" + std::move(advice));
    out.fault(std::move(text), std::move(advice));
  };
  if (!r.numeric) {
    // An empty result means the lookup did not finish in time; a result holding an error means
    // that it failed.
    if (!r.resolved) {
      return fault("服务器地址：" + host + " 在 " + std::to_string(kResolveTimeout.count()) + " 秒内未能解析" + label, fixName);
    }
    if (!*r.resolved) return fault("服务器地址：无法解析 " + escaped(r.resolved->error().message()) + label, fixName);
    std::string addresses;
    for (const std::string& address : **r.resolved) util::AppendListed(addresses, escaped(address));
    out.ok("服务器地址：" + host + " 解析为 " + addresses + label);
  }
  const std::string where = escaped(net::HostPort(r.host, r.port));
  // Both ways out of this block return, so a UDP protocol never reaches the TCP result below.
  if (overUDP(r.protocol)) {
    // A TCP dial says nothing of a UDP port, and a UDP one answers nobody but frpc.
    const std::string over = r.protocol + "（UDP）";
    // The log speaks only of the server frpc uses now, so it proves nothing for the next one. The
    // login is the last one recorded: a later connection failure replaces a success and leads to
    // the warning.
    if (!nextStart && state.login && state.login->kind == frpc::Event::Kind::kLoginSuccess) {
      return out.ok("服务器：frpc 经 " + over + "登录了 " + where + "（据 frpc 的日志）" + label);
    }
    return out.warn("服务器：" + where + " 经 " + over + "连接，无法从这里检查它是否应答" + label,
                    "以 frpc 自己的登录结果为准（relaydeck -logs），并确认防火墙放行该 UDP 端口");
  }
  // Without a result of the dial, nothing is claimed about the server.
  if (!r.connected) return;
  const std::string direct = r.viaProxy ? "（直连检查，未经 " + key(keys.proxyURL) + "）" : "";
  if (*r.connected) return out.ok("服务器：" + where + " 接受 TCP 连接" + direct + label);
  const std::string failed = "服务器：无法连接 " + where + "（" + r.connected->error().message() + "）" + direct + label;
  // The check dialled directly while frpc goes through its proxy, so a failure here does not show
  // that frpc's own path is broken.
  if (r.viaProxy) return out.warn(failed, "frpc 经 " + key(keys.proxyURL) + " 连接 frps：确认代理可用，直连不通未必是故障");
  fault(failed, "确认 frps 在运行、" + f.configPath + " 中的 " + key(keys.serverAddr) + " 与 " + key(keys.serverPort) +
                    " 正确，且防火墙放行该端口");
}

}  // namespace

// Normally judges one server. When the running frpc's configuration is stale it can judge two, the
// one in use and the one for the next start, and labels each with its file.
void checkReach(const Facts& f, const TunnelState& state, Lines& out) {
  if (auto why = unread(f)) return out.warn("服务器：未检查（" + *why + "）", "frpc 是否连上服务器：执行 relaydeck -logs 查看");
  if (!f.stale) {
    if (f.reach) checkServer(f, *f.reach, "", false, state, out);
    return;
  }
  // An empty path falls back to the deployed file's path for the label.
  const std::string running = f.stale->path.empty() ? f.configPath : f.stale->path;
  if (f.reach) checkServer(f, *f.reach, "（依据 " + running + "）", false, state, out);
  // Only this call passes nextStart, which softens its faults and keeps the log's login out of it.
  if (f.stale->nextReach) {
    checkServer(f, *f.stale->nextReach, "（依据 " + f.configPath + "，下次启动时使用）", true, state, out);
  }
}

}  // namespace relaydeck::doctor::internal
