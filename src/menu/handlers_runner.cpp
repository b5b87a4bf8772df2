// Placeholder until the runner lands.
#include "menu/handlers.h"

namespace relaydeck::menu {

namespace {
util::Status notYet(std::ostream& err, const char* prefix) {
  err << prefix << "not implemented\n";
  return util::Fail("not implemented");
}
}  // namespace

util::Status HandleStart(std::stop_token, util::Environment, std::ostream&, std::ostream& err) {
  return notYet(err, "启动失败：");
}
util::Status HandleStop(std::stop_token, util::Environment, std::ostream&, std::ostream& err) {
  return notYet(err, "停止失败：");
}
util::Status HandleRestart(std::stop_token, util::Environment, std::ostream&, std::ostream& err) {
  return notYet(err, "重启失败：");
}
util::Status HandleStatus(std::stop_token, util::Environment, std::ostream&, std::ostream& err) {
  return notYet(err, "查询状态失败：");
}

}  // namespace relaydeck::menu
