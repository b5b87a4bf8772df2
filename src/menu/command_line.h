#pragma once

#include <string>
#include <vector>

namespace relaydeck::menu {

// What the command line asks for, decided before anything runs.
struct CommandLineDecision {
  enum class Kind { kHelp, kOptionError, kMenu, kAction, kNoAction };
  Kind kind;
  std::string action;        // the action option's name, for kAction
  std::string configSource;  // -config-source's value
  std::string errorText;     // everything to write to standard error, for kHelp and kOptionError
  bool follow = false;       // -logs -follow: keep printing what frpc writes
  bool json = false;         // -status -json: the status as a JSON document
};

// Parses the arguments after the program name.
CommandLineDecision DecideCommandLine(const std::string& programName, const std::vector<std::string>& args);

// The whole entry: parse, check the platform, run the menu or one handler.
// Returns the process's exit status.
int RunCommandLine(int argc, char** argv);

}  // namespace relaydeck::menu
