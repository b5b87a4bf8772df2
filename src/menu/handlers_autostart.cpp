// Placeholder until the autostart manager lands.
#include "menu/handlers.h"

namespace relaydeck::menu {

util::Status HandleEnableService(std::stop_token, util::Environment, std::ostream&, std::ostream& err) {
  err << "安装自启服务失败：not implemented\n";
  return util::Fail("not implemented");
}

util::Status HandleDisableService(std::stop_token, util::Environment, std::ostream&, std::ostream& err) {
  err << "卸载自启服务失败：not implemented\n";
  return util::Fail("not implemented");
}

}  // namespace relaydeck::menu
