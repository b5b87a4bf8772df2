// launchctl's words on a job and on the disabled overrides, read into facts.
#include "autostart/launchctl_output.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include "util/unicode.h"

namespace relaydeck::autostart {

namespace {

// The integer of a `"Key" = N;` line of a listing.
std::optional<std::int64_t> listedNumber(std::string_view line, std::string_view key) {
  const std::string prefix = "\"" + std::string(key) + "\" = ";
  if (!line.starts_with(prefix) || !line.ends_with(';')) return std::nullopt;
  const std::string_view text = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of launchctl's output, each without its surrounding blanks.
std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(util::unicode::TrimSpace(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The string of a `"Key" = "text";` line of a listing, as launchctl quotes it.
std::optional<std::string> listedString(std::string_view line, std::string_view key) {
  const std::string prefix = "\"" + std::string(key) + "\" = \"";
  if (!line.starts_with(prefix) || !line.ends_with("\";")) return std::nullopt;
  return std::string(line.substr(prefix.size(), line.size() - prefix.size() - 2));
}
}  // namespace

Job ParseListing(std::string_view listing) {
  Job job;
  job.loaded = true;
  job.listing = std::string(listing);
  for (const std::string_view line : trimmedLines(listing)) {
    if (auto pid = listedNumber(line, "PID"); pid && *pid > 0) job.pid = *pid;
    if (auto status = listedNumber(line, "LastExitStatus")) job.lastExitStatus = static_cast<int>(*status);
  }
  return job;
}

std::optional<std::string> ListedProgram(std::string_view listing) {
  for (const std::string_view line : trimmedLines(listing)) {
    if (auto program = listedString(line, "Program")) return program;
  }
  return std::nullopt;
}

bool ListedDisabled(std::string_view printed, std::string_view label) {
  const std::string key = "\"" + std::string(label) + "\"";
  for (std::string_view line : trimmedLines(printed)) {
    if (!line.starts_with(key)) continue;
    line = util::unicode::TrimSpace(line.substr(key.size()));
    if (!line.starts_with("=>")) continue;
    line = util::unicode::TrimSpace(line.substr(2));
    // "disabled" since macOS 13; "true" before.
    return line == "disabled" || line == "true";
  }
  return false;
}

}  // namespace relaydeck::autostart
