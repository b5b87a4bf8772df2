#include "net/http_platform.h"

namespace relaydeck::net {

// The system's libcurl lives in the dyld shared cache: dlopen finds it
// although no file is on disk.
std::span<const char* const> curlLibraryNames() {
  static constexpr const char* kNames[] = {"/usr/lib/libcurl.4.dylib", "libcurl.4.dylib", "libcurl.dylib"};
  return kNames;
}

// macOS's libcurl trusts the CA bundle its TLS backend was built with (or the
// SSL_CERT_FILE/SSL_CERT_DIR given instead); only some builds honour NATIVE_CA,
// so a certificate trusted only in the user's Keychain may still be refused.
void useSystemTrustStore(const CurlApi& api, CURL* curl) {
  (void)api.easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace relaydeck::net
