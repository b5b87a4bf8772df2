#pragma once

#include "util/curl_api.h"

namespace relaydeck::util {

// Points the handle at the platform's own certificate store where libcurl
// does not use it by default.
void useSystemTrustStore(const CurlApi& api, CURL* curl);

}  // namespace relaydeck::util
