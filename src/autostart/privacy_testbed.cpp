#include <cstdlib>

#include "autostart/privacy.h"

namespace relaydeck::autostart {

// The testbed plays the Mac: RELAYDECK_TESTBED_MACOS_VERSION ("14.4") says
// which macOS it plays; unset, the version cannot be told.
std::optional<int> MacOSMajorVersion() {
  const char* version = std::getenv("RELAYDECK_TESTBED_MACOS_VERSION");
  if (version == nullptr) return std::nullopt;
  return MajorOfProductVersion(version);
}

}  // namespace relaydeck::autostart
