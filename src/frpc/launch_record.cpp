#include "frpc/launch_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "util/fs.h"
#include "util/process.h"

namespace relaydeck::frpc {

namespace {

using Clock = std::chrono::system_clock;

// A start writes its copy, then launches: launchctl may take a while before
// frpc runs, and the kernel's start time of a process is coarse (Linux counts
// from a boot time kept in whole seconds).
constexpr auto kLaunchDelay = std::chrono::seconds(30);
constexpr auto kClockSlack = std::chrono::seconds(2);

std::optional<Clock::time_point> modifiedAt(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Clock::from_time_t(st.st_mtime);
}

}  // namespace

std::string LaunchRecordPath(const util::Environment& env) { return env.FrpcDir + "/frpc.started.toml"; }

std::string UnknownReloadPath(const util::Environment& env) { return env.FrpcDir + "/frpc.reload-unknown.toml"; }

util::Status RecordLaunch(const util::Environment& env) {
  const std::string record = LaunchRecordPath(env);
  // A new start runs the deployed file: no earlier reload is in question.
  (void)::unlink(UnknownReloadPath(env).c_str());
  auto copied = util::CopyFile(env.ConfigPath, record, 0600);
  if (!copied && ::unlink(record.c_str()) != 0 && errno != ENOENT) return util::FailErrno(errno, "remove", record);
  return copied;
}

std::string LastGoodPath(const util::Environment& env) { return env.ConfigPath + ".last-good"; }

util::Status KeepLastGood(const util::Environment& env, std::optional<std::int64_t> pid) {
  const std::string path = LastGoodPath(env);
  if (pid) {
    const RunningConfig running = RunningConfigOf(env, *pid);
    if (running.known && util::CopyFile(running.path, path, 0600)) return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return util::FailErrno(errno, "remove", path);
  return {};
}

namespace {

// Dates the copy at the start of the frpc with process id pid, the start it
// speaks for; text, when given, is written into it first (record, when
// given, is where: another file that speaks for that start).
util::Status keepForStart(const util::Environment& env, std::int64_t pid, const std::optional<std::string>& text,
                          std::optional<std::string> record = std::nullopt) {
  auto start = util::ProcessStartOf(pid);
  if (!start) return util::Fail(start.error());
  if (!record) record = LaunchRecordPath(env);
  auto kept = text ? util::AtomicWriteFile(*record, *text, 0600) : RecordLaunch(env);
  if (!kept) return kept;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(start->at.time_since_epoch()).count();
  const timespec at{static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)};
  const timespec times[2] = {at, at};
  if (::utimensat(AT_FDCWD, record->c_str(), times, 0) != 0) return util::FailErrno(errno, "utimensat", *record);
  return {};
}

// Whether a file dated at is of the start of an frpc that started at processStart.
bool ofThisStart(std::optional<Clock::time_point> at, std::optional<Clock::time_point> processStart) {
  return at && (!processStart || (*at >= *processStart - kLaunchDelay && *at <= *processStart + kClockSlack));
}

}  // namespace

util::Status RecordReload(const util::Environment& env, std::int64_t pid) { return keepForStart(env, pid, std::nullopt); }

util::Status RestoreRecord(const util::Environment& env, std::int64_t pid, const std::string& text) {
  return keepForStart(env, pid, text);
}

std::string StartMarkPath(const util::Environment& env) { return env.FrpcDir + "/frpc.start"; }

util::Status RecordStartMark(const util::Environment& env, const StartMark& mark) {
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(mark.at.time_since_epoch()).count();
  const std::string text = "at " + std::to_string(at) + "\noffset " + std::to_string(mark.offset) + "\nrun " + mark.runId +
                           "\nlog " + mark.log + "\n";
  const std::string path = StartMarkPath(env);
  auto written = util::AtomicWriteFile(path, text, 0600);
  if (!written && ::unlink(path.c_str()) != 0 && errno != ENOENT) return util::FailErrno(errno, "remove", path);
  return written;
}

std::optional<StartMark> ReadStartMark(const util::Environment& env) {
  auto text = util::ReadFile(StartMarkPath(env), 64 * 1024);
  if (!text) return std::nullopt;
  StartMark mark;
  bool at = false, offset = false, log = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, blank);
    const std::string value(line.substr(blank + 1));
    char* stop = nullptr;
    if (key == "at") {
      mark.at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(std::strtoll(value.c_str(), &stop, 10))));
      at = stop != value.c_str();
    } else if (key == "offset") {
      mark.offset = std::strtoull(value.c_str(), &stop, 10);
      offset = stop != value.c_str();
    } else if (key == "run") {
      mark.runId = value;
    } else if (key == "log") {
      mark.log = value;
      log = !value.empty();
    }
  }
  if (!at || !offset || !log) return std::nullopt;
  return mark;
}

bool MarksStart(const StartMark& mark, Clock::time_point processStart) {
  return mark.at >= processStart - kLaunchDelay && mark.at <= processStart + kClockSlack;
}

util::Status RecordUnknownReload(const util::Environment& env, std::int64_t pid, const std::string& text) {
  return keepForStart(env, pid, text, UnknownReloadPath(env));
}

util::Status SettleUnknownReload(const util::Environment& env, std::int64_t pid, bool applied) {
  const std::string pending = UnknownReloadPath(env);
  if (applied) {
    auto text = util::ReadFile(pending);
    if (!text) return util::Fail(text.error());
    if (auto kept = keepForStart(env, pid, *text); !kept) return kept;
  }
  if (::unlink(pending.c_str()) != 0 && errno != ENOENT) return util::FailErrno(errno, "remove", pending);
  return {};
}

RunningConfig JudgeRunningConfig(const LaunchTimes& t, const std::string& deployedPath, const std::string& recordPath) {
  // The copy speaks for this frpc only when it was made right before frpc
  // started: launchd starts the agent again at login, and after a crash,
  // from whatever is deployed then.
  const bool recordOfThisStart = ofThisStart(t.recordedAt, t.processStart);
  if (recordOfThisStart) {
    if (t.sameText) return {false, deployedPath, true};
    return {true, recordPath, true};
  }
  const bool newer = t.deployedAt && t.processStart && *t.deployedAt > *t.processStart + kClockSlack;
  return {newer, deployedPath, !newer};
}

RunningConfig RunningConfigOf(const util::Environment& env, std::int64_t pid) {
  const std::string record = LaunchRecordPath(env);
  LaunchTimes times;
  if (auto start = util::ProcessStartOf(pid)) times.processStart = start->at;
  times.deployedAt = modifiedAt(env.ConfigPath);
  times.recordedAt = modifiedAt(record);
  if (times.recordedAt) {
    auto kept = util::ReadFile(record);
    auto deployed = util::ReadFile(env.ConfigPath);
    // A copy that cannot be read tells nothing.
    if (!kept) times.recordedAt.reset();
    times.sameText = kept && deployed && *kept == *deployed;
  }
  RunningConfig judged = JudgeRunningConfig(times, env.ConfigPath, record);
  if (ofThisStart(modifiedAt(UnknownReloadPath(env)), times.processStart)) {
    judged = {true, env.ConfigPath, false, true};
  }
  return judged;
}

}  // namespace relaydeck::frpc
