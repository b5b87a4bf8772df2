#include <cstdlib>

#include "autostart/wake.h"

namespace relaydeck::autostart {

// The testbed plays the Mac: RELAYDECK_TESTBED_WAKE_TIME (seconds since the
// epoch) says when it woke; unset, it has not slept.
std::optional<std::chrono::system_clock::time_point> LastWake() {
  const char* at = std::getenv("RELAYDECK_TESTBED_WAKE_TIME");
  if (at == nullptr || *at == '\0') return std::nullopt;
  char* end = nullptr;
  const long long seconds = std::strtoll(at, &end, 10);
  if (*end != '\0' || seconds <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace relaydeck::autostart
