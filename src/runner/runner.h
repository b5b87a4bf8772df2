#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/manager.h"
#include "frpc/follow.h"
#include "frpc/watch.h"
#include "runner/pid_record.h"
#include "util/environment.h"
#include "util/error.h"
#include "util/process.h"

namespace relaydeck::runner {

// How an operation acted: through launchd, or on a process of our own.
using Mode = std::string;
inline constexpr std::string_view ModeService = "service";
inline constexpr std::string_view ModeProcess = "process";

// A start renames a frpc.log larger than this to frpc.log.1 first: nothing
// else rotates the log frpc writes to its console.
inline constexpr std::uint64_t kLogRotateSize = 10 << 20;

// "frpc process not running"; Stop turns it into success.
const util::Error& ErrNotRunning();

// launchd had not started the agent's frpc when the start's verdict was due
// (or the wait for it was given up): the agent stays, for launchd to start it.
const util::Error& ErrNotSpawned();

// What the runner finds about frpc here, gathered once per operation: its
// status lines and its checks are made from these.
struct Facts {
  Mode mode = Mode(ModeProcess);
  Record record;
  std::optional<autostart::Job> job;             // service mode: what launchd says
  std::optional<autostart::Agent> foreignAgent;  // an agent installed from elsewhere
  bool switchedOff = false;                      // service mode: the user switched the agent off
  std::optional<std::string> agentDirectory;     // service mode: where the agent's file starts frpc
  // service mode: the agent, ours by the executable it runs, starts frpc from
  // another directory (one moved or copied since it was enabled).
  bool agentElsewhere = false;
  // frpc processes of this directory's executable that neither the PID file
  // nor the agent names: started by hand. Looked for by Query(true), Look and
  // every action that would launch frpc.
  std::vector<std::int64_t> strays;
  // Another relaydeck's start has launched frpc and waits for its verdict.
  bool startWaiting = false;
  // The deployed configuration as frpc reads it (frpc::ReadDeployedSettings);
  // nothing in facts not gathered by a Runner.
  std::optional<util::Result<frpc::Settings>> deployed;
};

// Of the processes that run this directory's frpc executable, those that are
// an frpc of their own: neither a child of self (its `frpc verify`, `frpc
// status`) nor forked by another of them (a task that process made, such as
// a sanitizer's helper as it exits).
std::vector<std::int64_t> IndependentFrpcs(const std::vector<util::ProcessOfFile>& found, std::int64_t self);

// The status text of facts (the PID file valid and verified): one line in
// process mode; in service mode the same sentence followed by launchd's
// listing of a loaded job; outside text escaped.
std::string FormatStatus(const Facts& facts);

// Whether frpc runs here, as the facts tell it: what every summary shows,
// never read from launchd's words.
enum class Running { kYes, kNo, kUnknown };
Running RunningOf(const Facts& facts);

// The process id of the frpc the facts find running: our background frpc,
// else the agent's job; nothing when neither runs.
std::optional<std::int64_t> RunningPid(const Facts& facts);

// The process id of the frpc that runs here for this directory: our
// background frpc, or the agent's job when the agent starts it here; nothing
// when none runs, or only another directory's agent does.
std::optional<std::int64_t> OurRunningPid(const Facts& facts);

// What a launch was watched for, and frpc's verdict on it (when frpc still
// ran at the verdict; an frpc that ended is the operation's error).
struct Launched {
  Mode mode = Mode(ModeProcess);
  frpc::StartExpectation expectation;
  std::optional<frpc::StartVerdict> verdict;
};

// A restart's outcome: whether a running frpc was stopped first (which a
// failed start leaves stopped), and the start's.
struct Restarted {
  bool stoppedPrevious = false;
  util::Result<Launched> launched;
};

// Starts, stops, restarts and queries frpc for one call. The mode is decided
// afresh each time: service when this directory's autostart agent is
// installed. One lock beside the PID file orders every change of "which frpc
// runs here".
class Runner {
 public:
  Runner(util::Environment env, std::unique_ptr<autostart::Manager> autostart);

  util::Result<Launched> Start();
  // recordKept, when given, learns why the PID file is still there although
  // frpc was stopped (or was not running): a stop that succeeded all the same.
  util::Result<Mode> Stop(std::optional<util::Error>* recordKept = nullptr);
  Restarted Restart();
  util::Result<std::string> Status();
  // What Status reports, as facts: the same query and clean-up, no text;
  // withStrays also looks for frpcs of this directory that relaydeck did not
  // start, as Status does.
  util::Result<Facts> Query(bool withStrays = false);

  // The facts Status reports, with launchd's word on the job in service mode;
  // changes nothing, not even a stale PID file.
  util::Result<Facts> Look();

  // Hands frpc to the autostart agent once frpc accepts the configuration:
  // our background frpc is stopped first, then the agent is installed,
  // loaded and watched as a start is. An agent whose frpc does not stay up is
  // removed again and the background frpc started again. Refused for an agent
  // installed from another directory. Runs whole only while the caller holds
  // the ending signals (util::SignalHold), as it must to say the outcome too.
  util::Result<Launched> EnableService();

  // What DisableService did.
  struct Disabled {
    bool removed = false;      // an agent was there, and is gone
    bool stoppedFrpc = false;  // its frpc was running, and has been stopped
    // Another directory's agent whose frpc no longer exists: what it ran.
    std::optional<std::string> formerOwner;
  };
  // Removes this directory's agent, stopping its frpc. Another directory's
  // agent is refused, naming it, unless the frpc it runs no longer exists.
  util::Result<Disabled> DisableService();

  // Replaces frpc's executable through replace, which is handed the step that
  // stops a running frpc: to be taken once the new file is complete, while the
  // process still provably runs the old one. What was stopped is started
  // again, on the new file or on the old one a failed replacement left; that
  // launch, or nothing when no frpc ran.
  using StopStep = std::function<util::Status()>;
  util::Result<std::optional<Launched>> ReplaceExecutable(const std::function<util::Status(const StopStep&)>& replace);

  // Called about every 100 ms while a launch waits for frpc's verdict, with
  // the server and the time so far (a terminal shows it).
  using Waiting = std::function<void(const std::string& server, std::chrono::milliseconds waited)>;
  void OnWaiting(Waiting waiting) { waiting_ = std::move(waiting); }

  // Called while launchd lets go of a job this runner ends (see
  // autostart::Manager::OnWaiting); a terminal shows it.
  void OnTeardownWaiting(autostart::Manager::Waiting waiting) {
    if (auto_) auto_->OnWaiting(std::move(waiting));
  }

 private:
  util::Result<Facts> gather(bool withJob);
  util::Status ensureBinaryAndConfig();
  // frpc's own verdict on the configuration, when frpc is installed.
  util::Status checkConfiguration();
  util::Status startProcess();
  util::Status startService(const autostart::Job& before);
  // runsBefore: how often launchd had run the job before it was asked to
  // start it (0 for a job it loads now).
  util::Status watchService(std::vector<frpc::LogFollower> logs, std::int64_t runsBefore);
  // Followers of every file frpc writes to, from where they end now, and
  // what the configuration leads this start to expect.
  std::vector<frpc::LogFollower> followLogs();
  frpc::StartVerdict watch(std::vector<frpc::LogFollower> logs, std::function<bool()> running);
  // Stop; stoppedOne learns whether an frpc was running to be stopped. A
  // restart's stop first refuses beside an frpc started by hand (the start
  // would make two) and keeps what the running frpc ran, the way back.
  util::Result<Mode> stop(std::optional<util::Error>* recordKept, bool* stoppedOne, bool restarting);
  util::Status stopProcess(const Facts& facts, std::optional<util::Error>* recordKept = nullptr);
  util::Status stopRecorded(std::int64_t pid, std::optional<util::Error>* recordKept = nullptr);
  // Removes the PID file of a launch whose frpc ended, unless it names
  // another launch's by now (one made while the verdict was awaited).
  void forgetLaunch(std::int64_t pid);

  util::Environment env_;
  std::unique_ptr<autostart::Manager> auto_;
  // The launch under way: what followLogs expects, and the verdict once watched.
  Launched launch_;
  Waiting waiting_;
  // A start's lock, which the wait for frpc's verdict lets go of: a query
  // answers meanwhile, and a second start finds the first one's record.
  std::optional<RecordLock> startLock_;
  bool waitedUnlocked_ = false;
};

// A Runner with the autostart manager that env calls for.
Runner New(util::Environment env);

}  // namespace relaydeck::runner
