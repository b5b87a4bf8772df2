#include "menu/summary.h"

#include <algorithm>
#include <array>
#include <memory>

#include "autostart/manager.h"
#include "runner/runner.h"
#include "util/identity.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

constexpr std::array<std::string_view, 17> notRunningMarkers = {
    "未运行",
    "not running",
    "inactive",
    "stopped",
    "dead",
    "failed",
    "disabled",
    "exit status = 1",
    "exit status: 1",
    "last exit status = 1",
    "last exit status: 1",
    "state = stopped",
    "state=stopped",
    "state: stopped",
    "state = inactive",
    "state=inactive",
    "state: inactive",
};

constexpr std::array<std::string_view, 6> runningMarkers = {
    "正在运行", "active (running)", "active: active", "state = running", "state=running", "state: running",
};

// Signs searched in the blank-free form, so "\"active\": false" matches too.
constexpr std::array<std::string_view, 6> compactNotRunning = {
    "\"active\":false", "active=false", "\"active\"=0", "active=0", "pid=0", "\"pid\"=0",
};
constexpr std::array<std::string_view, 6> compactRunning = {
    "\"active\":true", "active=true", "\"active\"=1", "active=1", "\"pid\":", "\"pid\"=",
};
constexpr std::array<std::string_view, 3> lowerRunning = {"running", "pid=", "pid ="};

constexpr std::size_t kFirstLineLimit = 60;

template <std::size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [text](std::string_view needle) { return text.find(needle) != std::string_view::npos; });
}

std::string firstLineSummary(std::string_view s) {
  std::string_view first = util::unicode::TrimSpace(s.substr(0, s.find('\n')));
  if (first.size() <= 2 && first.find_first_not_of("{}") == std::string_view::npos) return "未知";
  if (first.size() <= kFirstLineLimit) return std::string(first);
  // The limit counts bytes; a character across it is cut through.
  return std::string(first.substr(0, kFirstLineLimit)) + "…";
}

}  // namespace

std::string fetchStatusSummary(util::Environment env) {
  // As root, launchctl would answer for the system domain: nothing is asked.
  if (util::RootRefusal()) return "未知（以 root 身份运行）";
  runner::Runner runner = runner::New(std::move(env));
  auto raw = runner.Status();
  if (!raw) return "未知（" + raw.error().message() + "）";
  return summarizeStatus(*raw);
}

std::string fetchAutostartSummary(util::Environment env) {
  std::unique_ptr<autostart::Manager> manager = autostart::NewManager(env);
  if (!manager) return "不支持";
  auto installed = manager->IsInstalled();
  if (!installed) return "状态未知（" + installed.error().message() + "）";
  return *installed ? "已启用" : "未启用";
}

std::string summarizeStatus(std::string_view raw) {
  const std::string_view s = util::unicode::TrimSpace(raw);
  if (s.empty()) return "未知";
  const std::string lower = util::unicode::ToLowerString(s);
  std::string compact = lower;
  std::erase(compact, ' ');

  // Every not-running sign wins over every running sign.
  if (containsAny(lower, notRunningMarkers) || containsAny(compact, compactNotRunning)) return "未运行";
  if (containsAny(lower, runningMarkers) || containsAny(lower, lowerRunning) ||
      containsAny(compact, compactRunning)) {
    return "运行中";
  }
  return firstLineSummary(s);
}

std::string formatFrpcStatus(std::string_view status) {
  if (status == "运行中") return green(status);
  if (status == "不支持") return yellow(status);
  return yellow("未知");
}

std::string formatAutostartStatus(std::string_view status) {
  if (status == "已启用") return green(status);
  if (status == "不支持") return yellow(status);
  return yellow("未知");
}

std::string green(std::string_view text) { return "\x1b[32m" + std::string(text) + "\x1b[0m"; }
std::string yellow(std::string_view text) { return "\x1b[33m" + std::string(text) + "\x1b[0m"; }

}  // namespace relaydeck::menu
