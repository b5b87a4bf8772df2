/*
 * Tells libcurl to verify servers against the system's native CA store.
 */
#include "util/net_platform.h"

namespace relaydeck::util {

void useSystemTrustStore(const CurlApi& api, CURL* curl) {
  api.easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace relaydeck::util
