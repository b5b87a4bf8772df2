#pragma once

#include <functional>
#include <span>
#include <string>

#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::install {

// Returned, unwrapped, when the program was built for another platform.
const util::Error& ErrUnsupportedPlatform();

// Writes the embedded frpc to env.BinaryPath when nothing is there; true when
// this call wrote it, false for a runnable file already there. Anything else
// there fails, named with the command that mends it.
util::Result<bool> EnsureFrpcBinary(const util::Environment& env);

// The same with an explicit payload (tests use an empty one).
util::Result<bool> EnsureFrpcBinary(const util::Environment& env, std::span<const unsigned char> payload);

// Writes payload to path through the atomic writer, 0755 less the umask;
// check, when given, runs on the complete temporary file just before it
// replaces path, and its failure leaves path as it was.
util::Status WriteFrpcBinary(const std::string& path, std::span<const unsigned char> payload,
                             std::function<util::Status(const std::string& tempPath)> check = {});

}  // namespace relaydeck::install
