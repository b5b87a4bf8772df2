// Placeholder until configuration deployment lands.
#include "menu/handlers.h"

namespace relaydeck::menu {

util::Status HandleDeployConfig(std::stop_token, util::Environment, const std::string&, std::ostream&,
                                std::ostream& err) {
  err << "部署配置失败：not implemented\n";
  return util::Fail("not implemented");
}

}  // namespace relaydeck::menu
