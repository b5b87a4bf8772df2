#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/error.h"

// Whether a server can be reached: its name resolved, a TCP connection made.
namespace relaydeck::net {

// The addresses host resolves to, as numeric text, in the resolver's order.
// Blocks as long as the system resolver takes: callers that need a bound run
// it on a thread of their own.
util::Result<std::vector<std::string>> ResolveHost(const std::string& host);

// Whether host is an address already (no name to resolve).
bool IsNumericHost(const std::string& host);

// Whether a listener on host is reachable from this machine only: a loopback
// address (127.0.0.0/8, ::1) or "localhost". Names are not resolved.
bool IsLoopbackHost(const std::string& host);

// Opens a TCP connection to port on the first of addresses that accepts one,
// within timeout for all of them, and closes it. The failure is the system's
// reason for the last address tried ("connection refused"), or the time-out.
util::Status ConnectTCP(const std::vector<std::string>& addresses, int port, std::chrono::milliseconds timeout);

}  // namespace relaydeck::net
