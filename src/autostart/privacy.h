#pragma once

#include <optional>
#include <string>

namespace relaydeck::autostart {

// Where dir lies when macOS keeps it from launchd agents unless the user
// grants access: a folder of home's (Desktop, Documents, Downloads, iCloud
// Drive), named under home, or a volume under volumes (removable and network
// volumes, which may not even be mounted at login), named volumes/NAME;
// nothing when neither holds dir.
std::optional<std::string> PrivacyProtectedFolder(const std::string& dir, const std::string& home,
                                                  const std::string& volumes = "/Volumes");

// The version the macOS this runs on gives of itself ("14.4.1"); nothing
// when it cannot be told.
std::optional<std::string> MacOSVersion();

// The major version of MacOSVersion; nothing when it cannot be told.
std::optional<int> MacOSMajorVersion();

}  // namespace relaydeck::autostart
