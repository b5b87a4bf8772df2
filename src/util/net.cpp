/*
 * Checks and redacts URLs, and runs HTTP GET requests through libcurl, handing the body to the
 * caller's sink piece by piece. A client reads the proxy and certificate variables once, when
 * built, and obtains its libcurl handle on the first Get. Get sets that handle up anew for each
 * request; while easy_perform runs, onHeader, onBody and onProgress share a Transfer on Get's
 * stack. From it Get tells a request without a final response from one whose body broke off. The
 * handle serves one request at a time, so Gets on one client must not overlap.
 */
#include "util/net.h"


#include <algorithm>
#include <cstdlib>
#include <optional>

#include "util/curl_api.h"
#include "util/net_platform.h"

namespace relaydeck::util {

namespace {

// --- URL reading (RFC 3986) ---

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
// Where char is signed, bytes from 0x80 up are negative; without the cast they would count as
// control characters and UTF-8 host names would be refused.
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool isNonASCII(char c) { return static_cast<unsigned char>(c) >= 0x80; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Every "%" starts a two-digit hex escape.
bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape cut off by the end is refused: in "a%2" the "%" is at 1, and 1 + 2 reaches the
    // size 3.
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Characters of s satisfy allowed, or are part of a valid escape.
template <class Pred>
bool onlyChars(std::string_view s, Pred allowed) {
  for (char c : s) {
    if (c != '%' && !allowed(c)) return false;
  }
  return validEscapes(s);
}

// "@" is not among the allowed characters, so in "a@b@host", split at the last "@", the userinfo
// "a@b" is refused.
bool validUserinfo(std::string_view s) {
  return onlyChars(s, [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
}

// A registered name (internationalised names pass as raw UTF-8) or a
// bracketed IP literal.
bool validHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    return onlyChars(host.substr(1, host.size() - 2),
                     [](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
  }
  return onlyChars(host, [](char c) { return isUnreserved(c) || isSubDelim(c) || isNonASCII(c); });
}

// The bracketed form is tried first because an IPv6 literal holds colons itself: "[::1]:8080"
// splits after the "]" into "[::1]" and ":8080".
bool validHostPort(std::string_view hostPort) {
  std::size_t hostEnd = 0;
  if (!hostPort.empty() && hostPort.front() == '[') {
    std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return false;
    hostEnd = close + 1;
  } else {
    hostEnd = std::min(hostPort.find(':'), hostPort.size());
  }
  if (!validHost(hostPort.substr(0, hostEnd))) return false;
  std::string_view rest = hostPort.substr(hostEnd);
  if (rest.empty()) return true;
  if (rest.front() != ':') return false;
  // Digits only; a bare "host:" passes, as RFC 3986 allows an empty port.
  return std::all_of(rest.begin() + 1, rest.end(), isDigit);
}

// The parts of "scheme:" followed by "//authority"; nullopt for any other form.
struct Authority {
  std::string_view scheme;
  std::string_view userinfo;  // without the "@"
  bool hasUserinfo = false;
  std::string_view hostPort;
  std::size_t offset = 0;  // where the authority starts in the text
};

std::optional<Authority> splitAuthority(std::string_view s) {
  const std::size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(s[0])) return std::nullopt;
  const std::string_view scheme = s.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  if (s.substr(colon + 1, 2) != "//") return std::nullopt;
  Authority a;
  a.scheme = scheme;
  a.offset = colon + 3;
  std::string_view authority = s.substr(a.offset);
  // Cut before looking for "@", so that one in the path or query is not taken for the end of a
  // userinfo.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    a.userinfo = authority.substr(0, at);
    a.hasUserinfo = true;
    a.hostPort = authority.substr(at + 1);
  } else {
    a.hostPort = authority;
  }
  return a;
}

// Where the password sits: after "scheme:" and its slashes, inside
// "user:password@" of the authority. Lenient on purpose, so that texts which
// only look like URLs are covered too.
std::optional<std::pair<std::size_t, std::size_t>> findPassword(std::string_view url) {
  const std::size_t colon = url.find(":/");
  if (colon == std::string_view::npos) return std::nullopt;
  std::size_t start = colon + 1;
  while (start < url.size() && url[start] == '/') ++start;
  std::string_view authority = url.substr(start);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  // The first colon ends the user name, so a password may contain colons itself.
  const std::size_t sep = authority.substr(0, at).find(':');
  if (sep == std::string_view::npos || sep + 1 == at) return std::nullopt;
  return std::pair{start + sep + 1, at - sep - 1};
}

// --- the client ---

constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepAliveIdleSeconds = 30;
constexpr long kMaxRedirects = 9;  // ten requests in all
// Large reads keep a big download to a few system calls.
constexpr long kReceiveBufferSize = 256 * 1024;

// The first variable with a non-empty value wins; one that is set but empty counts as unset, and
// the next name is tried.
std::string envAny(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

// The NOPROXY list for libcurl: the variable's entries plus loopback, which is
// always reached directly. An entry "*" means every host, which libcurl only
// understands as the whole list.
std::string directHosts(std::string_view noProxy) {
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const std::size_t comma = std::min(rest.find(','), rest.size());
    std::string_view entry = rest.substr(0, comma);
    // The last entry has no comma after it, so the step is capped at what remains; remove_prefix
    // must not go past the end.
    rest.remove_prefix(std::min(comma + 1, rest.size()));
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return "*";
  }
  std::string hosts(noProxy);
  if (!hosts.empty()) hosts += ",";
  return hosts + "localhost,127.0.0.0/8,::1";
}

// One deleter serves the three libcurl types through overloads. unique_ptr does not call it for a
// null pointer, so the empty handle in Impl can carry a null api.
struct CurlDeleter {
  const CurlApi* api;
  void operator()(CURL* curl) const { api->easy_cleanup(curl); }
  void operator()(CURLU* url) const { api->url_cleanup(url); }
  void operator()(curl_slist* list) const { api->slist_free_all(list); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// This takes in 304 too, which is not followed, so the caller also asks for a Location header.
bool isRedirectStatus(long code) { return code >= 300 && code < 400; }

// What the callbacks learn while one request runs.
struct Transfer {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
  const BodySink* sink = nullptr;
  CancelToken ctx;
  long status = 0;
  bool headersDone = false;
  bool hasLocation = false;
  bool bodyStarted = false;
  // The Content-Length, or -1 when unknown. For a gzip response it counts the encoded bytes, while
  // the sink receives decoded ones.
  std::int64_t declaredSize = -1;
  // Sets a stop asked for by the sink apart from other write errors, which libcurl reports with
  // the same code.
  bool stoppedBySink = false;
};

// libcurl passes one header line per call, not null-terminated, for each response in a redirect
// chain; the fields therefore describe the latest response.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx) starts afresh.
    t->headersDone = false;
    t->hasLocation = false;
    t->status = 0;
    // In "HTTP/1.1 200 OK" the space is at 8 and the three characters after it give 200. They are
    // copied because strtol needs a terminated string.
    const std::size_t space = line.find(' ');
    if (space != std::string_view::npos)
      t->status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    t->headersDone = true;
  } else if (line.size() > 9 && equalFold(line.substr(0, 9), "location:")) {
    t->hasLocation = true;
  }
  return line.size();
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  if (!t->bodyStarted) {
    curl_off_t length = -1;
    if (t->api->easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) t->declaredSize = length;
    t->bodyStarted = true;
  }
  // The chunk's view points into libcurl's buffer, so a sink that needs the bytes after it returns
  // must copy them.
  if (!(*t->sink)(BodyChunk{t->status, std::string_view(data, size * count), t->declaredSize})) {
    t->stoppedBySink = true;
    return 0;  // any short count stops the transfer
  }
  return size * count;
}

// libcurl also calls this while no data moves, so a cancel takes effect during waits; a nonzero
// result ends easy_perform with CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userdata)->ctx.Requested() ? 1 : 0;
}

}  // namespace

bool IsHTTPURL(std::string_view s) {
  if (s.empty() || std::any_of(s.begin(), s.end(), isControl)) return false;
  const auto a = splitAuthority(s);
  if (!a || !(equalFold(a->scheme, "http") || equalFold(a->scheme, "https"))) return false;
  if (a->hasUserinfo && !validUserinfo(a->userinfo)) return false;
  if (!validHostPort(a->hostPort)) return false;
  const std::size_t tail = a->offset + (a->hasUserinfo ? a->userinfo.size() + 1 : 0) + a->hostPort.size();
  if (!validEscapes(s.substr(tail))) return false;
  return !a->hostPort.empty();
}

std::string RedactURL(std::string_view url) {
  std::string out(url);
  if (const auto pw = findPassword(url)) out.replace(pw->first, pw->second, "***");
  return out;
}

std::string RedactPassword(std::string_view text, std::string_view url) {
  const auto pw = findPassword(url);
  if (!pw) return std::string(text);
  // The ":" and "@" around the password keep a short one, such as "a", from blotting out ordinary
  // letters of the text.
  const std::string needle = ":" + std::string(url.substr(pw->first, pw->second)) + "@";
  std::string out(text);
  // Resuming 5 characters on skips the ":***@" just written; otherwise a password of "***" would
  // be found again without end.
  for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 5)) {
    out.replace(at, needle.size(), ":***@");
  }
  return out;
}

struct HttpClient::Impl {
  const CurlApi* api = nullptr;
  // Null until the first Get succeeds in creating it, then kept so that later requests can reuse
  // its open connections.
  CurlPtr<CURL> curl{nullptr, CurlDeleter{nullptr}};
  std::chrono::milliseconds timeout;
  std::string httpProxy, httpsProxy, noProxy;
  std::string caFile, caDir;
};

HttpClient::HttpClient(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>()) {
  // A negative timeout becomes 0, which libcurl takes as no limit.
  impl_->timeout = std::max(timeout, std::chrono::milliseconds(0));
  impl_->httpProxy = envAny({"HTTP_PROXY", "http_proxy"});
  impl_->httpsProxy = envAny({"HTTPS_PROXY", "https_proxy"});
  impl_->noProxy = directHosts(envAny({"NO_PROXY", "no_proxy"}));
  impl_->caFile = envAny({"SSL_CERT_FILE"});
  impl_->caDir = envAny({"SSL_CERT_DIR"});
}

// Defined after Impl, because deleting it needs the complete type.
HttpClient::~HttpClient() = default;

// Blocks until the transfer ends; the sink runs inside this call. A failure means no final
// response or a cancel. Otherwise the result holds the status, plus an error if the transfer broke
// off after the response had begun.
Result<HttpResponse> HttpClient::Get(CancelToken ctx, const std::string& url,
                                     const std::vector<std::string>& headers, const BodySink& sink) {
  // After a failed load or initialisation the handle is still null, so the next Get tries again.
  if (!impl_->curl) {
    auto loaded = LoadCurl();
    if (!loaded) return Fail(Error::Wrap("GET " + RedactURL(url) + ": %w", loaded.error()));
    impl_->api = *loaded;
    impl_->curl = CurlPtr<CURL>(impl_->api->easy_init(), CurlDeleter{impl_->api});
    if (!impl_->curl) return Fail("GET " + RedactURL(url) + ": libcurl could not be initialised");
  }
  const CurlApi& api = *impl_->api;
  CURL* curl = impl_->curl.get();
  // Drops the options of the previous request but keeps its connections, so whatever a request
  // needs must be set again below.
  api.easy_reset(curl);

  // Spaces and non-ASCII bytes in the path are sent percent-encoded.
  CurlPtr<CURLU> parsed(api.url(), CurlDeleter{&api});
  if (CURLUcode rc = api.url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
      rc != CURLUE_OK) {
    return Fail("GET " + RedactURL(url) + ": " + api.url_strerror(rc));
  }
  CurlPtr<curl_slist> headerList(nullptr, CurlDeleter{&api});
  for (const auto& header : headers) {
    // The returned head is usually the pointer already held, so it is released before reset, which
    // would otherwise free the grown list. On null the old list is still owned and freed.
    curl_slist* grown = api.slist_append(headerList.get(), header.c_str());
    if (grown == nullptr) return Fail("GET " + RedactURL(url) + ": out of memory");
    (void)headerList.release();
    headerList.reset(grown);
  }
  const bool https = equalFold(std::string_view(url).substr(0, 6), "https:");
  const std::string& proxy = https ? impl_->httpsProxy : impl_->httpProxy;

  Transfer t;
  t.api = &api;
  t.curl = curl;
  t.sink = &sink;
  t.ctx = ctx;
  // Starts empty so that the check after the transfer can tell whether libcurl wrote a message.
  char errorText[CURL_ERROR_SIZE] = "";

  api.easy_setopt(curl, CURLOPT_CURLU, parsed.get());
  api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect to another scheme, such as ftp, fails the transfer.
  api.easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Credentials go to the first host only, not to hosts it redirects to.
  api.easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
  api.easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  api.easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // Limits the whole request, redirects and body included; 0 means no limit.
  api.easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  api.easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  api.easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveIdleSeconds);
  // An empty proxy means direct and stops libcurl reading the variables itself.
  api.easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
  api.easy_setopt(curl, CURLOPT_NOPROXY, impl_->noProxy.c_str());
  // Without this a proxy's reply to CONNECT would reach onHeader, and its 200 would pass for the
  // server's status.
  api.easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->caFile.empty()) api.easy_setopt(curl, CURLOPT_CAINFO, impl_->caFile.c_str());
  if (!impl_->caDir.empty()) api.easy_setopt(curl, CURLOPT_CAPATH, impl_->caDir.c_str());
  useSystemTrustStore(api, curl);
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this onProgress would not run and a cancel would go
  // unnoticed.
  api.easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  const CURLcode rc = api.easy_perform(curl);
  // The handle must not keep pointers into this call's locals.
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  api.easy_setopt(curl, CURLOPT_CURLU, nullptr);

  // A sink that has seen enough is no error: the caller gets the status as after a full transfer.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stoppedBySink)) return HttpResponse{t.status, {}};

  // Comes before the test for a response, so a cancel is a failure even when part of the body was
  // delivered.
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Requested()) return Fail("GET " + RedactURL(url) + ": interrupted");
  const std::string reason = errorText[0] != '\0' ? errorText : api.easy_strerror(rc);
  Error failure("GET " + RedactURL(url) + ": " + RedactPassword(reason, url));
  // A final response arrived when its headers ended and no redirect followed them.
  const bool responded = t.bodyStarted || (t.headersDone && !(isRedirectStatus(t.status) && t.hasLocation));
  // A refused connection ends here, and so does a 302 with a Location whose target cannot be
  // reached. A 200 whose body breaks off goes on to return both status and error.
  if (!responded) return Fail(std::move(failure));
  return HttpResponse{t.status, Fail(std::move(failure))};
}

std::unique_ptr<HttpClient> NewHTTPClient(std::chrono::milliseconds timeout) {
  return std::make_unique<HttpClient>(timeout);
}

}  // namespace relaydeck::util
