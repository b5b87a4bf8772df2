#include "config/manager.h"
#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/output.h"

namespace relaydeck::menu {

util::Status HandleDeployConfig(util::CancelToken ctx, util::Environment env, const std::string& source,
                                util::Output& out, util::Output& err) {
  config::Manager manager = config::NewManager(env);
  auto path = manager.Deploy(std::move(ctx), source);
  if (!path) {
    err << "部署配置失败：" << path.error().message() << "\n";
    if (path.error().Is(util::ErrNoConnection())) {
      err << "提示：本次下载不使用 macOS 的系统代理设置；如需经代理下载，请设置环境变量 https_proxy 或 http_proxy 后重试。\n";
    }
    return util::Fail(path.error());
  }
  out << "配置已写入：" << *path << "\n";
  // frpc reads its configuration once, at its start.
  if (auto facts = runner::New(env).Look(); facts && runner::RunningOf(*facts) == runner::Running::kYes) {
    out << "frpc 正在运行，仍在使用之前的配置；执行 relaydeck -restart 后新配置才会生效\n";
  }
  return {};
}

}  // namespace relaydeck::menu
