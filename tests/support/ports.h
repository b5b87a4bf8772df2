#pragma once

// Test support: loopback ports for servers a test starts or for addresses
// that must refuse.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace relaydeck::testing {

// 127.0.0.1:port as the socket calls take it.
inline sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP port on 127.0.0.1 that this process keeps for itself until it ends:
// a socket stays bound to it without listening, so connections to it are
// refused, neither another test nor the kernel's choice of a source or
// ephemeral port can take it, and a server that sets SO_REUSEADDR (frps,
// frpc, tinyproxy, Python's servers) can still listen on it.
int FreePort();

}  // namespace relaydeck::testing
