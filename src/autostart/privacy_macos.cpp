#include <sys/sysctl.h>

#include "autostart/privacy.h"

namespace relaydeck::autostart {

std::optional<std::string> MacOSVersion() {
  char version[32] = "";
  std::size_t size = sizeof version;
  if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0) return std::nullopt;
  return version;
}

}  // namespace relaydeck::autostart
