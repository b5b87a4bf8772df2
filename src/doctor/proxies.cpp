// The proxies of the configuration and the admin API's access.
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

// The admin API hands out the configuration, token included, and changes it:
// only the user, with a password, on this Mac.
void checkAdminApiAccess(const frpc::Settings& settings, const std::string& configPath, const frpc::KeyNames& keys,
                         Lines& out) {
  // The two tests are independent: an API without a password that also listens beyond loopback
  // gets both warnings.
  if (settings.webServerPassword.empty()) {
    out.warn("管理接口：没有设置密码，本机的任何程序（以及借助 DNS 重绑定的网页）都能读出含令牌的配置或修改它",
             "在 " + configPath + " 中设置 " + key(keys.webServerUser) + " 与 " + key(keys.webServerPassword) +
                 "，再执行 relaydeck -restart");
  }
  if (!net::IsLoopbackHost(settings.webServerAddr)) {
    // The advice uses the quote that goes with these key names, so that the value can be pasted
    // into the configuration as shown.
    const std::string quote(keys.quote);
    out.warn("管理接口：" + key(keys.webServerAddr) + " 为 " + escaped(settings.webServerAddr) +
                 "，不只在本机回环地址上监听，网络中的其他设备也能访问它",
             "在 " + configPath + " 中把 " + key(keys.webServerAddr) + " 改为 " + quote + "127.0.0.1" + quote +
                 "，再执行 relaydeck -restart");
  }
}

}  // namespace

// A row of gates, each needing the one before: a readable configuration, an admin API, an answer
// from it, and proxies in that answer. Only then is each proxy judged by itself.
void checkProxies(const Facts& f, Lines& out) {
  const ProxyFacts& p = f.proxies;
  if (auto why = unread(f)) return out.warn("代理：未检查（" + *why + "）", "frpc 的代理是否启动：执行 relaydeck -logs 查看");
  const auto& settings = tunnelSettings(f);
  // Everything below dereferences the settings, so this return must stay ahead of it.
  if (!settingsRead(settings)) return;
  const frpc::KeyNames& keys = keysOf(f);
  if (!p.adminApi) {
    return out.warn("代理：配置未开启 frpc 的管理接口，无法逐个查看代理的状态",
                    "在 " + f.configPath + key(keys.commonPlace) + "加入 " + frpc::AdminApiSettings(keys, "（只有你知道的密码）") +
                        "，再执行 relaydeck -restart");
  }
  // Done before the states are looked at, so the access warnings appear even when frpc's status is
  // absent or failed.
  checkAdminApiAccess(**settings, f.configPath, keys, out);
  // No states at all means there is no result to judge, which is silent; an error inside them is
  // the fault below.
  if (!p.states) return;
  if (!*p.states) {
    return out.fault("代理：frpc status 失败：" + escaped(p.states->error().message()),
                     "确认运行中的 frpc 用的是 " + f.configPath + " 的 " + key(keys.webServerSection) +
                         " 设置；改过配置就执行 relaydeck -restart");
  }
  // The configured proxies tell the two empty reports apart: with some configured, frpc has not
  // logged in; with none, there is nothing to start.
  const std::vector<frpc::ProxySettings>& configured = (*settings)->proxies;
  if ((*p.states)->empty() && !configured.empty()) {
    // frpc has proxies to report only once it is logged in.
    std::string names;
    // Names come from the configuration here, since frpc itself reported none.
    for (const frpc::ProxySettings& proxy : configured) {
      util::AppendListed(names, escaped(proxy.name) + "（" + escaped(proxy.type) + "）");
    }
    return out.fault("代理：frpc 还没有登录 frps，配置中的代理都未启动：" + names, "先按上面的提示让 frpc 登录 frps");
  }
  if ((*p.states)->empty()) return out.warn("代理：frpc 没有报告任何代理", "在 " + f.configPath + " 中加入 [[proxies]]");
  for (const ProxyState& s : **p.states) {
    const std::string name = "代理 " + escaped(s.name) + "（" + escaped(s.type) + "）：" + escaped(s.status);
    // Only this exact status counts as working. Any other one is a fault, and its advice is chosen
    // from frpc's error text.
    if (s.status == "running") {
      // An stcp or xtcp proxy has no address on frps: its visitors reach it.
      out.ok(name + "，" + escaped(s.localAddr) + (s.remoteAddr.empty() ? "" : " → " + escaped(s.remoteAddr)));
    } else {
      out.fault(name + (s.error.empty() ? "" : "：" + escaped(s.error)), adviceFor(s.error, f));
    }
  }
}

}  // namespace relaydeck::doctor::internal
