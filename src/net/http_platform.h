#pragma once

#include <span>

#include "net/curl_api.h"

namespace relaydeck::net {

// Where the platform's libcurl is found, tried in order.
std::span<const char* const> curlLibraryNames();

// Asks the handle to trust the platform's own certificate store where libcurl
// does not use it by default. Best effort: a refusal only narrows trust.
void useSystemTrustStore(const CurlApi& api, CURL* curl);

}  // namespace relaydeck::net
