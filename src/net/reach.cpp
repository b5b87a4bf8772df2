/*
 * Resolves host names and tests TCP reachability with plain POSIX sockets. Text becomes socket
 * addresses in one lookup helper, and both connecting functions share one non-blocking connect
 * that waits against an absolute deadline, so several addresses draw on a single time budget. The
 * plain check drops the connection once it is made, while the probe keeps the socket and watches
 * it for a first byte or a close. Nothing is shared between calls: sockets and address lists are
 * owned locally and released on every return path.
 */
#include "net/reach.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "util/fd.h"
#include "util/unicode.h"

namespace relaydeck::net {

namespace {

struct AddrInfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Fixing the socket type to SOCK_STREAM keeps the resolver from listing each address once per
// socket type. The list is owned by the result and freed with it.
util::Result<AddrInfoList> lookup(const std::string& host, const char* port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port, &hints, &list);
  // EAI_SYSTEM means the real reason is in errno; the other codes have their text in gai_strerror.
  if (rc == EAI_SYSTEM) return util::FailErrno(errno, "getaddrinfo", host);
  if (rc != 0) return util::Fail(host + ": " + ::gai_strerror(rc));
  return AddrInfoList(list);
}

std::string numericText(const sockaddr* address, socklen_t length) {
  char text[NI_MAXHOST];
  if (::getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return text;
}

// One non-blocking connect, waited for until deadline: 0 or the errno; kept
// receives the connected socket when given.
int connectOne(const addrinfo& address, std::chrono::steady_clock::time_point deadline, util::UniqueFd* kept = nullptr) {
  // Closes the socket on every return unless keep() has moved it into kept.
  util::UniqueFd fd(::socket(address.ai_family, address.ai_socktype, address.ai_protocol));
  const auto keep = [&] {
    if (kept != nullptr) *kept = std::move(fd);
    return 0;
  };
  if (!fd) return errno;
  (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) return errno;
  if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) == 0) return keep();
  // An interrupted connect goes on in the background, so EINTR is waited out like EINPROGRESS
  // rather than retried.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  for (;;) {
    // Recomputed on each pass, so a poll cut short by a signal cannot extend the deadline. The
    // cast truncates: with 0.6 ms left the count is 0 and the wait ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    // Writability only says the attempt is over; SO_ERROR tells whether it succeeded.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error == 0 ? keep() : error;
  }
}

}  // namespace

util::Result<std::vector<std::string>> ResolveHost(const std::string& host) {
  auto list = lookup(host, nullptr, AI_ADDRCONFIG);
  if (!list) return util::Fail(list.error());
  std::vector<std::string> addresses;
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    std::string text = numericText(a->ai_addr, a->ai_addrlen);
    // Skips addresses that could not be turned into text, and repeats, keeping the first position
    // of each.
    if (!text.empty() && std::find(addresses.begin(), addresses.end(), text) == addresses.end()) {
      addresses.push_back(std::move(text));
    }
  }
  if (addresses.empty()) return util::Fail(host + ": 没有可用的地址");
  return addresses;
}

bool IsNumericHost(const std::string& host) { return lookup(host, nullptr, AI_NUMERICHOST).has_value(); }

bool IsLoopbackHost(const std::string& host) {
  std::string text = host;
  // Strips URL-style brackets, so "[::1]" is tested as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (util::unicode::ToLowerString(text) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

util::Status ConnectTCP(const std::vector<std::string>& addresses, int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Stays in place when addresses is empty, so that case fails instead of passing as connected.
  int error = EDESTADDRREQ;
  for (const std::string& address : addresses) {
    auto list = lookup(address, std::to_string(port).c_str(), AI_NUMERICHOST | AI_NUMERICSERV);
    if (!list) return util::Fail(list.error());
    error = connectOne(*list->get(), deadline);
    if (error == 0) return {};
    // The deadline covers all addresses, so once it has run out no later one could be waited for.
    if (error == ETIMEDOUT) break;
  }
  if (error == ETIMEDOUT) return util::Fail(std::to_string(timeout.count() / 1000) + " 秒内没有应答");
  return util::Fail(util::Error::FromErrno(error));
}

namespace {

// A connection still open at the end of its hold, asked about before it closes.
Carried held(const std::function<bool()>& carriedOn) {
  // An empty carriedOn counts as held; the check comes first because calling an empty
  // std::function throws.
  return {carriedOn && carriedOn() ? Carried::Outcome::kCarriedOn : Carried::Outcome::kHeld, {}};
}

}  // namespace

Carried ProbeThrough(const std::vector<std::string>& addresses, int port, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds hold, const std::function<bool()>& carriedOn) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int error = EDESTADDRREQ;
  util::UniqueFd fd;
  for (const std::string& address : addresses) {
    auto list = lookup(address, std::to_string(port).c_str(), AI_NUMERICHOST | AI_NUMERICSERV);
    if (!list) return {Carried::Outcome::kFailed, list.error().message()};
    // fd is filled only on success, and must stay open through the hold below. Failures other than
    // a time-out move on to the next address, so the last one decides the outcome.
    error = connectOne(*list->get(), deadline, &fd);
    if (error == 0 || error == ETIMEDOUT) break;
  }
  if (error == ETIMEDOUT) return {Carried::Outcome::kNoAnswer, {}};
  if (error == ECONNREFUSED) return {Carried::Outcome::kRefused, util::Error::FromErrno(error).message()};
  if (error != 0) return {Carried::Outcome::kFailed, util::Error::FromErrno(error).message()};
  // Taken: what comes first tells whether the tunnel carries it on.
  const auto until = std::chrono::steady_clock::now() + hold;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return held(carriedOn);
    pollfd p{fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // Zero means the hold passed with neither data nor a close.
    if (ready <= 0) return held(carriedOn);
    char first[64];
    const ssize_t got = ::recv(fd.get(), first, sizeof first, 0);
    if (got < 0 && errno == EINTR) continue;
    // Only the arrival of bytes matters, not their content. Zero is an orderly close, and a reset
    // connection counts as closed too.
    return {got > 0 ? Carried::Outcome::kAnswered : Carried::Outcome::kClosed, {}};
  }
}

}  // namespace relaydeck::net
