#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "autostart/launchd.h"
#include "net/url.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::doctor {

namespace {

std::string listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) util::AppendListed(text, util::unicode::Escape(name));
  return text;
}

// frps refused one of this frpc's proxies as a name it already has (its log since the start).
bool refusedAsExisting(const Facts& f) {
  for (const LogFacts& log : f.logs) {
    for (const frpc::Event& event : log.events) {
      if (event.kind == frpc::Event::Kind::kProxyFailed && event.reason.find("already exists") != std::string::npos) return true;
    }
  }
  return false;
}

Line otherLine(const Facts& f, const runner::OtherFrpc& other) {
  const std::string who = "其他 frpc：" + runner::DescribeOtherFrpc(other);
  const std::string leaveIt = "relaydeck 不会结束它：";
  if (other.Clashes()) {
    const frpc::Settings& theirs = **other.settings;
    return {Line::Mark::kFault,
            who + " 也以代理 " + listed(other.commonProxies) + " 登录 frps " +
                util::unicode::Escape(net::HostPort(theirs.serverAddr, theirs.serverPort)),
            "frps 只接受同名代理中先登录的一个。" + leaveIt + "不需要它就结束它（kill " + std::to_string(other.pid) +
                "），或在 " + f.configPath + " 中给这些代理换一个 name，再执行 relaydeck -restart"};
  }
  if (!*other.settings) {
    const std::string check = "确认它是否以同名代理登录同一 frps；是的话结束它，或给代理换一个 name";
    // Its arguments could not be read: which configuration it runs is unknown.
    if (other.configFile.empty()) {
      const std::string text = who + "，" + util::unicode::Escape(other.settings->error().message());
      if (refusedAsExisting(f)) return {Line::Mark::kFault, text + "，而 frps 报告本目录的代理已存在", leaveIt + check};
      return {Line::Mark::kWarning, text, leaveIt + check};
    }
    const std::string text = who + "，读不了它的配置（" + util::unicode::Escape(other.settings->error().message()) + "）";
    // frps's own refusal says some frpc has the name: this one may be it.
    if (refusedAsExisting(f)) return {Line::Mark::kFault, text + "，而 frps 报告本目录的代理已存在", leaveIt + check};
    return {Line::Mark::kWarning, text, leaveIt + check};
  }
  if (!other.compared) {
    return {Line::Mark::kWarning, who + "，本目录的配置读不出，无法比较两者的代理", "先解决上面配置一项，再执行 relaydeck -doctor"};
  }
  return {Line::Mark::kOk, who + "，没有与本目录同名的代理登录同一 frps", {}};
}

// Homebrew's frpc service where launchd has it: brew at the Mac loads it
// into gui/UID, brew over SSH into user/UID, sudo brew into system; a fault
// when its frpc is the one that clashes with ours.
Line homebrewLine(const autostart::DomainJob& homebrew, bool clashes) {
  const Line::Mark mark = clashes ? Line::Mark::kFault : Line::Mark::kWarning;
  const std::string pid = homebrew.job.pid != 0 ? "（pid=" + std::to_string(homebrew.job.pid) + "）" : "";
  const std::string label(autostart::kHomebrewFrpcLabel);
  const std::string again = "结束进程后会被再次启动：不需要它就执行 ";
  if (homebrew.domain == "system") {
    return {mark, "其他 frpc：Homebrew 以 root 运行的服务 system/" + label + " 已加载" + pid,
            "它由 launchd 在开机时以 root 启动并保持运行，" + again + "sudo brew services stop frpc"};
  }
  if (homebrew.domain.starts_with("user/")) {
    return {mark, "其他 frpc：Homebrew 的自启服务 " + label + " 已加载在 launchd 的 " + homebrew.domain + " 中（brew 经 SSH 启动）" + pid,
            "它由 launchd 保持运行，" + again + "brew services stop frpc"};
  }
  return {mark, "其他 frpc：Homebrew 的自启服务 " + label + " 已加载" + pid,
          "它由 launchd 在登录时启动并保持运行，" + again + "brew services stop frpc"};
}

}  // namespace

std::vector<Line> OtherFrpcLines(const Facts& f) {
  std::vector<Line> lines;
  if (f.otherFrpcs && !*f.otherFrpcs) {
    lines.push_back({Line::Mark::kWarning, "其他 frpc：无法列出本用户的进程：" + util::unicode::Escape(f.otherFrpcs->error().message()),
                     "用 ps -ax | grep frpc 查看是否还有别的 frpc 在运行"});
  }
  std::vector<std::int64_t> clashing;
  if (f.otherFrpcs && *f.otherFrpcs) {
    for (const runner::OtherFrpc& other : **f.otherFrpcs) {
      lines.push_back(otherLine(f, other));
      if (lines.back().mark == Line::Mark::kFault) clashing.push_back(other.pid);
    }
  }
  for (const autostart::DomainJob& homebrew : f.homebrewAgents) {
    const bool clashes = homebrew.job.pid != 0 && std::find(clashing.begin(), clashing.end(), homebrew.job.pid) != clashing.end();
    lines.push_back(homebrewLine(homebrew, clashes));
  }
  return lines;
}

}  // namespace relaydeck::doctor
