#pragma once

#include <stop_token>

#include "util/environment.h"

namespace relaydeck::menu {

// The interactive menu over standard input and output; returns when the user
// leaves or input ends.
void Run(std::stop_token ctx, util::Environment env);

}  // namespace relaydeck::menu
