#include "autostart/manager.h"

#include <cstdlib>

#include "autostart/launchd.h"

namespace relaydeck::autostart {

std::unique_ptr<Manager> NewManager(const util::Environment& env) {
  if (env.AutostartKind == util::AutostartKindLaunchd) return newLaunchdManager(env);
  return nullptr;
}

std::string ProxyVariablesSet() {
  std::string names;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    names += (names.empty() ? "" : "、") + std::string(name);
  }
  return names;
}

}  // namespace relaydeck::autostart
