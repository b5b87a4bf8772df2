#pragma once

#include <sys/types.h>

#include <vector>

#include "util/error.h"

namespace relaydeck::util {

// The id of every process the kernel lists now, every user's; one started
// meanwhile may be missing.
Result<std::vector<pid_t>> AllProcessIds();

}  // namespace relaydeck::util
