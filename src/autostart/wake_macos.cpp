/*
 * Reads the kernel's wake time through sysctl and turns it into a system_clock time, keeping the
 * microseconds.
 */
#include <sys/sysctl.h>
#include <sys/time.h>

#include "autostart/wake.h"

namespace relaydeck::autostart {

std::optional<std::chrono::system_clock::time_point> LastWake() {
  timeval woke{};
  std::size_t size = sizeof woke;
  // A size other than timeval's means woke was not filled whole.
  if (::sysctlbyname("kern.waketime", &woke, &size, nullptr, 0) != 0 || size != sizeof woke || woke.tv_sec <= 0) {
    return std::nullopt;
  }
  return std::chrono::system_clock::from_time_t(woke.tv_sec) + std::chrono::microseconds(woke.tv_usec);
}

}  // namespace relaydeck::autostart
