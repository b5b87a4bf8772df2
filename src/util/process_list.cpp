/*
 * Reads process data held as NUL-ended strings: ParseProcArgs2 walks its buffer front to back by
 * shortening the view, and passes whatever follows the last argument, the environment, to ValueIn.
 */
#include "util/process_list.h"

#include <cstring>

namespace relaydeck::util {

std::string ValueIn(std::string_view environment, std::string_view variable) {
  if (variable.empty()) return {};
  while (!environment.empty()) {
    const std::size_t end = environment.find('\0');
    const std::string_view entry = environment.substr(0, end);
    // The '=' test keeps longer names out: for "HOME", "HOMEDIR=/x" is passed over. "HOME=" yields
    // an empty string, the same result as no entry at all.
    if (entry.size() > variable.size() && entry.starts_with(variable) && entry[variable.size()] == '=') {
      return std::string(entry.substr(variable.size() + 1));
    }
    if (end == std::string_view::npos) break;
    environment.remove_prefix(end + 1);
  }
  return {};
}

bool ParseProcArgs2(std::string_view buffer, std::string_view scopeVariable, ProcessInfo& info) {
  int argc = 0;
  if (buffer.size() < sizeof argc) return false;
  std::memcpy(&argc, buffer.data(), sizeof argc);
  buffer.remove_prefix(sizeof argc);
  // The executable's path, then NUL padding up to argv[0].
  const std::size_t pathEnd = buffer.find('\0');
  if (argc < 0 || pathEnd == std::string_view::npos) return false;
  const std::string launchedAs(buffer.substr(0, pathEnd));
  buffer.remove_prefix(pathEnd);
  const std::size_t first = buffer.find_first_not_of('\0');
  if (first == std::string_view::npos) return argc == 0;
  buffer.remove_prefix(first);
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    const std::size_t end = buffer.find('\0');
    if (end == std::string_view::npos) return false;
    arguments.emplace_back(buffer.substr(0, end));
    buffer.remove_prefix(end + 1);
  }
  // info is written only once all argc arguments were found, so a false return leaves it as it
  // was.
  info.arguments = std::move(arguments);
  info.launchedAs = launchedAs;
  info.scope = ValueIn(buffer, scopeVariable);
  return true;
}

}  // namespace relaydeck::util
