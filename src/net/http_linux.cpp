#include "net/http_platform.h"

namespace relaydeck::net {

std::span<const char* const> curlLibraryNames() {
  static constexpr const char* kNames[] = {"libcurl.so.4", "libcurl.so"};
  return kNames;
}

// libcurl's built-in CA bundle is the distribution's store.
void useSystemTrustStore(const CurlApi&, CURL*) {}

}  // namespace relaydeck::net
