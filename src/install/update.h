#pragma once

#include <span>
#include <string>

#include "util/error.h"

namespace relaydeck::install {

// How what is at a path compares with the embedded frpc.
enum class Comparison { kMissing, kSame, kDifferent, kNotAFile };

// Reads path in chunks against payload.
util::Result<Comparison> CompareWithPayload(const std::string& path, std::span<const unsigned char> payload);

// The same against the embedded frpc.
util::Result<Comparison> CompareWithPayload(const std::string& path);

}  // namespace relaydeck::install
