#pragma once

#include <chrono>
#include <functional>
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

// What one connection to a tunnel's public port showed: the local service's
// first bytes came through (answered), it stayed open for hold without a word
// (held, as a service that waits for its client does), it was closed at once
// (frps took it but the tunnel did not carry it), refused, no answer within
// timeout, or another failure (error holds the system's words). A held
// connection is carried on when carriedOn, asked at the end of the hold while
// the connection is still open, says the tunnel's far end took it.
struct Carried {
  enum class Outcome { kAnswered, kCarriedOn, kHeld, kClosed, kRefused, kNoAnswer, kFailed };
  Outcome outcome = Outcome::kFailed;
  std::string error;
};
Carried ProbeThrough(const std::vector<std::string>& addresses, int port, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds hold, const std::function<bool()>& carriedOn = {});

}  // namespace relaydeck::net
