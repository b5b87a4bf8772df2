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
  std::string BinaryPath;
  std::string ConfigPath;
  std::string PIDFilePath;
  std::string LogFilePath;
  util::AutostartKind AutostartKind;
};

// Reads the working directory (preferring $PWD when it names the same
// directory) and derives every path from it. Never fails.
Environment DetectEnvironment();

// The same from an explicit base directory (empty when unknown).
Environment EnvironmentFor(std::string baseDir);

}  // namespace relaydeck::util
