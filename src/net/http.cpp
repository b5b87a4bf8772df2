#include "net/http.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "net/curl_api.h"
#include "net/http_platform.h"
#include "net/redact.h"
#include "net/url.h"
#include "util/unicode.h"

namespace relaydeck::net {

namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepAliveIdleSeconds = 30;
constexpr int kMaxRequests = 10;
// Large reads keep a big download to a few system calls.
constexpr long kReceiveBufferSize = 256 * 1024;

std::string envAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The NOPROXY list for libcurl: the variable's entries plus loopback, which is
// always reached directly, by name and address (a CIDR entry such as
// 127.0.0.0/8 is read only from libcurl 7.86). An entry "*" means every host,
// which libcurl only understands as the whole list.
std::string directHosts(std::string_view noProxy) {
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    std::string_view entry = rest.substr(0, comma);
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return "*";
  }
  std::string hosts(noProxy);
  if (!hosts.empty()) hosts += ",";
  return hosts + "localhost,127.0.0.1,::1";
}

struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* curl) const { api->easy_cleanup(curl); }
  void operator()(CURLU* url) const { api->url_cleanup(url); }
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

std::string urlError(const CurlApi& api, CURLUcode rc) {
  if (api.url_strerror != nullptr) return api.url_strerror(rc);
  return "malformed URL (CURLUcode " + std::to_string(static_cast<int>(rc)) + ")";
}

// One part of a parsed URL as stored (still percent-encoded); "" when absent.
std::string urlPart(const CurlApi& api, const CURLU* url, CURLUPart part, unsigned int flags = 0) {
  char* value = nullptr;
  if (api.url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  api.free(value);
  return text;
}

// Every space percent-encoded here: libcurl takes one only with
// CURLU_ALLOW_SPACE (7.78), and an older one would send it raw, breaking the
// request line. In the host, where none may stand, libcurl refuses the escape.
std::string encodeSpaces(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  for (char c : url) {
    if (c == ' ') {
      out += "%20";
    } else {
      out += c;
    }
  }
  return out;
}

util::Result<CurlPtr<CURLU>> parseURL(const CurlApi& api, const std::string& url, unsigned int flags) {
  CurlPtr<CURLU> parsed(api.url(), CurlDeleter{&api});
  if (!parsed) return util::Fail("out of memory");
  if (CURLUcode rc = api.url_set(parsed.get(), CURLUPART_URL, encodeSpaces(url).c_str(), flags); rc != CURLUE_OK) {
    return util::Fail(urlError(api, rc));
  }
  return parsed;
}

// The first request's scheme, host, port and credentials: the credentials go
// only where all three match, as libcurl does when it follows redirects itself.
struct Origin {
  std::string scheme, host, port;
  std::string user, password;

  static Origin Of(const CurlApi& api, const CURLU* url) {
    return {urlPart(api, url, CURLUPART_SCHEME), urlPart(api, url, CURLUPART_HOST),
            urlPart(api, url, CURLUPART_PORT, CURLU_DEFAULT_PORT), urlPart(api, url, CURLUPART_USER),
            urlPart(api, url, CURLUPART_PASSWORD)};
  }
  bool SameAs(const Origin& other) const {
    return scheme == other.scheme && EqualFoldASCII(host, other.host) && port == other.port;
  }
};

// The request after a redirect to target (absolute, as libcurl resolved it):
// https may lead only to https, and the first request's credentials follow
// only to its own origin. The target is the server's text: shown with the
// secrets of address, the first request's, hidden.
util::Result<CurlPtr<CURLU>> nextHop(const CurlApi& api, const std::string& target, const std::string& scheme,
                               const Origin& first, const std::string& address) {
  auto next = parseURL(api, target, 0);
  if (!next) return util::Fail("redirect to " + util::unicode::Escape(RedactSecrets(target, address)) + ": " + next.error().message());
  const std::string nextScheme = urlPart(api, next->get(), CURLUPART_SCHEME);
  if (scheme == "https" && nextScheme != "https") {
    return util::Fail("redirect to " + util::unicode::Escape(RedactSecrets(target, address)) +
                " refused: https may only redirect to https");
  }
  // Clearing a part cannot fail, nor can setting one the parser gave back.
  CURLU* hop = next->get();
  (void)api.url_set(hop, CURLUPART_USER, nullptr, 0);
  (void)api.url_set(hop, CURLUPART_PASSWORD, nullptr, 0);
  if (Origin::Of(api, hop).SameAs(first) && !first.user.empty()) {
    (void)api.url_set(hop, CURLUPART_USER, first.user.c_str(), 0);
    if (!first.password.empty()) (void)api.url_set(hop, CURLUPART_PASSWORD, first.password.c_str(), 0);
  }
  return next;
}

// What the callbacks learn while one request runs.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  util::CancelToken ctx;
  long status = 0;
  bool headersDone = false;
  bool bodyStarted = false;
  bool hasLocation = false;
  std::int64_t declaredSize = -1;
  bool stoppedBySink = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after an interim 1xx) starts afresh.
    t->headersDone = false;
    t->hasLocation = false;
    t->status = 0;
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos)
      t->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
  } else if (line.size() > 9 && EqualFoldASCII(line.substr(0, 9), "location:")) {
    t->hasLocation = true;
  }
  return line.size();
}

// The body of a response that libcurl will name a redirect for, which is followed, not read.
bool redirecting(const Transfer& t) { return t.status >= 300 && t.status < 400 && t.hasLocation; }

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (!t->bodyStarted) {
    curl_off_t length = -1;
    if (t->api->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) t->declaredSize = length;
    t->bodyStarted = true;
  }
  if (redirecting(*t)) return size * count;
  if (!(*t->sink)(BodyChunk{t->status, std::string_view(data, size * count), t->declaredSize})) {
    t->stoppedBySink = true;
    return 0;  // any short count stops the transfer
  }
  return size * count;
}

int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userdata)->ctx.Requested() ? 1 : 0;
}

// Sets options on a handle, stopping at the first one libcurl refuses that the
// download relies on; none is newer than libcurl 7.64.1 but the protocol lists.
class Options {
 public:
  Options(const CurlApi& api, CURL* curl) : api_(api), curl_(curl) {}

  template <class T>
  void Set(CURLoption option, const char* name, T value) {
    if (!failure_.empty()) return;
    if (CURLcode rc = api_.easy_setopt(curl_, option, value); rc != CURLE_OK) refused(name, rc);
  }

  // Only http and https, by name where libcurl knows it (7.85) and by the
  // older bitmask elsewhere.
  void Protocols(CURLoption byName, CURLoption byMask, const char* name) {
    if (!failure_.empty()) return;
    CURLcode rc = api_.easy_setopt(curl_, byName, "http,https");
    if (rc == CURLE_UNKNOWN_OPTION) rc = api_.easy_setopt(curl_, byMask, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    if (rc != CURLE_OK) refused(name, rc);
  }

  // An option for speed or comfort only: a libcurl that refuses it (7.88
  // refuses a new buffer size after some failures) still downloads safely.
  template <class T>
  void Prefer(CURLoption option, T value) {
    (void)api_.easy_setopt(curl_, option, value);
  }

  util::Status Result() const {
    if (failure_.empty()) return {};
    return util::Fail(failure_);
  }

 private:
  void refused(const char* name, CURLcode rc) {
    failure_ = std::string("libcurl refused ") + name + " (" + api_.easy_strerror(rc) + "), so the download cannot be made safe";
  }

  const CurlApi& api_;
  CURL* curl_;
  std::string failure_;
};

}  // namespace

const util::Error& ErrNoConnection() {
  static const util::Error kError("no connection to the server");
  return kError;
}

struct HttpClient::Impl {
  const CurlApi* api = nullptr;
  CurlPtr<CURL> curl{nullptr, CurlDeleter{nullptr}};
  std::chrono::milliseconds timeout;
  std::string httpProxy, httpsProxy, noProxy;
  std::string caFile, caDir;

  // Every option of one request to hop, whose scheme picks the proxy.
  util::Status Configure(CURLU* hop, curl_slist* headers, long timeoutMs, Transfer& t, char* errorText) const;
};

util::Status HttpClient::Impl::Configure(CURLU* hop, curl_slist* headers, long timeoutMs, Transfer& t,
                                   char* errorText) const {
  CURL* handle = curl.get();
  const std::string& proxy = urlPart(*api, hop, CURLUPART_SCHEME) == "https" ? httpsProxy : httpProxy;
  Options o(*api, handle);
  o.Set(CURLOPT_CURLU, "CURLOPT_CURLU", hop);
  o.Set(CURLOPT_HTTPGET, "CURLOPT_HTTPGET", 1L);
  o.Set(CURLOPT_HTTPHEADER, "CURLOPT_HTTPHEADER", headers);
  o.Protocols(CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS, "CURLOPT_PROTOCOLS");
  // Redirects are followed here, one request at a time; this only guards that.
  o.Set(CURLOPT_FOLLOWLOCATION, "CURLOPT_FOLLOWLOCATION", 0L);
  o.Protocols(CURLOPT_REDIR_PROTOCOLS_STR, CURLOPT_REDIR_PROTOCOLS, "CURLOPT_REDIR_PROTOCOLS");
  o.Set(CURLOPT_UNRESTRICTED_AUTH, "CURLOPT_UNRESTRICTED_AUTH", 0L);
  o.Set(CURLOPT_HTTP_VERSION, "CURLOPT_HTTP_VERSION", static_cast<long>(CURL_HTTP_VERSION_1_1));
  o.Set(CURLOPT_ACCEPT_ENCODING, "CURLOPT_ACCEPT_ENCODING", "gzip");
  o.Set(CURLOPT_NOSIGNAL, "CURLOPT_NOSIGNAL", 1L);
  o.Prefer(CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  o.Set(CURLOPT_CONNECTTIMEOUT_MS, "CURLOPT_CONNECTTIMEOUT_MS", kConnectTimeoutMs);
  o.Set(CURLOPT_TIMEOUT_MS, "CURLOPT_TIMEOUT_MS", timeoutMs);
  o.Prefer(CURLOPT_TCP_KEEPALIVE, 1L);
  o.Prefer(CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  // An empty proxy means direct and stops libcurl reading the variables itself.
  o.Set(CURLOPT_PROXY, "CURLOPT_PROXY", proxy.c_str());
  o.Set(CURLOPT_NOPROXY, "CURLOPT_NOPROXY", noProxy.c_str());
  o.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, "CURLOPT_SUPPRESS_CONNECT_HEADERS", 1L);
  o.Set(CURLOPT_SSL_VERIFYPEER, "CURLOPT_SSL_VERIFYPEER", 1L);
  o.Set(CURLOPT_SSL_VERIFYHOST, "CURLOPT_SSL_VERIFYHOST", 2L);
  if (!caFile.empty()) o.Set(CURLOPT_CAINFO, "CURLOPT_CAINFO (SSL_CERT_FILE)", caFile.c_str());
  // Some TLS back ends have no CA directory ("not built in"): their libcurl
  // then trusts its own store, which still verifies every certificate.
  if (!caDir.empty()) o.Prefer(CURLOPT_CAPATH, caDir.c_str());
  o.Set(CURLOPT_ERRORBUFFER, "CURLOPT_ERRORBUFFER", errorText);
  o.Set(CURLOPT_HEADERFUNCTION, "CURLOPT_HEADERFUNCTION", onHeader);
  o.Set(CURLOPT_HEADERDATA, "CURLOPT_HEADERDATA", &t);
  o.Set(CURLOPT_WRITEFUNCTION, "CURLOPT_WRITEFUNCTION", onBody);
  o.Set(CURLOPT_WRITEDATA, "CURLOPT_WRITEDATA", &t);
  o.Set(CURLOPT_XFERINFOFUNCTION, "CURLOPT_XFERINFOFUNCTION", onProgress);
  o.Set(CURLOPT_XFERINFODATA, "CURLOPT_XFERINFODATA", &t);
  o.Set(CURLOPT_NOPROGRESS, "CURLOPT_NOPROGRESS", 0L);
  useSystemTrustStore(*api, handle);
  return o.Result();
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  impl_->timeout = std::max(timeout, std::chrono::milliseconds(0));
  impl_->httpProxy = envAny({"HTTP_PROXY", "http_proxy"});
  impl_->httpsProxy = envAny({"HTTPS_PROXY", "https_proxy"});
  impl_->noProxy = directHosts(envAny({"NO_PROXY", "no_proxy"}));
  impl_->caFile = envAny({"SSL_CERT_FILE"});
  impl_->caDir = envAny({"SSL_CERT_DIR"});
}

HttpClient::~HttpClient() = default;

util::Result<HttpResponse> HttpClient::Get(util::CancelToken ctx, const std::string& url,
                                     const std::vector<std::string>& headers, const BodySink& sink) {
  const std::string prefix = "GET " + util::unicode::Escape(RedactUserinfo(url)) + ": ";
  if (!impl_->curl) {
    auto loaded = LoadCurl();
    if (!loaded) return util::Fail(util::Error::Wrap(prefix + "%w", loaded.error()));
    impl_->api = *loaded;
    impl_->curl = CurlPtr<CURL>(impl_->api->easy_init(), CurlDeleter{impl_->api});
    if (!impl_->curl) return util::Fail(prefix + "libcurl could not be initialised");
  }
  const CurlApi& api = *impl_->api;
  CURL* curl = impl_->curl.get();

  // Spaces and non-ASCII bytes in the path are sent percent-encoded.
  auto hop = parseURL(api, url, CURLU_URLENCODE);
  if (!hop) return util::Fail(prefix + hop.error().message());
  const Origin first = Origin::Of(api, hop->get());
  CurlPtr<curl_slist> headerList(nullptr, CurlDeleter{&api});
  for (const auto& header : headers) {
    curl_slist* grown = api.slist_append(headerList.get(), header.c_str());
    if (grown == nullptr) return util::Fail(prefix + "out of memory");
    (void)headerList.release();
    headerList.reset(grown);
  }

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + impl_->timeout;
  for (int request = 1;; ++request) {
    long timeoutMs = 0;  // no limit
    if (impl_->timeout.count() > 0) {
      timeoutMs = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count());
      if (timeoutMs <= 0) {
        return util::Fail(prefix + "Operation timed out after " + std::to_string(impl_->timeout.count()) + " milliseconds");
      }
    }
    Transfer t;
    t.api = &api;
    t.curl = curl;
    t.sink = &sink;
    t.ctx = ctx;
    char errorText[CURL_ERROR_SIZE] = "";
    const std::string scheme = urlPart(api, hop->get(), CURLUPART_SCHEME);

    auto configured = impl_->Configure(hop->get(), headerList.get(), timeoutMs, t, errorText);
    const CURLcode rc = configured ? api.easy_perform(curl) : CURLE_OK;
    char* location = nullptr;
    const std::string target =
        api.easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr ? location : "";
    long requestBytes = 0;  // nothing sent: no server was reached
    (void)api.easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
    // The handle must not keep pointers into this call's locals; its connections stay.
    api.easy_reset(curl);
    if (!configured) return util::Fail(prefix + configured.error().message());

    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedBySink)) {
      if (target.empty() || t.stoppedBySink) return HttpResponse{t.status, {}};
      if (request == kMaxRequests) return util::Fail(prefix + "Maximum (" + std::to_string(kMaxRequests - 1) + ") redirects followed");
      auto next = nextHop(api, target, scheme, first, url);
      if (!next) return util::Fail(prefix + next.error().message());
      hop = std::move(next);
      continue;
    }

    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Requested()) return util::Fail(prefix + "interrupted");
    const std::string reason = errorText[0] != '\0' ? errorText : api.easy_strerror(rc);
    util::Error failure(prefix + util::unicode::Escape(RedactSecrets(reason, url)));
    // No server reached without a proxy: perhaps one the system settings name, which libcurl never reads.
    const bool unreached = requestBytes == 0 && (rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_CONNECT ||
                                                 rc == CURLE_OPERATION_TIMEDOUT);
    const bool direct = (scheme == "https" ? impl_->httpsProxy : impl_->httpProxy).empty();
    if (unreached && direct) failure = util::Error::Wrap(failure.message(), ErrNoConnection());
    // A final response arrived when its headers ended and no redirect followed them.
    const bool responded = t.headersDone && !redirecting(t);
    if (!responded) return util::Fail(std::move(failure));
    return HttpResponse{t.status, util::Fail(std::move(failure))};
  }
}

std::unique_ptr<HttpClient> NewHTTPClient(std::chrono::milliseconds timeout) {
  return std::make_unique<HttpClient>(timeout);
}

}  // namespace relaydeck::net
