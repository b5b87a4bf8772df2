/*
 * Opens libcurl at run time and collects its functions in one table that callers share. load tries
 * the library names in order, looks up the symbols and only then initialises libcurl; LoadCurl
 * keeps the outcome, success or failure, for the rest of the process.
 */
#include "net/curl_api.h"

#include <dlfcn.h>

#include <string>

#include "net/http_platform.h"

namespace relaydeck::net {

namespace {

template <class F>
void bind(void* library, const char* name, F& slot) {
  // The cast takes its type from the slot, and nothing checks it against the real function, so
  // name and slot must be paired correctly at the call.
  slot = reinterpret_cast<F>(dlsym(library, name));
}

template <class F>
void bindRequired(void* library, const char* name, F& slot, std::string& missing) {
  bind(library, name, slot);
  // Only the first absent name is kept: without curl_url and curl_url_set, the error names
  // curl_url.
  if (slot == nullptr && missing.empty()) missing = name;
}

util::Result<CurlApi> load() {
  void* library = nullptr;
  std::string reason;
  for (const char* name : curlLibraryNames()) {
    library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
    // Read at once, since a later dl call may replace the message; the first name's reason is the
    // one reported.
    if (reason.empty()) reason = dlerror();
  }
  if (library == nullptr) return util::Fail("load libcurl: " + reason);
  // The library stays loaded for the rest of the process.
  CurlApi api{};
  std::string missing;
  bindRequired(library, "curl_global_init", api.global_init, missing);
  bindRequired(library, "curl_easy_init", api.easy_init, missing);
  bindRequired(library, "curl_easy_reset", api.easy_reset, missing);
  bindRequired(library, "curl_easy_setopt", api.easy_setopt, missing);
  bindRequired(library, "curl_easy_getinfo", api.easy_getinfo, missing);
  bindRequired(library, "curl_easy_perform", api.easy_perform, missing);
  bindRequired(library, "curl_easy_cleanup", api.easy_cleanup, missing);
  bindRequired(library, "curl_easy_strerror", api.easy_strerror, missing);
  bindRequired(library, "curl_slist_append", api.slist_append, missing);
  bindRequired(library, "curl_slist_free_all", api.slist_free_all, missing);
  bindRequired(library, "curl_free", api.free, missing);
  bindRequired(library, "curl_url", api.url, missing);
  bindRequired(library, "curl_url_set", api.url_set, missing);
  bindRequired(library, "curl_url_get", api.url_get, missing);
  bindRequired(library, "curl_url_cleanup", api.url_cleanup, missing);
  bind(library, "curl_url_strerror", api.url_strerror);
  // Must precede the calls below, which would otherwise go through null pointers.
  if (!missing.empty()) return util::Fail("load libcurl: missing " + missing);
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return util::Fail(std::string("load libcurl: ") + api.easy_strerror(rc));
  }
  return api;
}

}  // namespace

util::Result<const CurlApi*> LoadCurl() {
  // Initialised once even when threads race here, so a failed load is not retried.
  static const util::Result<CurlApi> loaded = load();
  if (!loaded) return util::Fail(loaded.error());
  return &*loaded;
}

}  // namespace relaydeck::net
