#include <string>

#include "autostart/launchd.h"
#include "autostart/manager.h"
#include "frpc/settings.h"
#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/cancel.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

constexpr const char* kUnsupportedPlatform = "不支持的自启平台";

constexpr const char* kLoginItemsNote =
    "macOS 将通知“已添加后台项目”。请保持 系统设置 › 通用 › 登录项 中 frpc 的开关为打开状态，关闭后 frpc "
    "将不会在登录时启动。\n";

// What keeps the agent from starting at login, in the running macOS's words:
// the Login Items switch from 13 on, launchd's disabled override before.
std::string loginNote() {
  if (auto enable = autostart::EnableOverrideCommand()) {
    return "若自启服务被 launchd 禁用（launchctl disable 或 unload -w），frpc 将不会在登录时启动；执行 " + *enable +
           " 可解除。\n";
  }
  return kLoginItemsNote;
}

void warnIfProxySet(util::Output& err) {
  const std::string names = autostart::ProxyVariablesSet();
  if (names.empty()) return;
  err << "注意：当前设置了 " + names +
             "，自启服务中的 frpc 不会继承这些环境变量；要让 frpc 始终经代理连接服务器，请在配置文件中设置 "
             "transport.proxyURL。\n";
}

// launchd does not hand the shell's variables to the agent: a name the
// configuration takes from the environment is "<no value>" to its frpc.
void warnIfAgentLacksVariables(const util::Environment& env, util::Output& err) {
  auto settings = frpc::ReadDeployedSettings(env);
  if (!settings) return;
  const std::string missing = autostart::MissingInAgent(settings->envNames);
  if (missing.empty()) return;
  err << "注意：配置文件用到环境变量 " + missing + "，自启服务中的 frpc 没有这些变量，会把它们读成 <no value>；请在 " +
             env.ConfigPath + " 中直接写出这些值。\n";
}

}  // namespace

util::Status HandleEnableService(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  util::SignalHold hold;  // the outcome line too is said before a signal ends the program
  auto manager = autostart::NewManager(env);
  if (!manager) {
    err << "当前系统暂不支持自动安装自启服务，请手动配置。\n";
    return util::Fail(kUnsupportedPlatform);
  }
  const util::AutostartKind kind = manager->Kind();
  // The runner hands frpc over: no background frpc may run beside the agent's.
  runner::Runner runner(env, std::move(manager));
  LaunchDisplays displays(runner, out);
  auto enabled = runner.EnableService();
  displays.wait.End();
  if (!enabled) {
    err << "安装自启服务失败：" << enabled.error().message() << "\n";
    warnIfPlaceholder(env, err);
    return util::Fail(enabled.error());
  }
  out << "自启服务已安装（类型：" << kind << "）\n";
  warnIfHazards(env, err);
  util::Status reported = reportLaunch(*enabled, false, env, out, err);
  if (kind == util::AutostartKindLaunchd) out << loginNote();
  warnIfProxySet(err);
  warnIfAgentLacksVariables(env, err);
  warnIfPrivacyProtected(env, err);
  warnIfLocalNetwork(env, err);
  warnIfManyProxies(env, err);
  return reported;
}

util::Status HandleDisableService(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  auto manager = autostart::NewManager(env);
  if (!manager) {
    err << "当前系统未提供自启服务管理。\n";
    return util::Fail(kUnsupportedPlatform);
  }
  // Unloaded and removed whole, and the outcome said, before a signal ends the program.
  util::SignalHold hold;
  const util::AutostartKind kind = manager->Kind();
  runner::Runner runner(env, std::move(manager));
  TeardownDisplay teardown;
  teardown.Attach(runner);
  auto disabled = runner.DisableService();
  if (!disabled) {
    err << "卸载自启服务失败：" << disabled.error().message() << "\n";
    return util::Fail(disabled.error());
  }
  if (!disabled->removed) {
    out << "未安装自启服务，无需卸载（类型：" << kind << "）\n";
    return {};
  }
  out << "自启服务已卸载（类型：" << kind << "）";
  if (disabled->formerOwner) {
    out << "，它属于另一个目录（运行 " << util::unicode::Escape(*disabled->formerOwner) << "，该文件已不存在）";
  }
  if (disabled->stoppedFrpc) out << "，frpc 已停止";
  if (disabled->noLogin) out << "：当前用户没有在这台 Mac 上登录，launchd 中没有需要卸载的任务，已删除自启配置文件";
  out << "\n";
  return {};
}

}  // namespace relaydeck::menu
