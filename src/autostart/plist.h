#pragma once

// The agent's property list: written for launchd, read back for what it runs.

#include <optional>
#include <string>
#include <string_view>

#include "util/environment.h"

namespace relaydeck::autostart {

// The property list of the agent labelled label: runs env's BinaryPath -c
// ConfigPath from BaseDir at load, keeps it alive, both outputs appended to
// LogFilePath.
std::string RenderPlist(std::string_view label, const util::Environment& env);

// The program a property list runs: ProgramArguments' first string, else Program.
std::optional<std::string> ProgramOf(std::string_view plist);

// The directory a property list starts its program in: WorkingDirectory.
std::optional<std::string> WorkingDirectoryOf(std::string_view plist);

// Whether XML 1.0 carries text unchanged: valid UTF-8 without the control
// characters it cannot hold (all C0 but tab and line feed; a carriage return
// would be read back as a line feed) and without U+FFFE and U+FFFF.
bool XMLCanCarry(std::string_view text);

}  // namespace relaydeck::autostart
