#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "net/url.h"
#include "util/unicode.h"

namespace relaydeck::doctor {

namespace {

using Outcome = net::Carried::Outcome;

Line reachLine(const ProxyReachFacts& r) {
  const std::string name = util::unicode::Escape(r.name);
  if (!r.checkable) {
    const std::string type = util::unicode::Escape(r.type);
    if (r.type == "tcp" && r.port == 0) {
      return {Line::Mark::kWarning, "代理 " + name + "（tcp）：没有设 remotePort，无法从外部检查", "以 frpc 的报告为准（relaydeck -status）"};
    }
    if (r.type == "http" || r.type == "https") {
      return {Line::Mark::kWarning, "代理 " + name + "（" + type + "）：不知道 frps 的 vhost 端口，无法从外部检查",
              "用浏览器访问该代理的域名确认"};
    }
    if (r.type == "tcp") return {Line::Mark::kWarning, "代理 " + name + "（tcp）：服务器地址未能解析，无法从外部检查", "先解决服务器地址一项"};
    return {Line::Mark::kWarning, "代理 " + name + "（" + type + "）：这类代理无法从这里检查", "以 frpc 的报告为准（relaydeck -status）"};
  }
  const std::string where = util::unicode::Escape(net::HostPort(r.host, r.port));
  const std::string port = std::to_string(r.port);
  if (!r.carried) {
    return {Line::Mark::kWarning, "代理 " + name + "：经 frps 检查 " + where + " 时没有在时限内得到结果",
            "稍后再执行 relaydeck -doctor"};
  }
  switch (r.carried->outcome) {
    case Outcome::kAnswered: return {Line::Mark::kOk, "代理 " + name + "：经 frps " + where + " 连通，收到了本地服务的应答", {}};
    case Outcome::kHeld: return {Line::Mark::kOk, "代理 " + name + "：经 frps " + where + " 连通，连接保持打开", {}};
    case Outcome::kClosed:
      return {Line::Mark::kWarning, "代理 " + name + "：frps 接受了 " + where + " 上的连接，但随即关闭",
              "frpc 多半连不上该代理的本地服务：确认它的 localIP 与 localPort 上的服务在运行"};
    case Outcome::kRefused:
      return {Line::Mark::kFault, "frps 没有在 " + where + " 上为代理 " + name + " 接受连接",
              "确认 frpc 已登录且该代理启动成功（relaydeck -status、relaydeck -logs）；frps 在运行时，再确认 frps 所在机器的防火墙放行端口 " + port};
    case Outcome::kNoAnswer:
      return {Line::Mark::kWarning,
              "代理 " + name + "：连接 " + where + " 在 " + std::to_string(kConnectTimeout.count()) + " 秒内没有应答",
              "frps 所在机器或途中的防火墙可能丢弃了发往端口 " + port + " 的连接：放行该端口"};
    case Outcome::kFailed: break;
  }
  return {Line::Mark::kWarning, "代理 " + name + "：无法连接 " + where + "（" + util::unicode::Escape(r.carried->error) + "）",
          "检查本机的网络"};
}

}  // namespace

std::vector<Line> ProxyReachLines(const Facts& f) {
  std::vector<Line> lines;
  for (const ProxyReachFacts& reach : f.proxyReach) lines.push_back(reachLine(reach));
  return lines;
}

}  // namespace relaydeck::doctor
