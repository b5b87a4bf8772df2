#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/environment.h"
#include "util/error.h"

// What each start launched: a private copy of the configuration frpc was
// started with, so that what a running frpc uses can be told apart from what
// is deployed now (frpc reads its configuration once, at its start).
namespace relaydeck::frpc {

// Where the copy of the last start's configuration is kept.
std::string LaunchRecordPath(const util::Environment& env);

// Copies the deployed configuration to LaunchRecordPath (0600, as private as
// the configuration, through the atomic writer), right before frpc is started
// on it. A copy that cannot be made is removed instead: no record is better
// than the record of another start.
util::Status RecordLaunch(const util::Environment& env);

// Where a restart keeps what the frpc it stops runs with, until the new frpc
// is up: the way back when it is not (frpc.toml.bak is the file deployed
// before the last one, which need not be what ran).
std::string LastGoodPath(const util::Environment& env);

// Copies what the running frpc with process id pid was started with to
// LastGoodPath (0600, through the atomic writer); when that cannot be told,
// or there is no pid, an older copy is removed instead: it would name another
// start's configuration.
util::Status KeepLastGood(const util::Environment& env, std::optional<std::int64_t> pid);

// After a reload through the admin API applied the deployed configuration's
// proxies to the frpc with process id pid, whose other settings were already
// the deployed ones: the copy now holds the deployed text, dated at that
// frpc's start, the start it still speaks for.
util::Status RecordReload(const util::Environment& env, std::int64_t pid);

// Puts text back into the copy of the start of the frpc with process id pid,
// dated at that start: what the copy held before a reload frpc did not apply.
util::Status RestoreRecord(const util::Environment& env, std::int64_t pid, const std::string& text);

// Where a start's frpc begins to write in its log, recorded right before it
// is launched, and the run id frps gave it at its login: its lines, all of
// them and only them, in a log another frpc may share.
struct StartMark {
  std::chrono::system_clock::time_point at;
  std::string log;           // the file frpc logs to: log.to, else its console
  std::uint64_t offset = 0;  // the log's size then
  std::string runId;         // empty until frpc logged in
};

// Where the mark of the last start is kept.
std::string StartMarkPath(const util::Environment& env);

// Records mark (through the atomic writer); a mark that cannot be written is
// removed instead: no mark is better than another start's.
util::Status RecordStartMark(const util::Environment& env, const StartMark& mark);

// The mark of the last start; nothing when none was kept or it cannot be read.
std::optional<StartMark> ReadStartMark(const util::Environment& env);

// Whether mark was made for the start of a process that began at processStart.
bool MarksStart(const StartMark& mark, std::chrono::system_clock::time_point processStart);

// Where a reload whose outcome is unknown (its request timed out and frpc's
// log said nothing) keeps the text it asked frpc to apply, dated at the start
// of that frpc, until frpc's own proxy list tells which of the two it runs.
std::string UnknownReloadPath(const util::Environment& env);

// Keeps text as the reload of the frpc with process id pid whose outcome is unknown.
util::Status RecordUnknownReload(const util::Environment& env, std::int64_t pid, const std::string& text);

// The unknown reload of the frpc with process id pid is settled: applied
// (the copy of its start takes the text asked), or not (the copy stays).
util::Status SettleUnknownReload(const util::Environment& env, std::int64_t pid, bool applied);

// What a running frpc was started with, next to what is deployed.
struct RunningConfig {
  bool deployedIsNewer = false;  // the deployed configuration changed after frpc started
  // The file that holds what frpc runs with: the start's copy when the
  // deployed file is newer and the copy is that start's, else the deployed file.
  std::string path;
  bool known = true;  // path holds what frpc runs with; false: only an older configuration
  // A reload of this frpc's whose outcome is not known yet: neither file is
  // known to be what it runs (known is false).
  bool reloadUnknown = false;
};

// The facts the judgement rests on; times as the file system and the kernel tell them.
struct LaunchTimes {
  std::optional<std::chrono::system_clock::time_point> processStart;  // the running frpc's
  std::optional<std::chrono::system_clock::time_point> deployedAt;    // the deployed file's modification
  std::optional<std::chrono::system_clock::time_point> recordedAt;    // the copy's, when there is one
  bool sameText = false;  // the copy holds the deployed text
};
RunningConfig JudgeRunningConfig(const LaunchTimes& times, const std::string& deployedPath, const std::string& recordPath);

// JudgeRunningConfig for the frpc with process id pid under env.
RunningConfig RunningConfigOf(const util::Environment& env, std::int64_t pid);

}  // namespace relaydeck::frpc
