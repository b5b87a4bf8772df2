#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/manager.h"
#include "frpc/admin_api.h"
#include "frpc/connection.h"
#include "frpc/follow.h"
#include "frpc/launch_record.h"
#include "frpc/settings.h"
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

// What frpc's admin API says of the proxies of our running frpc, asked with
// what that frpc runs on (the copy of its start when the deployed file
// changed since).
struct ProxyReport {
  // frpc was asked: it runs, it is ours, and what it runs on enables the API.
  bool asked = false;
  // Why it was not asked although it runs: what it runs on could not be read.
  std::optional<util::Error> unreadable;
  frpc::Settings settings;  // what it runs on: its failures are worded with them
  util::Result<std::vector<frpc::ProxyState>> states = std::vector<frpc::ProxyState>{};
  // The deployed file's admin API settings are not those frpc runs with: they
  // apply at its next start.
  bool adminApiChanged = false;
};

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
  // nor the agent names: started by hand. Looked for by InspectAndTidy(true), Inspect and
  // every action that would launch frpc.
  std::vector<std::int64_t> strays;
  // Another relaydeck's start has launched frpc and waits for its verdict.
  bool startWaiting = false;
  // The deployed configuration as frpc reads it (frpc::ReadDeployedSettings);
  // nothing in facts not gathered by a Runner.
  std::optional<util::Result<frpc::Settings>> deployed;
  // Our running frpc's connection to frps (its log and its sockets), when
  // this directory's frpc runs; gathered by InspectAndTidy and Inspect.
  std::optional<frpc::Connection> connection;
  // What that frpc was started with, next to what is deployed; gathered with the connection.
  std::optional<frpc::RunningConfig> runningConfig;
  // When no frpc runs here: the last words of the one that ran (raw), from
  // its console since its last start; gathered by InspectAndTidy.
  std::optional<std::string> lastWords;

  // Read by Runner::Look only; nothing where it was not read.
  std::optional<ProxyReport> proxies;  // our running frpc's, through its admin API, when asked
  // Of this directory, whether frpc runs or not: its executable is runnable,
  // and what it answers to -v (LookFor::complete; nothing when it does not answer).
  bool installed = false;
  std::optional<std::string> version;
  // Another directory's agent not loaded (LookFor::complete): whether the
  // user switched it off, or why launchd could not tell.
  std::optional<util::Result<bool>> foreignSwitchedOff;
  // Whether the user has a graphical login session (launchd's gui/UID
  // domain), as launchd answered the look at the agent; nothing when it was not asked.
  std::optional<bool> graphicalSession;
  // Why the agent could not be looked at, when that meant there is none (Runner::AutostartUnreadable).
  std::optional<util::Error> autostartUnreadable;
};

// What a Runner::Look reads besides the facts every operation gathers.
struct LookFor {
  bool strays = true;     // frpcs of this directory that relaydeck did not start
  bool proxies = true;    // our running frpc's proxies, through its admin API
  bool complete = false;  // frpc's version, and whether another directory's agent is switched off
  // A reload whose outcome was unknown settled first by what frpc now lists
  // (SettleReload), under the record's lock.
  bool settleReload = false;
};

// Of the processes that run this directory's frpc executable, those that are
// an frpc of their own: neither a child of self (its `frpc verify`, `frpc
// status`) nor forked by another of them (a task that process made, such as
// a sanitizer's helper as it exits).
std::vector<std::int64_t> IndependentFrpcs(const std::vector<util::ProcessOfFile>& found, std::int64_t self);

// An agent installed from another directory, named by what it runs; outside
// text escaped.
std::string DescribeForeignAgent(const autostart::Agent& agent);

// frpcs of this directory that relaydeck did not start (Facts::strays): their
// process ids, and that relaydeck leaves them to the user; alone when no frpc
// of relaydeck's runs beside them. -status says it, and every launch refused
// beside them.
std::string DescribeStrays(const std::vector<std::int64_t>& strays, bool alone);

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

// What an update of frpc's executable did.
struct Updated {
  bool unchanged = false;           // the file already was the embedded frpc: nothing written
  bool installed = false;           // nothing runnable was there: the file is new
  std::optional<std::string> from;  // the replaced file's version, when it answered
  std::optional<std::string> to;    // the file's version now, when it answers
  // The frpc stopped for the replacement, started again on the new file;
  // nothing when no frpc ran.
  std::optional<util::Result<Launched>> restarted;
};

// What a reload did. Anything that kept it from asking frpc, other than
// finding no frpc of ours, is the procedure's error.
struct Reloaded {
  Facts facts;
  // Our running frpc, which was asked; nothing: none runs, and the facts say
  // what does (nothing below is set).
  std::optional<std::int64_t> pid;
  // The settings frpc reads only at its start are known to be what it runs
  // with (a reload cannot change them).
  bool startSettingsKnown = true;
  frpc::Settings settings;  // the deployed file's, whose admin API was asked
  // frpc's answer: frpc::ErrReloadRefused when it refused the file, with
  // refusalReason its reason from its log (escaped; empty: none logged).
  util::Status applied;
  std::string refusalReason;
  // Why the copy of frpc's start still holds what it started with, when it
  // could not be brought up to date after the reload.
  std::optional<util::Error> unrecorded;
  // The request timed out and frpc's log said nothing: whether frpc applied
  // the file is not known (SettleReload tells later).
  bool outcomeUnknown = false;
  // Each proxy's state once frps has answered for every proxy (or after
  // frpc::kReloadSettleTime); asked only once frpc applied the file.
  util::Result<std::vector<frpc::ProxyState>> states = std::vector<frpc::ProxyState>{};
};

// After a reload whose outcome was not known: which of the two files our
// running frpc (as facts find it) runs, from its own proxy list, recorded
// once that list is one file's and not the other's; left unknown otherwise.
void SettleReload(const util::Environment& env, const Facts& facts);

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
  // The facts -status reports, with launchd's word on the job in service
  // mode; removes a stale PID file (record.problem: why it could not), and
  // fails for a PID file naming a process that cannot be told apart, or,
  // in process mode, one that names none. withStrays also looks for frpcs of
  // this directory that relaydeck did not start.
  util::Result<Facts> InspectAndTidy(bool withStrays = false);

  // The same facts, strays included, as they are: changes nothing, not even
  // a stale PID file, and refuses no PID file.
  util::Result<Facts> Inspect();

  // InspectAndTidy's facts, with what -status and the menu's header tell of
  // our running frpc besides: its connection, what it runs with, and (as
  // what asks) its proxies and the rest of LookFor.
  util::Result<Facts> Look(const LookFor& what);

  // Has our running frpc apply the deployed file's proxies and visitors
  // through its admin API, once frpc has accepted the file and when nothing
  // else in it changed since frpc started; then waits for each proxy's state.
  // A request that timed out counts as applied when frpc logged that it was.
  util::Result<Reloaded> Reload();

  // Asks our running frpc (facts as InspectAndTidy found them) for its
  // proxies, within frpc::kAdminApiTimeout.
  ProxyReport AskProxies(const Facts& facts);

  // Hands frpc to the autostart agent once frpc accepts the configuration:
  // our background frpc is stopped first, then the agent is installed,
  // loaded and watched as a start is. An agent whose frpc does not stay up is
  // removed again (only unloaded when its file was there before), and the
  // background frpc started again on what it ran, which the failure names
  // with its process id. Refused for an agent
  // installed from another directory. Runs whole only while the caller holds
  // the ending signals (util::SignalHold), as it must to say the outcome too.
  util::Result<Launched> EnableService();

  // What DisableService did.
  struct Disabled {
    bool removed = false;      // an agent was there, and is gone
    bool stoppedFrpc = false;  // its frpc was running, and has been stopped
    // Another directory's agent whose frpc no longer exists: what it ran.
    std::optional<std::string> formerOwner;
    // The user has no login session: nothing was loaded, only the file went.
    bool noLogin = false;
  };
  // Removes this directory's agent, stopping its frpc. Another directory's
  // agent is refused, naming it, unless the frpc it runs no longer exists.
  util::Result<Disabled> DisableService();

  // Writes payload to frpc's executable unless it is that already. A running
  // frpc is stopped only once the new file is complete beside the old one and
  // accepts the deployed configuration (frpc verify with the new file); then
  // the file takes the old one's place and frpc is started again, on the new
  // file or on the old one a failed replacement left. Fails when nothing was
  // replaced.
  util::Result<Updated> Update(std::span<const unsigned char> payload);

  // Called about every 100 ms while a launch waits for frpc's verdict, with
  // the server and the time so far (a terminal shows it).
  using Waiting = std::function<void(const std::string& server, std::chrono::milliseconds waited)>;
  void OnWaiting(Waiting waiting) { waiting_ = std::move(waiting); }

  // Why the autostart agent could not be looked at, when that meant there
  // is none (a HOME that is no directory): process mode went ahead.
  const std::optional<util::Error>& AutostartUnreadable() const { return autostartUnreadable_; }

  // Called while launchd lets go of a job this runner ends (see
  // autostart::Manager::OnWaiting); a terminal shows it.
  void OnTeardownWaiting(autostart::Manager::Waiting waiting) {
    if (auto_) auto_->OnWaiting(std::move(waiting));
  }

 private:
  util::Result<Facts> gather(bool withJob);
  // Our running frpc's connection and what it was started with, into facts.
  void gatherConnection(Facts& facts) const;
  util::Status ensureBinaryAndConfig();
  // frpc's own verdict on the configuration, when frpc is installed.
  util::Status checkConfiguration();
  util::Status startProcess();
  util::Status startProcess(const util::Environment& launchEnv);
  util::Status restartAsItRan(const std::optional<std::string>& ranOn);
  util::Status startService(const autostart::Job& before);
  // runsBefore: how often launchd had run the job before it was asked to
  // start it (0 for a job it loads now).
  util::Status watchService(std::vector<frpc::LogFollower> logs, std::int64_t runsBefore);
  // Followers of every file frpc writes to, from where they end now, and
  // what the configuration leads this start to expect.
  std::vector<frpc::LogFollower> followLogs();
  std::vector<frpc::LogFollower> followLogs(const util::Environment& launchEnv);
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
  frpc::StartMark mark_;  // where the launch under way begins in frpc's log
  Waiting waiting_;
  // A start's lock, which the wait for frpc's verdict lets go of: a query
  // answers meanwhile, and a second start finds the first one's record.
  std::optional<RecordLock> startLock_;
  bool waitedUnlocked_ = false;
  std::optional<util::Error> autostartUnreadable_;
};

// A Runner with the autostart manager that env calls for.
Runner New(util::Environment env);

}  // namespace relaydeck::runner
