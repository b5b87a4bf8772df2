#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor/doctor.h"
#include "frpc/log.h"
#include "util/unicode.h"

namespace relaydeck::doctor {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::optional<std::string> LastLogError(const std::vector<std::string>& lines) {
  std::optional<std::string> last;
  bool stopped = false;
  for (const std::string& raw : lines) {
    const std::string line = frpc::PrintableLine(raw);
    if (contains(line, "start frpc service for config file")) {
      last.reset();
      stopped = false;
    } else if (contains(line, "login to server success")) {
      last.reset();
    } else if (contains(line, "] frpc service for config file [") && line.ends_with("stopped")) {
      stopped = true;
    } else if (contains(line, " [E] ") || (contains(line, " [W] ") && (contains(line, "error") || contains(line, "fail")))) {
      last = line;
    } else if (stopped && !contains(line, " [I] ") && !contains(line, " [D] ") && !contains(line, " [T] ") &&
               !contains(line, " [W] ") && !util::unicode::TrimSpace(line).empty()) {
      // After it stopped, frpc's own last words: why it ended.
      last = line;
    }
  }
  return last;
}

}  // namespace relaydeck::doctor
