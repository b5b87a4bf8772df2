#include "util/net_platform.h"

namespace relaydeck::util {

// libcurl's built-in CA bundle is the distribution's store.
void useSystemTrustStore(const CurlApi&, CURL*) {}

}  // namespace relaydeck::util
