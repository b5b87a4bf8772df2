#pragma once

#include <curl/curl.h>

namespace relaydeck::util {

// Points the handle at the platform's own certificate store where libcurl
// does not use it by default.
void useSystemTrustStore(CURL* curl);

}  // namespace relaydeck::util
