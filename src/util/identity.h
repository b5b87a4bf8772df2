#pragma once

#include <optional>
#include <string_view>

#include "util/error.h"

namespace relaydeck::util {

// Whether the program acts as root: geteuid() is 0, or in a testbed build
// RELAYDECK_TESTBED_EUID is set to 0 (unset, the testbed is never root: its
// tests run as root).
bool ActsAsRoot();

// Why an action that runs launchctl, or starts, stops or signals frpc, must not
// run now: as root, launchctl acts on the system domain and frpc would belong
// to root. Nothing when the effective user is not root.
std::optional<Error> RootRefusal();

// RootRefusal's verdict for a given identity and SUDO_USER (null when unset).
std::optional<Error> RootRefusalFor(bool root, const char* sudoUser);

}  // namespace relaydeck::util
