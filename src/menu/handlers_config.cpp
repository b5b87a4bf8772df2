#include "config/manager.h"
#include "menu/handlers.h"
#include "util/output.h"

namespace relaydeck::menu {

util::Status HandleDeployConfig(util::CancelToken ctx, util::Environment env, const std::string& source,
                                util::Output& out, util::Output& err) {
  config::Manager manager = config::NewManager(std::move(env));
  auto path = manager.Deploy(std::move(ctx), source);
  if (!path) {
    err << "部署配置失败：" << path.error().message() << "\n";
    return util::Fail(path.error());
  }
  out << "配置已写入：" << *path << "\n";
  return {};
}

}  // namespace relaydeck::menu
