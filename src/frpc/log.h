#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frpc/follow.h"
#include "frpc/settings.h"
#include "util/environment.h"
#include "util/error.h"

// frpc's log: where it is, its last lines, and its one-generation rotation.
namespace relaydeck::frpc {

// The log to show. configured: the configuration's log.to names this file;
// otherwise it is LogFilePath, where frpc's console output goes.
struct LogLocation {
  std::string path;
  bool configured = false;
};

// Where frpc logs under env: log.to (relative to BaseDir, uncleaned, for the
// system to resolve) when the deployed configuration names a file, else
// LogFilePath. A configuration that cannot be read or parsed names none: frpc
// then reports that on its console.
LogLocation FindLog(const util::Environment& env);

// Every file frpc writes to under env: LogFilePath (its console: what it
// prints before its logger starts, and its fatal errors) first, then the
// log.to file when the configuration names one.
std::vector<LogLocation> FrpcLogs(const util::Environment& env);

// A follower of each of FrpcLogs(env), from where the file ends now: what
// frpc writes from here on, and nothing before.
std::vector<LogFollower> FollowFrpcLogs(const util::Environment& env);

// The last n lines of path without their line breaks, read from its end and
// never before offset from (where a line begins: what a start appended); a
// line cut by the read limit starts with "…".
util::Result<std::vector<std::string>> TailLines(const std::string& path, std::size_t n, std::uint64_t from = 0);

// The lines frpc wrote to path since its last start there, the start line
// first (read backwards from the end, within TailLines's bound); started is
// false when no start line was within the bound: lines then hold the file's
// last whole lines up to the bound.
struct SinceStart {
  std::vector<std::string> lines;
  bool started = false;
};
util::Result<SinceStart> LinesSinceStart(const std::string& path);

// Each line of path from offset from on (where a line begins) to the end,
// without its break, in order; size learns the file's size. A file that is
// not regular (a FIFO, a device) fails at once, before it is read.
util::Status EachLineFrom(const std::string& path, std::uint64_t from, std::uint64_t& size,
                          const std::function<void(std::string_view)>& each);

// Renames path to path + ".1", replacing an older one, when it is larger than
// limit; true when it did. A missing path is left alone.
util::Result<bool> RotateLog(const std::string& path, std::uint64_t limit);

// One log line safe for the terminal: colour sequences dropped, every other
// control character and invalid byte escaped, the user information of any
// address in it hidden.
std::string PrintableLine(std::string_view line);

}  // namespace relaydeck::frpc
