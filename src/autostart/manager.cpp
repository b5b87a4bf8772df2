/*
 * Chooses the autostart mechanism for an environment and lists, by name, the shell variables that
 * an agent started by launchd would run without.
 */
#include "autostart/manager.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "autostart/launchd.h"
#include "util/output.h"

namespace relaydeck::autostart {

std::unique_ptr<Manager> NewManager(const util::Environment& env) {
  if (env.AutostartKind == util::AutostartKindLaunchd) return newLaunchdManager(env);
  return nullptr;
}

std::string ProxyVariablesSet() {
  std::string names;
  // Both spellings are looked up separately, so http_proxy and HTTP_PROXY set together count as
  // two names.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    // A variable exported with an empty value counts as not set.
    if (value == nullptr || *value == '\0') continue;
    util::AppendListed(names, name);
  }
  return names;
}

std::string MissingInAgent(const std::vector<std::string>& names) {
  // What launchd sets for a per-user agent; the plist adds no EnvironmentVariables.
  static constexpr std::string_view kAgentVariables[] = {"PATH",      "HOME",           "USER",
                                                         "LOGNAME",   "SHELL",          "TMPDIR",
                                                         "XPC_FLAGS", "XPC_SERVICE_NAME", "__CF_USER_TEXT_ENCODING"};
  std::string missing;
  for (const std::string& name : names) {
    // The match is exact and case-sensitive: PATH is skipped, while Path would be listed as
    // missing.
    if (std::find(std::begin(kAgentVariables), std::end(kAgentVariables), name) != std::end(kAgentVariables)) continue;
    util::AppendListed(missing, name);
  }
  return missing;
}

}  // namespace relaydeck::autostart
