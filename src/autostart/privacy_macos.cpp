/*
 * Asks the kernel for its Darwin release and has MacOSMajorOfDarwinRelease map it; a failed query
 * gives nothing.
 */
#include <sys/sysctl.h>

#include "autostart/privacy.h"

namespace relaydeck::autostart {

std::optional<int> MacOSMajorVersion() {
  char release[32] = "";
  std::size_t size = sizeof release;
  if (::sysctlbyname("kern.osrelease", release, &size, nullptr, 0) != 0) return std::nullopt;
  return MacOSMajorOfDarwinRelease(release);
}

}  // namespace relaydeck::autostart
