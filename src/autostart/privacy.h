#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace relaydeck::autostart {

// Where dir lies when macOS keeps it from launchd agents unless the user
// grants access: a folder of home's (Desktop, Documents, Downloads, iCloud
// Drive), named under home, or a volume under volumes (removable and network
// volumes, which may not even be mounted at login), named volumes/NAME;
// nothing when neither holds dir.
std::optional<std::string> PrivacyProtectedFolder(const std::string& dir, const std::string& home,
                                                  const std::string& volumes = "/Volumes");

// The major version of the macOS this runs on (11, …, 15, 26); nothing when
// it cannot be told. Read from the Darwin release (kern.osrelease), which
// SYSTEM_VERSION_COMPAT=1 does not turn into "10.16" as it does the product
// version.
std::optional<int> MacOSMajorVersion();

// The macOS major version of a Darwin release as kern.osrelease gives it:
// "20.6.0" is macOS 11, … 24 is 15, then 25 is 26 and later ones follow the
// year (N + 1); before 20, macOS 10. Nothing for a text that is no release.
std::optional<int> MacOSMajorOfDarwinRelease(std::string_view release);

// The major version of a product version ("14.4.1" is 14); nothing for a
// text that is none.
std::optional<int> MajorOfProductVersion(std::string_view version);

}  // namespace relaydeck::autostart
