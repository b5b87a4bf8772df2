#pragma once

// What launchctl prints about a job and the disabled overrides, read.

#include <optional>
#include <string>
#include <string_view>

#include "autostart/manager.h"

namespace relaydeck::autostart {

// What `launchctl print gui/UID/LABEL` printed for a loaded job: its "pid",
// "runs" and last exit ("last exit code", "last terminating signal") entries,
// and as its listing the lines of launchd's own that say how the job fares
// (state, program, runs, pid, last exit), as printed. Only the job's own
// entries count, none of a nested block's (a coalition has a "state" too).
Job ParsePrinted(std::string_view printed);

// How the job's last run ended, in words ("exit status 1"); both when launchd
// lists an exit code and a terminating signal, which it does not order.
// Nothing when launchd tells no exit.
std::optional<std::string> LastExitText(const Job& job);

// The "program" entry of such a description, or of a listing made from one.
std::optional<std::string> PrintedProgram(std::string_view printed);

// Whether `launchctl print-disabled` lists label as disabled.
bool ListedDisabled(std::string_view printed, std::string_view label);

}  // namespace relaydeck::autostart
