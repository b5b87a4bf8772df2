#include <sys/sysctl.h>

#include <cstdlib>

#include "autostart/privacy.h"

namespace relaydeck::autostart {

std::optional<int> MacOSMajorVersion() {
  // "14.4.1"; a compatibility answer such as "10.16" (macOS 11 shown as 10.x)
  // reads as a version before 13, which it is.
  char version[32] = "";
  std::size_t size = sizeof version;
  if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0) return std::nullopt;
  char* end = nullptr;
  const long major = std::strtol(version, &end, 10);
  if (end == version || major <= 0) return std::nullopt;
  return static_cast<int>(major);
}

}  // namespace relaydeck::autostart
