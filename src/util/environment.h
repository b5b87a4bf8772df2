#pragma once

#include <string>
#include <string_view>

namespace relaydeck::util {

// Names an autostart mechanism; "launchd" is the only one.
using AutostartKind = std::string;
inline constexpr std::string_view AutostartKindLaunchd = "launchd";

// Where everything is: the build target's names and every managed path, all
// derived from the working directory at start-up. Built once, copied around.
struct Environment {
  std::string OS;
  std::string Arch;
  std::string BaseDir;
  std::string FrpcDir;
  std::string BinaryName;
  std::string BinaryPath;
  std::string ConfigPath;
  std::string PIDFilePath;
  std::string LogFilePath;
  util::AutostartKind AutostartKind;
};

// The names of the target the program was built for ("darwin", "arm64").
std::string_view TargetOS();
std::string_view TargetArch();

// Reads the working directory (preferring $PWD when it names the same
// directory) and derives every path from it. Never fails.
Environment DetectEnvironment();

// The same from an explicit base directory (empty when unknown).
Environment EnvironmentFor(std::string baseDir);

}  // namespace relaydeck::util
