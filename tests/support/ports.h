#pragma once

// Test support: loopback ports for servers a test starts or for addresses
// that must refuse.

namespace relaydeck::testing {

// A TCP port on 127.0.0.1 that this process keeps for itself until it ends:
// a socket stays bound to it without listening, so connections to it are
// refused, neither another test nor the kernel's choice of a source or
// ephemeral port can take it, and a server that sets SO_REUSEADDR (frps,
// frpc, tinyproxy, Python's servers) can still listen on it.
int FreePort();

}  // namespace relaydeck::testing
