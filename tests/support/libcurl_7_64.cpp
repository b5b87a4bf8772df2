// Test support: a libcurl as old as macOS 11's (7.64.1), made from this
// machine's. Built as libcurl.so.4 in a directory of its own, it is what the
// program loads when LD_LIBRARY_PATH names that directory. It forwards to the
// real library, but lacks curl_url_strerror (7.80) and answers
// CURLE_UNKNOWN_OPTION for the protocol lists by name (7.85), as 7.64.1 does.
// Like 7.64.1 it reads no CIDR entry in CURLOPT_NOPROXY (7.86): such an entry
// matches no host, so it is dropped. It does not know CURLU_ALLOW_SPACE (7.78)
// and would send a space in an address raw, which breaks the request line:
// such an address is refused here, so a test sees it. And like a TLS back end
// without a CA directory it answers CURLE_NOT_BUILT_IN for CURLOPT_CAPATH.
// RELAYDECK_TEST_CURL_REFUSE=NAME[,NAME…] refuses further options the same way;
// RELAYDECK_TEST_CURL_LOG=FILE records every accepted integer option as
// NAME=VALUE, one a line.
// Our definitions below must not meet curl.h's checking macros of the same names.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void* real() {
  static void* library = dlopen(REAL_LIBCURL, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "libcurl_7_64: %s\n", dlerror());
    std::abort();
  }
  return library;
}

template <class F>
F forward(const char* name) {
  return reinterpret_cast<F>(dlsym(real(), name));
}

const curl_easyoption* optionNamed(const std::string& name) {
  return forward<const curl_easyoption* (*)(const char*)>("curl_easy_option_by_name")(name.c_str());
}

const char* nameOf(CURLoption option) {
  const curl_easyoption* found = forward<const curl_easyoption* (*)(CURLoption)>("curl_easy_option_by_id")(option);
  return found != nullptr ? found->name : "?";
}

// The NOPROXY list as 7.64.1 reads it: entries with a "/" match nothing.
std::string withoutCIDR(const char* list) {
  std::string kept, rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string entry = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    if (entry.find('/') != std::string::npos) continue;
    if (!kept.empty()) kept += ",";
    kept += entry;
  }
  return kept;
}

bool refused(CURLoption option) {
  if (option == CURLOPT_PROTOCOLS_STR || option == CURLOPT_REDIR_PROTOCOLS_STR) return true;
  const char* list = std::getenv("RELAYDECK_TEST_CURL_REFUSE");
  if (list == nullptr) return false;
  std::string rest = list;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const curl_easyoption* named = optionNamed(rest.substr(0, comma));
    if (named != nullptr && named->id == option) return true;
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
  }
  return false;
}

void record(CURLoption option, long value) {
  const char* path = std::getenv("RELAYDECK_TEST_CURL_LOG");
  if (path == nullptr) return;
  if (FILE* log = std::fopen(path, "ae")) {
    std::fprintf(log, "%s=%ld\n", nameOf(option), value);
    std::fclose(log);
  }
}

}  // namespace

extern "C" {

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  if (refused(option)) return CURLE_UNKNOWN_OPTION;
  if (option == CURLOPT_CAPATH) return CURLE_NOT_BUILT_IN;
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto setopt = forward<Setopt>("curl_easy_setopt");
  va_list args;
  va_start(args, option);
  CURLcode rc;
  // The argument's type follows from the option's number, as in libcurl itself.
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    const long value = va_arg(args, long);
    rc = setopt(curl, option, value);
    if (rc == CURLE_OK) record(option, value);
  } else if (option == CURLOPT_NOPROXY) {
    rc = setopt(curl, option, withoutCIDR(va_arg(args, const char*)).c_str());
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    rc = setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return forward<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo")(curl, info, out);
}

CURLcode curl_global_init(long flags) { return forward<decltype(&curl_global_init)>("curl_global_init")(flags); }
CURL* curl_easy_init() { return forward<decltype(&curl_easy_init)>("curl_easy_init")(); }
void curl_easy_reset(CURL* curl) { forward<decltype(&curl_easy_reset)>("curl_easy_reset")(curl); }
CURLcode curl_easy_perform(CURL* curl) { return forward<decltype(&curl_easy_perform)>("curl_easy_perform")(curl); }
void curl_easy_cleanup(CURL* curl) { forward<decltype(&curl_easy_cleanup)>("curl_easy_cleanup")(curl); }
const char* curl_easy_strerror(CURLcode code) {
  return forward<decltype(&curl_easy_strerror)>("curl_easy_strerror")(code);
}
curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return forward<decltype(&curl_slist_append)>("curl_slist_append")(list, text);
}
void curl_slist_free_all(curl_slist* list) { forward<decltype(&curl_slist_free_all)>("curl_slist_free_all")(list); }
void curl_free(void* memory) { forward<decltype(&curl_free)>("curl_free")(memory); }
CURLU* curl_url() { return forward<decltype(&curl_url)>("curl_url")(); }
void curl_url_cleanup(CURLU* url) { forward<decltype(&curl_url_cleanup)>("curl_url_cleanup")(url); }
CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  if (content != nullptr && std::strchr(content, ' ') != nullptr) return CURLUE_MALFORMED_INPUT;
  return forward<decltype(&curl_url_set)>("curl_url_set")(url, part, content, flags & ~CURLU_ALLOW_SPACE);
}
// Declared as this machine's curl.h (7.88) has it; 8.x adds const.
CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content, unsigned int flags) {
  return forward<decltype(&curl_url_get)>("curl_url_get")(url, part, content, flags);
}

}  // extern "C"
