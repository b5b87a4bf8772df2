#include <optional>
#include <string>

#include "frpc/program.h"
#include "install/install.h"
#include "install/payload.h"
#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/cancel.h"
#include "util/output.h"

namespace relaydeck::menu {

namespace {

std::string shownVersion(const std::optional<std::string>& version) { return version ? *version : "未知"; }

}  // namespace

std::string InstalledVersion(const std::string& path) { return shownVersion(frpc::Version(path)); }

util::Status HandleUpdateBinary(util::Environment env, util::Output& out, util::Output& err) {
  if (env.OS != "darwin" || env.Arch != "arm64") {
    err << "当前仅支持在 macOS arm64 上安装 frpc。\n";
    return util::Fail(install::ErrUnsupportedPlatform());
  }
  // It stops and starts a running frpc, and a file written as root would be root's.
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  // Stop, replace and start again run whole, and the outcome is said, before a signal ends the program.
  util::SignalHold hold;
  runner::Runner runner = runner::New(env);
  LaunchDisplays displays(runner, out);
  auto updated = runner.Update(install::FrpcPayload());
  displays.wait.End();
  // Unwritten: the old file stays, and whatever was stopped for it runs again.
  if (!updated) {
    err << "更新 frpc 失败：" + updated.error().message() + "\n";
    return util::Fail(updated.error());
  }
  if (updated->unchanged) {
    out << "frpc 已是内置版本（" + shownVersion(updated->to) + "），无需更新：" + env.BinaryPath + "\n";
    return {};
  }
  const std::string versions =
      "（版本：" + (updated->installed ? "" : shownVersion(updated->from) + " → ") + shownVersion(updated->to) + "）";
  if (updated->restarted && !*updated->restarted) {
    const util::Error& failure = updated->restarted->error();
    err << "frpc 已更新" + versions + "，但重新启动失败：" + failure.message() + "\n";
    reportTunnelDown(env, err);
    return util::Fail(failure);
  }
  if (updated->installed) {
    out << "frpc 已安装到：" + env.BinaryPath + versions + "\n";
  } else if (!updated->restarted) {
    out << "frpc 已更新：" + env.BinaryPath + versions + "\n";
  } else {
    const runner::Launched& launched = **updated->restarted;
    out << "frpc 已更新并重新启动（模式：" + launched.mode + "）：" + env.BinaryPath + versions + "\n";
    return reportLaunch(launched, true, env, out, err);
  }
  return {};
}

}  // namespace relaydeck::menu
