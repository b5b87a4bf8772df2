#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/output.h"

namespace relaydeck::util {

// Runs name (looked up in PATH when it has no slash) with args, standard input
// from /dev/null, output copied to the given streams or discarded. Fails with
// "exit status <n>", "signal: <name>", or the program and the reason it could
// not start. The command always runs to completion. One stream given
// for both outputs gets them through one pipe, in the order written.
Status RunCommand(util::Output* out, util::Output* err, std::string_view name,
                  const std::vector<std::string>& args);

// The same within timeout: a program still running then is killed, and the
// run fails with "timed out".
Status RunCommand(util::Output* out, util::Output* err, std::string_view name, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout);

// The same, capturing both output streams through one pipe; the trimmed text,
// or on failure "%w: %s" with the text (the failure alone when it is empty).
Result<std::string> RunCommandCombined(std::string_view name, const std::vector<std::string>& args);

// Starts path with argv (argv[0] included), standard input /dev/null and both
// outputs on outputFd, in a session of its own, and releases it: never waited
// for. Returns its process id.
Result<pid_t> StartDetached(const std::string& path, const std::vector<std::string>& argv, int outputFd);

// "<pid>\n", written atomically with permission 0644.
Status WritePID(const std::string& path, std::int64_t pid);

// The process id in a PID file (a regular file of at most 1 KiB, read by
// ReadFile): trimmed, optional sign, decimal digits, a positive value in the
// process-id range; "无效的 PID 值: %q" otherwise.
Result<std::int64_t> ReadPID(const std::string& path);

// ReadPID's reading of a PID file's content.
Result<std::int64_t> ParsePID(std::string_view content);

// Signal 0 probe; EPERM counts as existing. An exited child of this process
// is collected first (never blocking), so it does not count as running.
bool ProcessExists(std::int64_t pid);

// Polls every 200 ms until the process is gone or the timeout has passed.
bool WaitProcessExit(std::int64_t pid, std::chrono::milliseconds timeout);

Status KillProcess(std::int64_t pid);       // signal 15
Status ForceKillProcess(std::int64_t pid);  // signal 9

// Whether a live process runs the executable at path (resolved paths compared).
enum class ExecutableMatch { kMatches, kDiffers, kUnknown };
ExecutableMatch ProcessRunsExecutable(std::int64_t pid, const std::string& path);

}  // namespace relaydeck::util
