// Placeholder until the runner lands.
#include "runner/runner.h"

namespace relaydeck::runner {

const util::Error& ErrNotRunning() {
  static const util::Error kError("frpc process not running");
  return kError;
}

Runner::Runner(util::Environment env, std::unique_ptr<autostart::Manager> autostart)
    : env_(std::move(env)), auto_(std::move(autostart)) {}

Runner New(util::Environment env) {
  auto manager = autostart::NewManager(env);
  return Runner(std::move(env), std::move(manager));
}

}  // namespace relaydeck::runner
