/*
 * Opens libcurl at run time and gathers its functions into one table of pointers. LoadCurl runs
 * the load on its first call, and later calls share that outcome, success or failure. The table is
 * handed out only when every symbol was found and curl's global initialisation succeeded.
 */
#include "util/curl_api.h"

#include <dlfcn.h>

#include <string>

namespace relaydeck::util {

namespace {

#if defined(__APPLE__)
constexpr const char* kLibraryNames[] = {"/usr/lib/libcurl.4.dylib", "libcurl.4.dylib", "libcurl.dylib"};
#else
constexpr const char* kLibraryNames[] = {"libcurl.so.4", "libcurl.so"};
#endif

template <class F>
bool bind(void* library, const char* name, F& slot, std::string& missing) {
  // The cast is unchecked: the slot's declared type must match the library's function.
  slot = reinterpret_cast<F>(dlsym(library, name));
  // Only the first absent symbol is kept for the error text.
  if (slot == nullptr && missing.empty()) missing = name;
  return slot != nullptr;
}

Result<CurlApi> load() {
  void* library = nullptr;
  std::string reason;
  for (const char* name : kLibraryNames) {
    library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library != nullptr) break;
    // Keeps the reason for the first name, the preferred one, over those of the fallbacks.
    if (reason.empty()) reason = dlerror();
  }
  if (library == nullptr) return Fail("load libcurl: " + reason);
  // The library stays loaded for the rest of the process.
  CurlApi api{};
  std::string missing;
  bind(library, "curl_global_init", api.global_init, missing);
  bind(library, "curl_easy_init", api.easy_init, missing);
  bind(library, "curl_easy_reset", api.easy_reset, missing);
  bind(library, "curl_easy_setopt", api.easy_setopt, missing);
  bind(library, "curl_easy_getinfo", api.easy_getinfo, missing);
  bind(library, "curl_easy_perform", api.easy_perform, missing);
  bind(library, "curl_easy_cleanup", api.easy_cleanup, missing);
  bind(library, "curl_easy_strerror", api.easy_strerror, missing);
  bind(library, "curl_slist_append", api.slist_append, missing);
  bind(library, "curl_slist_free_all", api.slist_free_all, missing);
  bind(library, "curl_url", api.url, missing);
  bind(library, "curl_url_set", api.url_set, missing);
  bind(library, "curl_url_cleanup", api.url_cleanup, missing);
  bind(library, "curl_url_strerror", api.url_strerror, missing);
  if (!missing.empty()) return Fail("load libcurl: missing " + missing);
  // Runs after the check for missing symbols, since the pointer could be null before it.
  if (CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(std::string("load libcurl: ") + api.easy_strerror(rc));
  }
  return api;
}

}  // namespace

Result<const CurlApi*> LoadCurl() {
  // A function-local static is initialised once even under concurrent calls, and the pointer
  // returned below stays valid because it outlives them.
  static const Result<CurlApi> loaded = load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace relaydeck::util
