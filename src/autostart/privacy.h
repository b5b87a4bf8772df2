#pragma once

#include <optional>
#include <string>

namespace relaydeck::autostart {

// The folder of home's that macOS keeps from launchd agents unless the user
// grants access (Desktop, Documents, Downloads, iCloud Drive) and that holds
// dir, named under home; nothing when none does.
std::optional<std::string> PrivacyProtectedFolder(const std::string& dir, const std::string& home);

}  // namespace relaydeck::autostart
