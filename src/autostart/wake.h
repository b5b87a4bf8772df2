#pragma once

#include <chrono>
#include <optional>

// When the Mac last woke from sleep: a dead connection frpc has yet to notice.
namespace relaydeck::autostart {

// The kernel's time of the last wake (kern.waketime); nothing when the Mac
// has not slept since it started, or it cannot be told.
std::optional<std::chrono::system_clock::time_point> LastWake();

}  // namespace relaydeck::autostart
