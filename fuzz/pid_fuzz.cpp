// Arbitrary PID file contents through ReadPID's parser: the result is a
// single process id (positive, within pid_t) written in decimal, or the
// refusal quoting exactly the trimmed content.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "check.h"
#include "util/process.h"
#include "util/unicode.h"

namespace {

using relaydeck::fuzz::Require;

// "+0042" -> "42": what a decimal id looks like after its sign and zeros.
std::string_view canonicalDigits(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const std::size_t zeros = text.find_first_not_of('0');
  text.remove_prefix(zeros == std::string_view::npos ? text.size() : zeros);
  return text;
}

bool allDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace util = relaydeck::util;
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  const std::string_view trimmed = util::unicode::TrimSpace(content);
  const auto pid = util::ParsePID(content);

  const bool decimal = (!trimmed.empty() && trimmed.front() == '+') ? allDigits(trimmed.substr(1)) : allDigits(trimmed);
  const std::string_view digits = canonicalDigits(trimmed);
  const bool fits = decimal && !digits.empty() && digits.size() <= 10 &&
                    std::stoll(std::string(digits)) <= std::numeric_limits<pid_t>::max();

  if (pid) {
    Require(*pid > 0 && *pid <= std::numeric_limits<pid_t>::max(), "an accepted id is positive and within pid_t");
    Require(digits == std::to_string(*pid), "an accepted id is the trimmed text in decimal");
    return 0;
  }
  Require(!fits, "every positive decimal id within pid_t is accepted");
  Require(pid.error().message() == "无效的 PID 值: " + util::unicode::Quote(trimmed),
          "a refusal quotes the trimmed content");
  Require(pid.error().cause() == nullptr, "a refusal is a plain error");
  return 0;
}
