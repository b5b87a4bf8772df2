#pragma once

#include <span>

#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::install {

// Returned, unwrapped, when the program was built for another platform.
const util::Error& ErrUnsupportedPlatform();

// Writes the embedded frpc to env.BinaryPath unless something is already
// there; true when this call wrote it.
util::Result<bool> EnsureFrpcBinary(const util::Environment& env);

// The same with an explicit payload (tests use an empty one).
util::Result<bool> EnsureFrpcBinary(const util::Environment& env, std::span<const unsigned char> payload);

}  // namespace relaydeck::install
