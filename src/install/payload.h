#pragma once

#include <span>

namespace relaydeck::install {

// The frpc executable carried inside the program image (empty in a build
// configured without one).
std::span<const unsigned char> FrpcPayload();

}  // namespace relaydeck::install
