#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "util/fs.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::util {

namespace {

// A PID file holds a number and a line feed. Far more than that is no PID
// file: it is not read into memory.
constexpr std::size_t kPIDFileLimit = 1024;

// An optional sign and decimal digits within int64; only a positive id in
// pid_t's range names a single process, so zero, negatives and larger values
// are refused: signalling them would reach a group or nothing at all.
std::optional<std::int64_t> pidValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative || value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return value;
}

}  // namespace

Status WritePID(const std::string& path, std::int64_t pid) {
  return AtomicWriteFile(path, std::to_string(pid) + "\n", 0644);
}

Result<std::int64_t> ParsePID(std::string_view content) {
  const std::string_view text = unicode::TrimSpace(content);
  auto pid = pidValue(text);
  if (!pid) return Fail("无效的 PID 值: " + unicode::Quote(text));
  return *pid;
}

Result<std::int64_t> ReadPID(const std::string& path) {
  auto content = ReadFile(path, kPIDFileLimit);
  if (!content) return Fail(content.error());
  return ParsePID(*content);
}

}  // namespace relaydeck::util
