// Arbitrary argument vectors (NUL-separated) through the option parser: it
// never crashes and always decides one of the five outcomes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "menu/command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) args.push_back(current);

  using Kind = relaydeck::menu::CommandLineDecision::Kind;
  const auto decision = relaydeck::menu::DecideCommandLine("relaydeck", args);
  switch (decision.kind) {
    case Kind::kHelp:
      if (decision.errorText.find("Usage of relaydeck:\n") == std::string::npos) std::abort();
      break;
    case Kind::kOptionError:
      // A bad option comes with the usage text; a word left over, with one line pointing to -h.
      if (decision.errorText.find("Usage of relaydeck:\n") == std::string::npos &&
          !decision.errorText.ends_with("。使用 -h 查看命令列表。\n")) {
        std::abort();
      }
      break;
    case Kind::kAction:
      if (decision.action.empty()) std::abort();
      break;
    case Kind::kMenu:
    case Kind::kNoAction:
      break;
  }
  return 0;
}
