/*
 * Has the running frpc take up the deployed configuration and turns the runner's result into
 * messages and a status. The result is examined in order: no process, start settings unknown, not
 * applied, not recorded, then the state of each proxy. A reload that frpc applied still returns an
 * error when a proxy is not running.
 */
#include <string>

#include "frpc/admin_api.h"
#include "menu/handlers.h"
#include "menu/status_text.h"
#include "runner/runner.h"
#include "util/fs.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

// Why there is nothing to reload, from what runs here instead.
std::string nothingToReload(const runner::Facts& facts) {
  // Strays win over an agent of another directory: with both present, the full status text is the
  // reason given.
  if (!facts.strays.empty()) return FormatStatus(facts);
  if (facts.agentElsewhere) {
    return "运行中的 frpc 属于另一个目录（" + util::unicode::Escape(*facts.agentDirectory) +
           "）的自启服务，用的是那里的配置；请在那个目录中执行 relaydeck -reload";
  }
  return "frpc 未运行；执行 relaydeck -start 启动 frpc（启动时即使用当前配置）";
}

// frpc's refusal of the file or the admin API's failure, in one line.
std::string notApplied(const runner::Reloaded& reloaded) {
  // Reads the error at once, so call it only after applied has failed.
  const util::Error& error = reloaded.applied.error();
  if (!error.Is(frpc::ErrReloadRefused())) return frpc::DescribeAdminApiFailure(error, reloaded.settings);
  if (!reloaded.refusalReason.empty()) return "frpc 没有接受新配置：" + reloaded.refusalReason;
  return "frpc 没有接受新配置（" + util::unicode::Escape(util::unicode::TrimSpace(error.message())) +
         "），原因见 frpc 的日志（relaydeck -logs）";
}

// The proxies that do not run after the reload, each with why: "" when all run.
std::string failedProxies(const std::vector<frpc::ProxyState>& states) {
  std::string failed;
  for (const frpc::ProxyState& proxy : states) {
    if (proxy.status == "running") continue;
    // A proxy still starting is reported as timed out; otherwise its own error is shown, or its
    // status when that error is empty, so the brackets name a cause either way.
    const std::string why = frpc::Starting(proxy) ? std::to_string(frpc::kReloadSettleTime.count()) + " 秒内没有结果"
                                                  : util::unicode::Escape(proxy.error.empty() ? proxy.status : proxy.error);
    util::AppendListed(failed, util::unicode::Escape(proxy.name) + "（" + why + "）");
  }
  return failed;
}

}  // namespace

util::Status HandleReload(util::Environment env, util::Output& out, util::Output& err) {
  auto fail = [&err](const std::string& why) -> util::Status {
    err << "重新加载失败：" + why + "\n";
    return util::Fail(why);
  };
  // launchctl as root answers for the system domain, not for this user's agent.
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  auto reloaded = runner::New(env).Reload();
  if (!reloaded) return fail(reloaded.error().message());
  // Must precede the success line below, which dereferences pid.
  if (!reloaded->pid) return fail(nothingToReload(reloaded->facts));
  if (!reloaded->startSettingsKnown) {
    err << "警告：无法得知运行中的 frpc 启动时的配置，不能确认服务器、认证、传输、日志与管理接口的设置没有改过；"
           "重新加载只应用代理与访问者，这些设置改过的话请执行 relaydeck -restart\n";
  }
  if (!reloaded->applied) {
    // Called before the note on an unknown outcome, so the reason is printed first.
    util::Status failed = fail(notApplied(*reloaded));
    if (reloaded->outcomeUnknown) {
      err << "frpc 可能已经应用了新配置，也可能没有；下次执行 relaydeck -status、-doctor 或 -reload 时会按 frpc 的代理列表确认\n";
    }
    return failed;
  }
  if (reloaded->unrecorded) {
    err << "警告：未能记下重新加载后的配置（" + reloaded->unrecorded->message() + "），-doctor 可能仍说 frpc 在用旧配置\n";
  }
  out << "frpc 已重新加载配置（pid=" + std::to_string(*reloaded->pid) + "，进程未重启，未改动的代理上的连接不受影响）\n";
  warnIfHazards(env, err);

  auto states = showProxyStates(reloaded->states, reloaded->settings, out, err);
  if (!states) return util::Fail(states.error());
  const std::string failed = failedProxies(*states);
  if (failed.empty()) return {};
  // The success line is already out by now: the new configuration stays applied, and the failed
  // status reports the proxies alone.
  const std::string line = "代理启动失败：" + failed + "；frpc 仍在运行，会定时重试启动这些代理";
  err << line + "\n";
  return util::Fail(line);
}

}  // namespace relaydeck::menu
