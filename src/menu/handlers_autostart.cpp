#include "autostart/manager.h"
#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/output.h"

namespace relaydeck::menu {

namespace {

constexpr const char* kUnsupportedPlatform = "不支持的自启平台";

}  // namespace

util::Status HandleEnableService(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  auto manager = autostart::NewManager(env);
  if (!manager) {
    err << "当前系统暂不支持自动安装自启服务，请手动配置。\n";
    return util::Fail(kUnsupportedPlatform);
  }
  const util::AutostartKind kind = manager->Kind();
  // The runner hands frpc over: no background frpc may run beside the agent's.
  runner::Runner runner(env, std::move(manager));
  if (auto enabled = runner.EnableService(); !enabled) {
    err << "安装自启服务失败：" << enabled.error().message() << "\n";
    return enabled;
  }
  out << "自启服务已安装（类型：" << kind << "）\n";
  warnIfPrivacyProtected(env, err);
  return {};
}

util::Status HandleDisableService(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  auto manager = autostart::NewManager(env);
  if (!manager) {
    err << "当前系统未提供自启服务管理。\n";
    return util::Fail(kUnsupportedPlatform);
  }
  if (auto disabled = manager->Disable(); !disabled) {
    err << "卸载自启服务失败：" << disabled.error().message() << "\n";
    return disabled;
  }
  out << "自启服务已卸载（类型：" << manager->Kind() << "）\n";
  return {};
}

}  // namespace relaydeck::menu
