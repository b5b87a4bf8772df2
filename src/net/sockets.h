#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// The TCP sockets a process holds, as the kernel has them: one pass over its
// descriptors, no traffic.
namespace relaydeck::net {

struct TcpSocket {
  std::string localAddress;   // numeric ("127.0.0.1", "::1")
  int localPort = 0;
  std::string remoteAddress;  // numeric; "0.0.0.0" or "::" for a listener
  int remotePort = 0;
  bool established = false;
};

// Every TCP socket of the process with process id pid. Fails when its table
// cannot be read; a process that is gone (or ends while it is read) fails with
// ESRCH in the chain.
util::Result<std::vector<TcpSocket>> TcpSocketsOf(std::int64_t pid);

// Whether two numeric addresses name the same host: an IPv4-mapped IPv6
// address ("::ffff:127.0.0.1") is its IPv4 address.
bool SameAddress(std::string_view a, std::string_view b);

}  // namespace relaydeck::net
