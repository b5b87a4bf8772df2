#pragma once

// Test support: the system calls a program makes, recorded by strace (the
// Debian package) and read back as data, so a test can show what no outside
// observer sees until a power loss: which data was synced before which rename.

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace relaydeck::testing {

inline const std::string kStrace = "/usr/bin/strace";

// One traced call, as strace -y prints it: descriptors carry their paths.
struct Syscall {
  std::string name;
  std::string line;
  long result = -1;
  std::string fdPath;                // the first argument's path, when it is a descriptor
  std::vector<std::string> strings;  // the quoted arguments (paths), in order

  bool Mentions(const std::string& path) const { return line.find("<" + path + ">") != std::string::npos; }
};

inline Syscall ParseSyscall(const std::string& line) {
  Syscall call;
  call.line = line;
  call.name = line.substr(0, line.find('('));
  if (const auto at = line.rfind(") = "); at != std::string::npos) call.result = std::strtol(line.c_str() + at + 4, nullptr, 10);
  static const std::regex firstFd(R"(^\w+\(\d+<([^>]*)>)");
  if (std::smatch m; std::regex_search(line, m, firstFd)) call.fdPath = m[1];
  static const std::regex quoted(R"re("([^"]*)")re");
  for (auto it = std::sregex_iterator(line.begin(), line.end(), quoted); it != std::sregex_iterator(); ++it) {
    call.strings.push_back((*it)[1]);
  }
  return call;
}

// What the traced program did, its own calls only (its children are not
// followed), and how it ended.
struct Trace {
  RunResult run;
  std::vector<Syscall> calls;
};

// The calls that write, sync, link and rename files, and open them.
inline const std::string kFileCalls =
    "trace=openat,?open,?creat,write,pwrite64,writev,copy_file_range,sendfile,fchmod,?chmod,fchmodat,fsync,fdatasync,"
    "sync_file_range,?rename,renameat,renameat2,?link,linkat,close";

// LeakSanitizer cannot work in a traced program and would fail it at exit.
inline const std::map<std::string, std::string> kTracedEnvironment = {{"ASAN_OPTIONS", "detect_leaks=0"}};

// Runs the built relaydeck with args under strace in sandbox.
inline Trace TraceRelaydeck(const Sandbox& sandbox, const std::vector<std::string>& args,
                            const std::string& calls = kFileCalls) {
  const std::string output = sandbox.root() + "/strace.out";
  std::vector<std::string> straceArgs = {"-o", output, "-qq", "-y", "-e", calls, "-e", "signal=none", ProgramPath()};
  straceArgs.insert(straceArgs.end(), args.begin(), args.end());
  Trace trace;
  trace.run = sandbox.Run(kStrace, straceArgs, {.env = kTracedEnvironment});
  const std::string text = ReadFile(output);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) trace.calls.push_back(ParseSyscall(text.substr(start, end - start)));
    start = end + 1;
  }
  unlink(output.c_str());
  return trace;
}

}  // namespace relaydeck::testing
