#pragma once

// What launchctl prints about a job and the disabled overrides, read.

#include <optional>
#include <string>
#include <string_view>

#include "autostart/manager.h"

namespace relaydeck::autostart {

// What `launchctl list LABEL` printed for a loaded job: its "PID" and
// "LastExitStatus" entries.
Job ParseListing(std::string_view listing);

// The "Program" entry of such a listing.
std::optional<std::string> ListedProgram(std::string_view listing);

// Whether `launchctl print-disabled` lists label as disabled.
bool ListedDisabled(std::string_view printed, std::string_view label);

}  // namespace relaydeck::autostart
