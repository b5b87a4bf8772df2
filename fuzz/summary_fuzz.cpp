// Arbitrary status texts through summarizeStatus: the result is one of the
// fixed words or the trimmed first line, cut to 60 bytes plus "…"; a
// not-running sign always wins.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "menu/summary.h"
#include "util/unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using relaydeck::fuzz::Require;
  namespace unicode = relaydeck::util::unicode;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string summary = relaydeck::menu::summarizeStatus(raw);

  // A few of the signs, in any letter case; the full tables live in the unit tests.
  constexpr std::array<std::string_view, 4> notRunning = {"not running", "stopped", "未运行", "pid=0"};
  const std::string lower = relaydeck::fuzz::AsciiLower(raw);
  if (std::any_of(notRunning.begin(), notRunning.end(),
                  [&](std::string_view sign) { return lower.find(sign) != std::string::npos; })) {
    Require(summary == "未运行", "a not-running sign gives 未运行");
  }

  if (summary == "运行中" || summary == "未运行" || summary == "未知") return 0;
  const std::string_view s = unicode::TrimSpace(raw);
  const std::string_view first = unicode::TrimSpace(s.substr(0, s.find('\n')));
  if (first.size() <= 60) {
    Require(summary == first, "a short first line comes back whole");
  } else {
    Require(summary == std::string(first.substr(0, 60)) + "…", "a long first line is cut to 60 bytes and …");
  }
  return 0;
}
