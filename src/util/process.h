#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace relaydeck::util {

// How a command that ran ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;  // when signal is 0
  int signal = 0;
  bool coreDumped = false;

  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed", "signal: aborted (core dumped)".
  std::string Text() const;
  static ExitStatus FromWaitStatus(int status);
};

// A command that ran to its end: how it ended, and both its outputs as they
// came through one pipe, trimmed.
struct CommandOutput {
  ExitStatus exit;
  std::string output;
};

// Runs name (looked up in PATH when it has no slash) with args to completion,
// standard input from /dev/null. Fails only when the command could not be run
// (the program and the reason it could not start); how it ended is data for
// the caller to judge.
Result<CommandOutput> RunCommandOutput(std::string_view name, const std::vector<std::string>& args);

// "timed out": a command that did not end within its time limit.
const Error& ErrTimedOut();

// The same within timeout: a program still running then is killed, and the
// run fails with ErrTimedOut.
Result<CommandOutput> RunCommandOutput(std::string_view name, const std::vector<std::string>& args,
                                       std::chrono::milliseconds timeout);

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

// Signal 0 probe; EPERM counts as existing. A process that has ended but is
// not yet collected (a zombie) does not: an exited child of this process is
// collected first (never blocking), anyone else's is recognised as such.
bool ProcessExists(std::int64_t pid);

// Whether pid has ended and waits to be collected by its parent.
bool ProcessIsZombie(std::int64_t pid);

// Watches a child of this process for up to timeout: how it ended, collected,
// or nothing when it did not end in that time (it is left running and
// uncollected) or is no child of ours.
std::optional<ExitStatus> WaitChildExit(std::int64_t pid, std::chrono::milliseconds timeout);

// Polls every 200 ms until the process is gone or the timeout has passed.
bool WaitProcessExit(std::int64_t pid, std::chrono::milliseconds timeout);

Status KillProcess(std::int64_t pid);       // signal 15
Status ForceKillProcess(std::int64_t pid);  // signal 9

// Whether pid runs the executable file at path, compared by device and inode
// (any spelling of the path, links included); on Linux one that was replaced
// at that path while it ran still counts. False for a process that provably runs
// something else, or none at all; an error when it cannot be told (path
// missing, the process not ours to look into).
Result<bool> ProcessRunsExecutable(std::int64_t pid, const std::string& path);

// The path of the executable file this process runs.
Result<std::string> OwnExecutable();

// What a failed lookup of the file pid runs means (errnum from call, such as
// proc_pidpath): ESRCH from a process that still exists (kill(pid, 0)
// succeeds; one that is exiting answers so on macOS) cannot tell, and stays
// an error (with ESRCH, which ProcessIsRecorded treats as a file it cannot
// compare); ESRCH from one that is gone is false; any other errnum an error.
Result<bool> PathLookupFailure(std::int64_t pid, int errnum, const char* call);

// A process found running a given executable file, and its parent.
struct ProcessOfFile {
  std::int64_t pid = 0;
  std::int64_t parent = 0;
};

// Every live process of this user's (its effective user is ours) that runs
// the executable file at path, as ProcessRunsExecutable tells it; another
// user's process is left out, even one root may look into. An error only
// when the processes cannot be listed.
Result<std::vector<ProcessOfFile>> ProcessesRunning(const std::string& path);

// When a process started, and the name the system keeps for it: its
// executable's file name, cut to 15 bytes on Linux and 16 on a Mac.
struct ProcessStart {
  std::string name;
  std::chrono::system_clock::time_point at;
};
Result<ProcessStart> ProcessStartOf(std::int64_t pid);

// Whether pid is the process a record written at recordedAt names, the
// record being made right after the executable at path was started: it runs
// that file, or, when the file it runs has been deleted or replaced since (so
// the two cannot be compared), it bears that file's name and started no later
// than recordedAt, give or take the clocks' coarseness. Errors as
// ProcessRunsExecutable's.
Result<bool> ProcessIsRecorded(std::int64_t pid, const std::string& path,
                               std::chrono::system_clock::time_point recordedAt);

}  // namespace relaydeck::util
