#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

// Processes of this user found by the name of the file they run: what they
// run, with what arguments, from where. Only read, never signalled.
namespace relaydeck::util {

struct ProcessInfo {
  std::int64_t pid = 0;
  std::string executable;              // the file it runs, as the system names it; empty when it cannot be told
  std::vector<std::string> arguments;  // argv, its program first; empty when they cannot be read
  std::string directory;               // its working directory; empty when it cannot be told
  std::string scope;                   // the value of ProcessesNamed's scopeVariable in its environment
  std::string launchedAs;              // a Mac: the executable's path as it was started; empty elsewhere
};

// Whether info, as ProcessesNamed found it, runs the executable that was at
// path and has been deleted since it started (its directory removed, say):
// on Linux the system names its file "<path> (deleted)"; on a Mac it can
// name no file, and the process was started as path. Compared as text: the
// file is gone, and path is what relaydeck starts frpc as.
bool RunsDeletedExecutable(const ProcessInfo& info, std::string_view path);

// Every live process of this user's (its effective user is ours), other than
// this one, whose executable's file name is name. scopeVariable, when given,
// names a variable of each one's environment to read into scope. An error
// only when the processes cannot be listed.
Result<std::vector<ProcessInfo>> ProcessesNamed(std::string_view name, std::string_view scopeVariable = {});

// What sysctl's KERN_PROCARGS2 gives for a process on a Mac (argc, the
// executable's path, padding, argv, then the environment, each ending in a
// NUL): the path into launchedAs, the arguments into info, and
// scopeVariable's value into its scope.
// False when the buffer is not of that shape.
bool ParseProcArgs2(std::string_view buffer, std::string_view scopeVariable, ProcessInfo& info);

// The value of variable in an environment of NUL-ended "NAME=value" entries.
std::string ValueIn(std::string_view environment, std::string_view variable);

}  // namespace relaydeck::util
