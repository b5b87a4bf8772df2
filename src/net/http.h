#pragma once

// The HTTP client: one libcurl handle, its settings, redirects and limits.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/cancel.h"
#include "util/error.h"

namespace relaydeck::net {

// The cause of a request that reached no server directly: its name did not
// resolve, the connection was refused, or the connect time ran out. A Mac's
// system proxy settings are one reason, as libcurl never reads them.
const util::Error& ErrNoConnection();

// One piece of the final response's decoded body.
struct BodyChunk {
  long status = 0;
  std::string_view data;
  std::int64_t declaredSize = -1;  // Content-Length as sent, -1 when absent; a hint only
};

// Receives the body piece by piece; returning false stops reading, which is
// not a failure.
using BodySink = std::function<bool(const BodyChunk& chunk)>;

struct HttpResponse {
  long status = 0;
  util::Status body;  // how reading the body ended (time limit, broken connection)
};

// One HTTP client over one libcurl handle: fixed connect and keep-alive
// settings, proxies from the environment, redirects, gzip, and an overall
// limit per request. Owned by its caller; nothing else refers to it.
class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GETs url with extra header lines ("User-Agent: relaydeck/1.0"), streaming
  // the final response's body to sink. Redirects are followed one request at a
  // time, at most ten requests, each through the proxy of its own scheme; an
  // https address may lead only to https. Fails when no final response
  // arrives; a stop request on ctx (Ctrl-C in the menu) aborts the transfer.
  util::Result<HttpResponse> Get(util::CancelToken ctx, const std::string& url, const std::vector<std::string>& headers,
                           const BodySink& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A new client whose requests must finish within timeout (zero: no limit).
// libcurl is set up on its first request, so making one costs nothing.
std::unique_ptr<HttpClient> NewHTTPClient(std::chrono::milliseconds timeout);

}  // namespace relaydeck::net
