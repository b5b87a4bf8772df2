#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "plist.h"
#include "posix.h"

namespace launchctl {

// What a loaded job's supervisor records, and the requests waiting for it.
struct JobState {
  pid_t supervisor = 0;
  pid_t pid = 0;             // 0 while the job is not running
  int lastExitStatus = 0;    // raw wait status
  long long exitTimeoutMs = 0;
  // Commands count up a request and signal the supervisor, which counts it as
  // handled once acted on; a count survives signals merging into one.
  long long startRequests = 0;
  long long startsHandled = 0;
  long long stopRequests = 0;
  long long stopsHandled = 0;
  // 1 once unload or remove has asked the job to go: launchd still lists it,
  // and refuses to load the label again, until it has torn the job down.
  long long tearingDown = 0;
  long long runs = 0;            // times the program was started
  long long exits = 0;           // times it ended
  long long spawnScheduled = 0;  // 1 while a start is due (the spawn delay or the throttle)
  // 1 once a teardown has left the listing although loads are still refused
  // (TESTBED_LAUNCHD_TEARDOWN_UNLISTED).
  long long unlisted = 0;
  // What the supervisor scheduled at the job's last exit: a start again after
  // this many milliseconds, or -1 for none. Tests ask it rather than wait.
  long long restartAfterExitMs = -1;
};

std::string FormatState(const JobState& state);
Result<JobState> ParseState(std::string_view text);

// The stand-in's state under $HOME/.testbed-launchd (or $TESTBED_LAUNCHD_DIR),
// user/ under it for the user/UID domain:
// one lock file that every reader and writer holds, the disabled overrides,
// and a directory per loaded job with the plist as loaded, its JobState and
// the supervisor's lock, which the supervisor holds for as long as it lives.
class Store {
 public:
  // The store of the gui/UID domain, or of the user/UID domain (a separate
  // one under the first: what the legacy subcommands act on over SSH).
  enum class Domain { kGui, kUser };
  static Result<Store> Open(Domain domain = Domain::kGui);

  Result<Fd> Lock() const;

  // The rest expects Lock() to be held.
  bool IsDisabled(const std::string& label) const;
  Status SetDisabled(const std::string& label, bool disabled) const;
  // The user's switch in Login Items: an item switched off cannot be loaded,
  // whatever the override says.
  bool IsSwitchedOff(const std::string& label) const;
  Status SetSwitchedOff(const std::string& label, bool off) const;
  // Labels with the disabled override or switched off, sorted, each once.
  std::vector<std::string> DisabledLabels() const;

  // True when the job has a record and its supervisor lives; a record left by
  // a supervisor that died is removed.
  Result<bool> IsLoaded(const std::string& label) const;
  std::vector<std::string> Labels() const;

  Status CreateRecord(const std::string& label, std::string_view plist, const JobState& state) const;
  Result<Job> ReadJobRecord(const std::string& label) const;
  Result<JobState> ReadState(const std::string& label) const;
  Status WriteState(const std::string& label, const JobState& state) const;
  void Forget(const std::string& label) const;

  std::string SupervisorLockPath(const std::string& label) const;

 private:
  explicit Store(std::string root) : root_(std::move(root)) {}
  std::string jobDir(const std::string& label) const;

  std::string root_;
};

}  // namespace launchctl
