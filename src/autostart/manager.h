#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::autostart {

// What the autostart mechanism says of the job.
struct Job {
  bool loaded = false;
  std::int64_t pid = 0;               // 0 while frpc does not run
  std::optional<int> lastExitStatus;  // raw wait status of its last run, when known
  std::string listing;                // the mechanism's own words on how the job fares
  // How often the mechanism has started the job's program since it was
  // loaded, when it tells: a job without a process that has run has ended.
  std::optional<std::int64_t> runs;
  // When the job ended by a signal while an exit code is also listed, the
  // other of the two, which the mechanism does not say came last.
  std::optional<int> otherExitStatus;
  // Nothing can be loaded for this user now: no login session (launchd's
  // gui/UID domain is missing). loaded is false then.
  bool noLogin = false;
};

// The agent installed for this user, as its file and the mechanism tell.
struct Agent {
  bool installed = false;  // something is at the agent's path, or a job with its label is loaded
  std::string program;     // the program it runs; empty when neither names one
  bool ours = false;       // that program is this environment's BinaryPath
  std::optional<Job> job;  // what the mechanism said of the job while looking, when it was asked
  // Where its program starts, as the agent's file says (empty: it names none);
  // nothing when no file was read.
  std::optional<std::string> workingDirectory;
};

// An autostart mechanism that runs frpc at login and keeps it alive. Every
// operation reports the mechanism's failures with its own words.
class Manager {
 public:
  virtual ~Manager() = default;
  // Stops the job and removes the agent; the agent stays while the job runs.
  virtual util::Status Disable() = 0;
  // Installs the agent and has the job loaded; on failure nothing it added
  // stays behind (an agent's file that was there before stays).
  virtual util::Status Enable() = 0;
  // What Enable would refuse about this environment, writing nothing.
  virtual util::Status CheckEnable() = 0;
  virtual util::Result<bool> IsInstalled() = 0;
  virtual util::Result<Agent> InstalledAgent() = 0;
  virtual util::AutostartKind Kind() const = 0;
  virtual util::Status Start() = 0;
  virtual util::Result<Job> Status() = 0;
  virtual util::Status Stop() = 0;
  // Whether the user has switched the agent off outside this program, so
  // that it cannot be loaded.
  virtual util::Result<bool> SwitchedOff() { return false; }

  // What an operation waits for: the mechanism to let go of a job it ends
  // (the teardown, and loads refused meanwhile), or a refused load of a job
  // nothing ended, tried again briefly.
  enum class WaitingFor { kTeardown, kRefusedLoad };
  // Called while an operation waits: about every 100 ms with the time so far,
  // then once with nothing when the wait is over. A terminal shows it.
  using Waiting = std::function<void(std::optional<std::chrono::milliseconds> waited, WaitingFor what)>;
  void OnWaiting(Waiting waiting) { waiting_ = std::move(waiting); }

 protected:
  const Waiting& waiting() const { return waiting_; }

 private:
  Waiting waiting_;
};

// The manager for env's autostart kind; none when autostart is unavailable
// (another kind).
std::unique_ptr<Manager> NewManager(const util::Environment& env);

// The proxy variables set in this process's environment, which launchd does
// not hand to an agent: their names joined by "、"; empty when none is set.
std::string ProxyVariablesSet();

// The names among names (a configuration's {{ .Envs.NAME }}) that an agent's
// frpc does not have, joined by "、": launchd gives an agent its own few
// variables (PATH, HOME, USER, LOGNAME, SHELL, TMPDIR, …), none of the shell's.
std::string MissingInAgent(const std::vector<std::string>& names);

}  // namespace relaydeck::autostart
