#include "autostart/manager.h"

#include "autostart/launchd.h"

namespace relaydeck::autostart {

std::unique_ptr<Manager> NewManager(const util::Environment& env) {
  if (env.AutostartKind == util::AutostartKindLaunchd) return newLaunchdManager(env);
  return nullptr;
}

}  // namespace relaydeck::autostart
