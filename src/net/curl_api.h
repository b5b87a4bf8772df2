#pragma once

// The bitmask protocol options are deprecated in newer headers but are the
// only form a libcurl before 7.85 knows.
#define CURL_DISABLE_DEPRECATION 1
#include <curl/curl.h>

#include "util/error.h"

namespace relaydeck::net {

// The libcurl functions the HTTP client calls. libcurl is loaded on the first
// download rather than linked: linked, it and its dozens of dependencies
// would be loaded at every start of the program, which most commands never need.
// Every function here exists in 7.64.1 (macOS 11's libcurl) unless marked optional.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_reset)(CURL* curl);
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* curl);
  void (*easy_cleanup)(CURL* curl);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
  void (*free)(void* memory);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU* url, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* url, CURLUPart part, char** content, unsigned int flags);
  void (*url_cleanup)(CURLU* url);
  // Optional (7.80): null when the loaded libcurl is older.
  const char* (*url_strerror)(CURLUcode code);
};

// libcurl, loaded and globally initialised once; an error names why it could not be.
util::Result<const CurlApi*> LoadCurl();

}  // namespace relaydeck::net
