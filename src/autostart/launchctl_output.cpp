// launchctl's words on a job and on the disabled overrides, read into facts.
#include "autostart/launchctl_output.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::autostart {

namespace {

// The lines of launchctl's output, as printed.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return out;
}

// The lines of launchctl's output, each without its surrounding blanks.
std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> out = lines(text);
  for (std::string_view& line : out) line = util::unicode::TrimSpace(line);
  return out;
}

// A "key = value" entry of print's output.
struct Entry {
  std::string_view key;
  std::string_view value;
  std::string_view line;  // as printed
};

// The entries of the printed job itself: those one block deep.
std::vector<Entry> jobEntries(std::string_view printed) {
  std::vector<Entry> entries;
  int depth = 0;
  for (const std::string_view line : lines(printed)) {
    const std::string_view text = util::unicode::TrimSpace(line);
    if (text == "}") {
      --depth;
      continue;
    }
    const auto equals = text.find(" = ");
    if (depth == 1 && equals != std::string_view::npos) {
      entries.push_back({text.substr(0, equals), text.substr(equals + 3), line});
    }
    if (text.ends_with("{")) ++depth;
  }
  return entries;
}

// The integer that starts text (as in "78: EX_CONFIG"), or the whole of it.
std::optional<std::int64_t> leadingNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || (end != text.data() + text.size() && *end != ':')) return std::nullopt;
  return value;
}

// The integer that ends text (as in "Terminated: 15").
std::optional<std::int64_t> trailingNumber(std::string_view text) {
  const auto colon = text.rfind(": ");
  if (colon == std::string_view::npos) return std::nullopt;
  return leadingNumber(text.substr(colon + 2));
}

// The entries shown as the job's listing, in print's own order.
constexpr std::string_view kShown[] = {"state", "program", "runs", "pid", "last exit code", "last terminating signal"};

}  // namespace

Job ParsePrinted(std::string_view printed) {
  Job job;
  job.loaded = true;
  std::optional<int> code, signal;
  for (const Entry& entry : jobEntries(printed)) {
    if (std::find(std::begin(kShown), std::end(kShown), entry.key) == std::end(kShown)) continue;
    job.listing += (job.listing.empty() ? "" : "\n") + std::string(entry.line);
    if (entry.key == "pid") {
      if (auto pid = leadingNumber(entry.value); pid && *pid > 0) job.pid = *pid;
    } else if (entry.key == "runs") {
      job.runs = leadingNumber(entry.value);
    } else if (entry.key == "last exit code") {
      // "(never exited)" tells nothing of an exit; a code is kept as the raw wait status it was.
      if (auto number = leadingNumber(entry.value)) code = static_cast<int>((*number & 0xff) << 8);
    } else if (entry.key == "last terminating signal") {
      if (auto number = trailingNumber(entry.value)) signal = static_cast<int>(*number & 0x7f);
    }
  }
  // Both listed: launchd does not say which came last, so both are kept.
  job.lastExitStatus = code ? code : signal;
  if (code && signal) job.otherExitStatus = signal;
  return job;
}

std::optional<std::string> LastExitText(const Job& job) {
  if (!job.lastExitStatus) return std::nullopt;
  std::string text = util::ExitStatus::FromWaitStatus(*job.lastExitStatus).Text();
  if (job.otherExitStatus) {
    text += " 或 " + util::ExitStatus::FromWaitStatus(*job.otherExitStatus).Text() + "（launchd 同时列出了这两项）";
  }
  return text;
}

std::optional<std::string> PrintedProgram(std::string_view printed) {
  for (const std::string_view line : trimmedLines(printed)) {
    if (line.starts_with("program = ")) return std::string(line.substr(std::string_view("program = ").size()));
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
