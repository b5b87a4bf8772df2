/*
 * Keeps job records in a directory tree, so that separate processes can share them. Below the
 * root, jobs has one directory per label with the job's plist, its state and the supervisor's lock
 * file; two lists of labels, disabled and login-items-off, lie beside it. A job counts as loaded
 * when its state file exists and its supervisor lock is held, and IsLoaded removes a record that
 * has no holder. Lock hands out the lock for the whole tree, but the other methods do not take it
 * themselves, so a caller that reads and then writes back must hold it to keep other processes
 * out.
 */
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace launchctl {

namespace {

// Ties each name in the state file to the member it fills, so FormatState and ParseState share one
// list. A new counter needs a row here to be saved and restored; after a name is changed, values
// stored under the old one are ignored.
constexpr std::pair<const char*, long long JobState::*> kCounters[] = {
    {"exit_timeout_ms", &JobState::exitTimeoutMs}, {"start_requests", &JobState::startRequests},
    {"starts_handled", &JobState::startsHandled},  {"stop_requests", &JobState::stopRequests},
    {"stops_handled", &JobState::stopsHandled},    {"tearing_down", &JobState::tearingDown},
    {"runs", &JobState::runs},                     {"exits", &JobState::exits},
    {"spawn_scheduled", &JobState::spawnScheduled}, {"unlisted", &JobState::unlisted},
    {"restart_after_exit_ms", &JobState::restartAfterExitMs},
};

Status ensureDir(const std::string& path) {
  // An existing directory is a success, so the call can be repeated and two processes may both
  // try. mkdir makes only the last component, so parents must be created first.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return {};
  return Fail(ErrnoText(errno, "mkdir " + path));
}

}  // namespace

std::string FormatState(const JobState& state) {
  std::string out;
  out += "supervisor=" + std::to_string(state.supervisor) + "\n";
  out += "pid=" + std::to_string(state.pid) + "\n";
  out += "last_exit_status=" + std::to_string(state.lastExitStatus) + "\n";
  for (const auto& [name, field] : kCounters) out += std::string(name) + "=" + std::to_string(state.*field) + "\n";
  return out;
}

// Lines may come in any order. Unknown names are ignored and missing ones keep their JobState
// defaults, so files with more or fewer fields still load; a line without '=' is an error.
Result<JobState> ParseState(std::string_view text) {
  JobState state;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) return Fail("bad state line: " + line);
    const std::string name = line.substr(0, equals);
    // The number starts right after the '=': in "pid=42" equals is 3 and the conversion begins at
    // index 4.
    const long long value = std::strtoll(line.c_str() + equals + 1, nullptr, 10);
    if (name == "supervisor") state.supervisor = static_cast<pid_t>(value);
    if (name == "pid") state.pid = static_cast<pid_t>(value);
    if (name == "last_exit_status") state.lastExitStatus = static_cast<int>(value);
    for (const auto& [counter, field] : kCounters) {
      if (name == counter) state.*field = value;
    }
  }
  return state;
}

Result<Store> Store::Open(Domain domain) {
  // launchd keeps its state outside the user's files: a test may put it elsewhere too.
  const char* dir = std::getenv("TESTBED_LAUNCHD_DIR");
  const char* home = std::getenv("HOME");
  // HOME matters only when TESTBED_LAUNCHD_DIR is unset or empty.
  if ((dir == nullptr || *dir == '\0') && (home == nullptr || *home == '\0')) return Fail("HOME is not set");
  Store store(dir != nullptr && *dir != '\0' ? std::string(dir) : std::string(home) + "/.testbed-launchd");
  if (auto made = ensureDir(store.root_); !made) return Fail(made.error());
  // The user domain has its own subtree with separate jobs, lists and lock. The outer directory is
  // made first, because mkdir needs its parent.
  if (domain == Domain::kUser) {
    store.root_ += "/user";
    if (auto made = ensureDir(store.root_); !made) return Fail(made.error());
  }
  if (auto made = ensureDir(store.root_ + "/jobs"); !made) return Fail(made.error());
  return store;
}

// The caller must keep the returned Fd for as long as it needs the lock; discarding it gives the
// lock back.
Result<Fd> Store::Lock() const { return LockFile(root_ + "/lock"); }

// The label becomes a path component unchanged, which is why JobFromPlist refuses slashes, "." and
// "..": the last would name the root instead of a job.
std::string Store::jobDir(const std::string& label) const { return root_ + "/jobs/" + label; }

std::string Store::SupervisorLockPath(const std::string& label) const { return jobDir(label) + "/supervisor.lock"; }

namespace {

std::vector<std::string> listed(const std::string& path) {
  std::vector<std::string> labels;
  // A list that cannot be read counts as empty, which covers a file not created yet.
  if (auto text = ReadFile(path)) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) labels.push_back(line);
    }
  }
  return labels;
}

// Drops every line with the label, then adds it once at the end if wanted, so repeated calls leave
// no duplicates. With a and b in the file, adding a gives b, a.
Status setListed(const std::string& path, const std::string& label, bool present) {
  std::string kept;
  for (const auto& line : listed(path)) {
    if (line != label) kept += line + "\n";
  }
  if (present) kept += label + "\n";
  return WriteFileAtomic(path, kept);
}

bool isListed(const std::string& path, const std::string& label) {
  const auto labels = listed(path);
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

}  // namespace

bool Store::IsDisabled(const std::string& label) const { return isListed(root_ + "/disabled", label); }

Status Store::SetDisabled(const std::string& label, bool disabled) const {
  return setListed(root_ + "/disabled", label, disabled);
}

bool Store::IsSwitchedOff(const std::string& label) const { return isListed(root_ + "/login-items-off", label); }

Status Store::SetSwitchedOff(const std::string& label, bool off) const {
  return setListed(root_ + "/login-items-off", label, off);
}

std::vector<std::string> Store::DisabledLabels() const {
  std::vector<std::string> labels = listed(root_ + "/disabled");
  for (auto& label : listed(root_ + "/login-items-off")) labels.push_back(std::move(label));
  // unique removes only neighbouring duplicates, so a label found in both lists must be sorted
  // together first.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

// More than a query: finding a record without a supervisor deletes it. Whoever creates a record
// must therefore see to it that the supervisor lock is held before this is next called for the
// label.
Result<bool> Store::IsLoaded(const std::string& label) const {
  struct stat st{};
  if (::stat((jobDir(label) + "/state").c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(ErrnoText(errno, jobDir(label)));
  }
  Fd lock(::open(SupervisorLockPath(label).c_str(), O_RDWR | O_CLOEXEC));
  // The lock is only probed. EWOULDBLOCK means that another open file holds it, so the supervisor
  // is alive; if the probe gets the lock instead, it is released when lock goes out of scope.
  if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return true;
  Forget(label);
  return false;
}

// Reports each entry of the jobs directory without testing whether the job is loaded. readdir
// promises no order, hence the sort.
std::vector<std::string> Store::Labels() const {
  std::vector<std::string> labels;
  if (DIR* dir = ::opendir((root_ + "/jobs").c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") labels.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

Status Store::CreateRecord(const std::string& label, std::string_view plist, const JobState& state) const {
  if (auto made = ensureDir(jobDir(label)); !made) return made;
  if (auto written = WriteFileAtomic(jobDir(label) + "/job.plist", plist); !written) return written;
  // The state goes last because IsLoaded looks for that file: a record interrupted before this
  // point does not count as loaded.
  return WriteState(label, state);
}

Result<Job> Store::ReadJobRecord(const std::string& label) const {
  auto text = ReadFile(jobDir(label) + "/job.plist");
  if (!text) return Fail(text.error());
  return ReadJob(*text);
}

Result<JobState> Store::ReadState(const std::string& label) const {
  auto text = ReadFile(jobDir(label) + "/state");
  if (!text) return Fail(text.error());
  return ParseState(*text);
}

// The file is replaced by a rename, so a reader gets either the old state or the new one, not a
// mixture.
Status Store::WriteState(const std::string& label, const JobState& state) const {
  return WriteFileAtomic(jobDir(label) + "/state", FormatState(state));
}

void Store::Forget(const std::string& label) const {
  const std::string dir = jobDir(label);
  if (DIR* handle = ::opendir(dir.c_str())) {
    // Names are collected first, so that the directory does not change while readdir walks through
    // it.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(handle)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(handle);
    // Removes the lock file too, since rmdir works only on an empty directory. Failures are
    // ignored, and a label without a record is simply left as it is.
    for (const auto& name : names) ::unlink((dir + "/" + name).c_str());
  }
  ::rmdir(dir.c_str());
}

}  // namespace launchctl
