#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frpc/events.h"
#include "frpc/watch.h"
#include "util/environment.h"

// Whether the running frpc is connected to frps now, from its own words since
// its last start: frpc writes no "disconnected" line, but after a login its
// next "try to connect to server..." is the loss, and a login again the return.
namespace relaydeck::frpc {

struct Connection {
  enum class State {
    kConnected,      // logged in, and no attempt to connect since
    kLost,           // logged in once since the start, trying to connect again since
    kNeverLoggedIn,  // no login since the start
    kUnknown,        // the lines that would tell are not there: unknownWhy says why
  };
  State state = State::kUnknown;
  std::string server;  // "host:port" frpc logs in to; empty when the configuration could not be read
  // frpc's time stamp ("2006-01-02 15:04:05.000") of the login (connected),
  // of the first attempt after it (lost), or of the start (never logged in);
  // empty when the lines held none.
  std::string since;
  std::string lastError;  // frpc's words on the last failed attempt (raw: escape to print)
  std::string unknownWhy;  // kUnknown: the reason, in the program's words, already escaped
  bool levelHides = false;  // kUnknown: frpc's log level leaves its logins out

  bool Connected() const { return state == State::kConnected; }
};

// The connection that lines (frpc's log since its start; started: they begin
// at its start line) show, for an frpc started as expectation says.
Connection JudgeConnection(const std::vector<std::string>& lines, bool started, const StartExpectation& expectation);

// The connection of the frpc with process id pid that runs under env: the
// configuration it was started with names its log and server, and the log is
// read back from its end to that start, within a bound.
Connection ConnectionOf(const util::Environment& env, std::int64_t pid);

// The one line that says it under the status line: "连接：…"; a stamp of today
// shows as its time of day, another day's with its date.
std::string DescribeConnection(const Connection& connection, std::string_view today);

// Today's date as frpc stamps it ("2006-01-02"), in local time.
std::string Today();

// How long before now frpc's time stamp is (local time); nothing for a stamp
// that cannot be read.
std::optional<std::chrono::seconds> AgeOf(std::string_view stamp, std::chrono::system_clock::time_point now);

// frpc's time stamp (local time) in RFC 3339, with the local offset at that
// moment: "2006-01-02T15:04:05.000+08:00"; nothing for a stamp that cannot be read.
std::optional<std::string> Rfc3339(std::string_view stamp);

}  // namespace relaydeck::frpc
