#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "posix.h"

namespace launchctl {

// A value of the XML property-list subset the stand-in reads.
struct PlistValue {
  enum class Kind { Dict, Array, String, Integer, Boolean };
  Kind kind = Kind::String;
  std::string string;
  long long integer = 0;
  bool boolean = false;
  std::vector<PlistValue> items;                            // Array
  std::vector<std::pair<std::string, PlistValue>> entries;  // Dict, in file order

  // The value under key; with duplicate keys the last one counts.
  const PlistValue* Find(std::string_view key) const;
};

// Reads an XML property list: dict, key, string, array, true, false and
// integer, with the XML declaration, DOCTYPE and comments skipped and the
// predefined and numeric entities decoded. The error names the line.
Result<PlistValue> ParsePlist(std::string_view text);

// The job keys the stand-in acts on.
struct Job {
  std::string label;
  std::string program;  // Program, or the first of ProgramArguments
  std::vector<std::string> arguments;
  bool runAtLoad = false;
  bool keepAlive = false;
  std::optional<std::string> standardOutPath;
  std::optional<std::string> standardErrorPath;
  std::optional<long long> throttleIntervalSeconds;
  std::optional<std::string> workingDirectory;
  std::vector<std::pair<std::string, std::string>> environmentVariables;  // in file order
};

Result<Job> JobFromPlist(const PlistValue& root);
// ParsePlist and JobFromPlist together.
Result<Job> ReadJob(std::string_view text);

}  // namespace launchctl
