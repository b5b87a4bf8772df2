#pragma once

#include <cerrno>
#include <expected>
#include <span>

namespace relaydeck::install {

// Writes the payload to fd; the errno on failure.
std::expected<void, int> CopyPayloadTo(int fd, std::span<const unsigned char> payload);

}  // namespace relaydeck::install
