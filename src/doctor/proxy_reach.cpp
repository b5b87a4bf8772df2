/*
 * Turns the probe of each proxy's remote port into report lines. Each probe result becomes a
 * Reached, which holds a line for that proxy alone, wording for a group, and the kind that decides
 * who shares a line. ProxyReachLines first collects and counts these, then writes single lines for
 * small groups and one summary for large ones. A proxy that frpc did not start and whose port
 * nothing accepted yields no line.
 */
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "frpc/log.h"
#include "net/url.h"
#include "util/unicode.h"

// Each proxy tried through frps: one line per outcome that proxies share, so
// that a hundred proxies with one fault read as one line.
namespace relaydeck::doctor {

namespace {

using Outcome = net::Carried::Outcome;

// More proxies than this with one outcome share one line, naming the first of them.
constexpr std::size_t kOwnLines = 3;

// What one proxy's probe showed, and how a line for several such proxies reads.
struct Reached {
  // Whatever varies in the group wording or its advice must be part of the kind, because the
  // summary takes both from the first member.
  std::string kind;  // proxies of one kind share a line
  Line line;         // the proxy's own line
  Line::Mark mark = Line::Mark::kOk;
  std::string many;    // "{N} 个代理…：" the line for several, before their names
  std::string advice;  // the advice for several
};

// Explains why a proxy could not be probed, from its type and port. The order counts: a tcp proxy
// without a port is taken first, so a tcp proxy that gets past that test is reported as having an
// unresolved server address.
Reached uncheckable(const ProxyReachFacts& r, const std::string& name) {
  const std::string type = util::unicode::Escape(r.type);
  using M = Line::Mark;
  if (r.type == "tcp" && r.port == 0) {
    return {"no remote port", {M::kWarning, "代理 " + name + "（tcp）：没有设 remotePort，无法从外部检查", "以 frpc 的报告为准（relaydeck -status）"},
            M::kWarning, "个 tcp 代理没有设 remotePort，无法从外部检查：", "以 frpc 的报告为准（relaydeck -status）"};
  }
  if (r.type == "http" || r.type == "https") {
    // The type is in the kind, so http and https proxies are counted and summarised apart.
    return {"vhost " + type,
            {M::kWarning, "代理 " + name + "（" + type + "）：不知道 frps 的 vhost 端口，无法从外部检查", "用浏览器访问该代理的域名确认"},
            M::kWarning, "个 " + type + " 代理：不知道 frps 的 vhost 端口，无法从外部检查：", "用浏览器访问这些代理的域名确认"};
  }
  if (r.type == "tcp") {
    return {"unresolved", {M::kWarning, "代理 " + name + "（tcp）：服务器地址未能解析，无法从外部检查", "先解决服务器地址一项"},
            M::kWarning, "个 tcp 代理：服务器地址未能解析，无法从外部检查：", "先解决服务器地址一项"};
  }
  return {"type " + type, {M::kWarning, "代理 " + name + "（" + type + "）：这类代理无法从这里检查", "以 frpc 的报告为准（relaydeck -status）"},
          M::kWarning, "个 " + type + " 代理无法从这里检查：", "以 frpc 的报告为准（relaydeck -status）"};
}

// Gives the finding for one proxy, or nullopt when there is nothing to add to what the log already
// says.
std::optional<Reached> reached(const ProxyReachFacts& r) {
  using M = Line::Mark;
  const std::string name = util::unicode::Escape(r.name);
  if (!r.checkable) return uncheckable(r, name);
  const std::string where = util::unicode::Escape(net::HostPort(r.host, r.port));
  const std::string port = std::to_string(r.port);
  const std::string local = util::unicode::Escape(net::HostPort(r.localIP, r.localPort));
  // True for the outcomes where something accepted the connection, even if it then stayed silent
  // or closed. Refused, unanswered and failed connections do not count, nor does a probe without
  // an outcome.
  const bool answered = r.carried && (r.carried->outcome == Outcome::kAnswered || r.carried->outcome == Outcome::kCarriedOn ||
                                      r.carried->outcome == Outcome::kHeld || r.carried->outcome == Outcome::kClosed);
  // This must precede the switch: for a proxy that was not started, an answer would otherwise read
  // as a working tunnel.
  if (!r.notStarted.empty()) {
    // frpc did not start it: whatever takes the port is not our tunnel, and the log's line names the refusal.
    if (!answered) return std::nullopt;
    const std::string text = "代理 " + name + "：frpc 报告它没有启动（" + frpc::PrintableLine(r.notStarted) + "），而 " + where +
                             " 上接受连接的是别的程序";
    const std::string advice = "那不是你的本地服务：在配置中为该代理换一个 remotePort，或停止 frps 所在机器上占用该端口的程序，再执行 relaydeck -restart";
    return Reached{"taken", {M::kWarning, text, advice}, M::kWarning,
                   "个代理没有启动，而它们的远程端口上接受连接的是别的程序：",
                   "那不是你的本地服务：在配置中为这些代理换 remotePort，或停止占用这些端口的程序，再执行 relaydeck -restart"};
  }
  // Also guards the switch below, which dereferences the outcome.
  if (!r.carried) {
    return Reached{"no outcome", {M::kWarning, "代理 " + name + "：经 frps 检查 " + where + " 时没有在时限内得到结果", "稍后再执行 relaydeck -doctor"},
                   M::kWarning, "个代理经 frps 检查时没有在时限内得到结果：", "稍后再执行 relaydeck -doctor"};
  }
  switch (r.carried->outcome) {
    case Outcome::kAnswered:
      return Reached{"answered", {M::kOk, "代理 " + name + "：经 frps " + where + " 连通，收到了本地服务的应答", {}}, M::kOk,
                     "个代理经 frps 连通，收到了本地服务的应答：", {}};
    case Outcome::kCarriedOn:
      return Reached{"carried on", {M::kOk, "代理 " + name + "：经 frps " + where + " 连通，frpc 为这个连接连上了本地服务 " + local, {}},
                     M::kOk, "个代理经 frps 连通，frpc 为每个连接连上了本地服务：", {}};
    case Outcome::kHeld: {
      const std::string advice =
          "frps 或 frpc 没有把连接转给本地服务（frps 可能被挂起或卡住，或 frpc 已与 frps 断开）：先看上面的连接一项；frps 正常时执行 relaydeck -restart";
      // The hold time is counted in milliseconds and shown in whole seconds: 3000 reads as 3, and
      // 1500 would read as 1.
      return Reached{"held",
                     {M::kWarning, "代理 " + name + "：frps 接受了 " + where + " 上的连接，但 " + std::to_string(kCarryHold.count() / 1000) +
                                       " 秒内既没有本地服务的应答，也不见 frpc 连接本地服务 " + local,
                      advice},
                     M::kWarning, "个代理：frps 接受了连接，但既没有本地服务的应答，也不见 frpc 连接本地服务：", advice};
    }
    case Outcome::kClosed:
      return Reached{"closed",
                     {M::kWarning, "代理 " + name + "：frps 接受了 " + where + " 上的连接，但随即关闭",
                      "frpc 多半连不上该代理的本地服务：确认它的 localIP 与 localPort 上的服务在运行"},
                     M::kWarning, "个代理：frps 接受了连接，但随即关闭：", "frpc 多半连不上这些代理的本地服务：确认它们的 localIP 与 localPort 上的服务在运行"};
    case Outcome::kRefused:
      return Reached{"refused",
                     {M::kFault, "frps 没有在 " + where + " 上为代理 " + name + " 接受连接",
                      "确认 frpc 已登录且该代理启动成功（relaydeck -status、relaydeck -logs）；frps 在运行时，再确认 frps 所在机器的防火墙放行端口 " + port},
                     M::kFault, "个代理的远程端口上，frps 没有接受连接：",
                     "确认 frpc 已登录且这些代理启动成功（relaydeck -status、relaydeck -logs）；frps 在运行时，再确认 frps 所在机器的防火墙放行这些端口"};
    case Outcome::kNoAnswer: {
      // Unlike the hold time above, this count is already in seconds and is printed as it is.
      const std::string seconds = std::to_string(kConnectTimeout.count());
      return Reached{"no answer",
                     {M::kWarning, "代理 " + name + "：连接 " + where + " 在 " + seconds + " 秒内没有应答",
                      "frps 所在机器或途中的防火墙可能丢弃了发往端口 " + port + " 的连接：放行该端口"},
                     M::kWarning, "个代理的远程端口在 " + seconds + " 秒内没有应答：", "frps 所在机器或途中的防火墙可能丢弃了发往这些端口的连接：放行这些端口"};
    }
    // Leaves the switch for the return below, which carries the error text.
    case Outcome::kFailed: break;
  }
  // The error is part of the kind, so proxies share a line only when they failed for the same
  // reason. The kind keeps the raw text, while what is shown is escaped.
  return Reached{"failed " + r.carried->error,
                 {M::kWarning, "代理 " + name + "：无法连接 " + where + "（" + util::unicode::Escape(r.carried->error) + "）", "检查本机的网络"},
                 M::kWarning, "个代理的远程端口无法连接（" + util::unicode::Escape(r.carried->error) + "）：", "检查本机的网络"};
}

}  // namespace

// Needs two passes: whether a proxy gets its own line depends on how many share its kind, which is
// known only after all have been read.
std::vector<Line> ProxyReachLines(const Facts& f) {
  std::vector<Reached> all;
  std::vector<std::string> names;
  std::map<std::string, std::size_t> count;
  for (const ProxyReachFacts& reach : f.proxyReach) {
    if (auto one = reached(reach)) {
      // Counted before the move below, which empties the kind.
      ++count[one->kind];
      all.push_back(std::move(*one));
      // Added in step with the findings, so one index serves both lists. A proxy without a finding
      // is in neither.
      names.push_back(util::unicode::Escape(reach.name));
    }
  }
  std::vector<Line> lines;
  std::map<std::string, bool> said;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Reached& r = all[i];
    // Three proxies of a kind still get a line each; a fourth turns them all into one summary.
    if (count[r.kind] <= kOwnLines) {
      lines.push_back(r.line);
      continue;
    }
    // The summary stands where the kind's first proxy was, and the later ones are skipped.
    if (said[r.kind]) continue;
    said[r.kind] = true;
    std::string listed;
    std::size_t shown = 0;
    // Starting at i loses nothing, since i is the first of its kind. With five refused proxies the
    // line gives the count 5 and the first three names.
    for (std::size_t j = i; j < all.size() && shown < kOwnLines; ++j) {
      if (all[j].kind != r.kind) continue;
      listed += (shown++ ? "、" : "") + names[j];
    }
    lines.push_back({r.mark, std::to_string(count[r.kind]) + " " + r.many + listed + " 等", r.advice});
  }
  return lines;
}

// Stricter than an accepted connection: frps can accept one and then hold or close it, which does
// not show that the local service was reached.
bool ProvenThrough(const ProxyReachFacts& reach) {
  return reach.carried && (reach.carried->outcome == Outcome::kAnswered || reach.carried->outcome == Outcome::kCarriedOn);
}

}  // namespace relaydeck::doctor
