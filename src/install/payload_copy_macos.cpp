/*
 * Writes the payload from memory to fd in one pass through util::WriteAll.
 */
#include "install/payload_copy.h"
#include "util/fd.h"

namespace relaydeck::install {

std::expected<void, int> CopyPayloadTo(int fd, std::span<const unsigned char> payload) {
  return util::WriteAll(fd, payload.data(), payload.size());
}

}  // namespace relaydeck::install
