/*
 * Deploys a configuration through config::Manager, then tells the user whether the frpc now
 * running still uses older text. The write comes first, so the comparison by the runner judges
 * what was just deployed. A failed inspection drops that hint but not the success.
 */
#include <optional>

#include "config/manager.h"
#include "frpc/explain.h"
#include "frpc/launch_record.h"
#include "frpc/settings.h"
#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/output.h"

namespace relaydeck::menu {

util::Status HandleDeployConfig(util::CancelToken ctx, util::Environment env, const std::string& source,
                                util::Output& out, util::Output& err) {
  config::Manager manager = config::NewManager(env);
  auto deployed = manager.Deploy(std::move(ctx), source);
  if (!deployed) {
    err << "部署配置失败：" << deployed.error().message() << "\n";
    if (deployed.error().Is(net::ErrNoConnection())) {
      err << "提示：本次下载不使用 macOS 的系统代理设置；如需经代理下载，请设置环境变量 https_proxy 或 http_proxy 后重试。\n";
    }
    return util::Fail(deployed.error());
  }
  // Identical text returns here, ahead of the hazard lines, the proxy count warning and the
  // restart hint, so those accompany a real write.
  if (deployed->unchanged) {
    out << "配置未变化，未重新写入（备份保持不变）：" << deployed->path << "\n";
    if (deployed->madePrivate) out << "已把 " << deployed->path << " 改为只有你能读写（其中有 frps 的令牌）\n";
    return {};
  }
  out << "配置已写入：" << deployed->path << "\n";
  err << frpc::WarningLines(deployed->hazards);
  warnIfManyProxies(env, err);
  // frpc reads its configuration once, at its start, and its proxies again on a reload:
  // worth a word only when the text deployed is not what frpc runs with.
  auto facts = runner::New(env).Inspect();
  if (facts && facts->runningConfig && facts->runningConfig->deployedIsNewer) {
    out << (AdminApiConfigured(env) ? "frpc 正在运行，仍在使用之前的配置；执行 relaydeck -reload 重新加载代理（不中断连接），"
                                      "或执行 relaydeck -restart 重启后新配置才会生效\n"
                                    : "frpc 正在运行，仍在使用之前的配置；执行 relaydeck -restart 后新配置才会生效\n");
  }
  return {};
}

// Settings that cannot be read count as no admin API, so the hint above then names a restart and
// leaves out the reload.
bool AdminApiConfigured(const util::Environment& env) {
  auto settings = frpc::ReadDeployedSettings(env);
  return settings && settings->webServerPort.has_value();
}

}  // namespace relaydeck::menu
