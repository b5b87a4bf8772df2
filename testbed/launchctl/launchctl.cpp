// Stand-in for launchd's launchctl used by tests and the demo: per-user jobs
// of the gui/UID domain (and, over SSH, the user/UID domain the legacy
// subcommands act on there), their state under $HOME/.testbed-launchd.
// Behaviour and knobs are in testbed/README.md.
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "plist.h"
#include "posix.h"
#include "store.h"
#include "supervisor.h"

namespace launchctl {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kNotFound = 113;
constexpr int kUsage = 64;
constexpr int kIoError = 5;
constexpr int kServiceDisabled = 119;
constexpr int kNoSuchProcess = 3;
constexpr int kNotSupported = 125;
constexpr int kNoDomain = 112;
constexpr int kInProgress = 36;
// How long a command waits for a supervisor beyond the job's exit time-out.
constexpr auto kSupervisorGrace = std::chrono::seconds(5);
constexpr auto kRequestTimeout = std::chrono::seconds(10);

void printOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void printErr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int fail(const std::string& message, int status = 1) {
  printErr(message + "\n");
  return status;
}

int notFound(const std::string& label) {
  return fail("Could not find service \"" + label + "\" in domain for port", kNotFound);
}

int usage() {
  return fail(
      "usage: launchctl <subcommand>\n"
      "\tload [-w] PLIST...\n"
      "\tunload [-w] PLIST...\n"
      "\tstart LABEL\n"
      "\tstop LABEL\n"
      "\tlist [LABEL]\n"
      "\tremove LABEL\n"
      "\tbootstrap DOMAIN PLIST...\n"
      "\tbootout DOMAIN/LABEL | DOMAIN PLIST...\n"
      "\tkickstart [-k] DOMAIN/LABEL\n"
      "\tkill SIGNAL DOMAIN/LABEL\n"
      "\tprint DOMAIN[/LABEL]\n"
      "\tprint-disabled DOMAIN\n"
      "\tenable DOMAIN/LABEL\n"
      "\tdisable DOMAIN/LABEL\n"
      "\tmanagername\n"
      "\ttestbed-login-item LABEL on|off\n"
      "\ttestbed-shutdown",
      kUsage);
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string formatListing(const Job& job, const JobState& state) {
  std::string out = "{\n";
  if (job.standardOutPath) out += "\t\"StandardOutPath\" = " + quoted(*job.standardOutPath) + ";\n";
  out += "\t\"LimitLoadToSessionType\" = \"Aqua\";\n";
  if (job.standardErrorPath) out += "\t\"StandardErrorPath\" = " + quoted(*job.standardErrorPath) + ";\n";
  out += "\t\"Label\" = " + quoted(job.label) + ";\n";
  out += std::string("\t\"OnDemand\" = ") + (job.keepAlive ? "false" : "true") + ";\n";
  out += "\t\"LastExitStatus\" = " + std::to_string(state.lastExitStatus) + ";\n";
  if (state.pid != 0) out += "\t\"PID\" = " + std::to_string(state.pid) + ";\n";
  out += "\t\"Program\" = " + quoted(job.program) + ";\n";
  out += "\t\"ProgramArguments\" = (\n";
  for (const auto& argument : job.arguments) out += "\t\t" + quoted(argument) + ";\n";
  out += "\t);\n};\n";
  return out;
}

// The table shows an exit by signal as the negative signal number.
std::string tableStatus(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return std::to_string(-WTERMSIG(waitStatus));
  return std::to_string(WEXITSTATUS(waitStatus));
}

// TESTBED_LAUNCHCTL_FAIL=<subcommand>[:<status>][,...]: the status to fail with.
std::optional<int> forcedFailure(const std::string& command) {
  const char* setting = std::getenv("TESTBED_LAUNCHCTL_FAIL");
  if (setting == nullptr) return std::nullopt;
  const std::string text = setting;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const std::size_t colon = item.find(':');
    if (item.substr(0, colon) == command) {
      return colon == std::string::npos ? 1 : std::atoi(item.c_str() + colon + 1);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// TESTBED_LAUNCHCTL_HANG=<subcommand>[,...]: whether this one never answers.
bool forcedHang(const std::string& command) {
  const char* setting = std::getenv("TESTBED_LAUNCHCTL_HANG");
  if (setting == nullptr) return false;
  const std::string text = std::string(",") + setting + ",";
  return text.find("," + command + ",") != std::string::npos;
}

// TESTBED_LAUNCHD_NO_GUI_SESSION=1 (or 125): the user is not logged in at
// the Mac (a Mac after a restart, reached over SSH), so launchd has no gui/UID
// domain. Every subcommand that names it fails: 112 by default, or 125
// ("Domain does not support specified action"), as launchd has been reported
// to answer both. Nothing: the user is logged in.
std::optional<int> noGuiSession() {
  const char* setting = std::getenv("TESTBED_LAUNCHD_NO_GUI_SESSION");
  if (setting == nullptr) return std::nullopt;
  const std::string value = setting;
  if (value == "1" || value == "112") return kNoDomain;
  if (value == "125") return kNotSupported;
  return std::nullopt;
}

// TESTBED_LAUNCHCTL_SSH=1: launchctl runs in a shell over SSH, a Background
// session: the legacy subcommands act on the user/UID domain, not gui/UID.
bool overSsh() {
  const char* setting = std::getenv("TESTBED_LAUNCHCTL_SSH");
  return setting != nullptr && std::string(setting) == "1";
}

// TESTBED_LAUNCHCTL_BOOTOUT_IN_PROGRESS=1: bootout of a job whose process
// still runs answers 36 ("Operation now in progress") after it has begun the
// teardown, as launchd has been reported to while the job ends.
bool bootoutInProgress() {
  const char* setting = std::getenv("TESTBED_LAUNCHCTL_BOOTOUT_IN_PROGRESS");
  return setting != nullptr && std::string(setting) == "1";
}

// TESTBED_LAUNCHD_DISABLED_STAYS_LOADED=1: a job switched off in Login Items
// is ended but stays loaded, as recent macOS keeps disabled services loaded.
bool disabledStaysLoaded() {
  const char* setting = std::getenv("TESTBED_LAUNCHD_DISABLED_STAYS_LOADED");
  return setting != nullptr && std::string(setting) == "1";
}

// The domain the legacy subcommands act on: the caller's session's.
Store::Domain sessionDomain() { return overSsh() ? Store::Domain::kUser : Store::Domain::kGui; }

// A domain named on the command line, gui/UID or user/UID of this user, and
// the service in it when one is named.
struct Target {
  Store::Domain domain = Store::Domain::kGui;
  std::string name;   // "gui/UID"
  std::string label;  // empty: the domain itself
};

std::optional<Target> parseTarget(const std::string& text) {
  const std::string uid = std::to_string(::getuid());
  for (const auto& [prefix, domain] : {std::pair{"gui/", Store::Domain::kGui}, std::pair{"user/", Store::Domain::kUser}}) {
    const std::string start = std::string(prefix) + uid;
    if (text == start) return Target{domain, start, ""};
    if (text.starts_with(start + "/") && text.size() > start.size() + 1) {
      return Target{domain, start, text.substr(start.size() + 1)};
    }
  }
  return std::nullopt;
}

int badTarget() { return fail("Unrecognized target specifier.", kUsage); }

// A service a domain-named subcommand cannot find, in print's words.
int serviceNotFound(const Target& target) {
  const std::string domain = target.domain == Store::Domain::kGui ? "user gui: " : "user: ";
  return fail("Could not find service \"" + target.label + "\" in domain for " + domain +
                  std::to_string(::getuid()),
              kNotFound);
}

// The gui/UID domain exists only while the user is logged in at the Mac;
// without it, a subcommand naming it fails in its own words (launchctl's
// errors 112 "Could not find specified domain" and 125 "Domain does not
// support specified action"; print's as reported).
std::optional<int> unlessDomainExists(const Target& target, const std::string& command) {
  const std::optional<int> status = noGuiSession();
  if (target.domain != Store::Domain::kGui || !status) return std::nullopt;
  const std::string reason =
      *status == kNotSupported ? "125: Domain does not support specified action" : "112: Could not find specified domain";
  if (command == "bootstrap") return fail("Bootstrap failed: " + reason, *status);
  if (command == "bootout") return fail("Boot-out failed: " + reason, *status);
  if (*status == kNotSupported) return fail("Domain does not support specified action", *status);
  return fail("Bad request.\nCould not find domain for user gui: " + std::to_string(::getuid()), *status);
}

Result<std::pair<Job, std::string>> readPlistFile(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto job = ReadJob(*text);
  if (!job) return Fail(path + ": Invalid property list (" + job.error() + ")");
  return std::pair{std::move(*job), std::move(*text)};
}

// A job being ended: its supervisor and the lock that supervisor holds while alive.
struct Ending {
  std::string label;
  JobState state;
  Fd supervisorLock;
};

// Caller holds the store lock and has checked that the job is loaded.
Result<Ending> prepareEnding(const Store& store, const std::string& label) {
  auto state = store.ReadState(label);
  if (!state) return Fail(state.error());
  Fd lock(::open(store.SupervisorLockPath(label).c_str(), O_RDWR | O_CLOEXEC));
  if (!lock) return Fail(ErrnoText(errno, store.SupervisorLockPath(label)));
  return Ending{label, *state, std::move(lock)};
}

// TESTBED_LAUNCHD_TEARDOWN_MS=N: how long launchd keeps an unloaded job's
// label after the job has exited (default 0); read at load.
std::chrono::milliseconds teardownWindow() {
  return std::chrono::milliseconds(EnvMillis("TESTBED_LAUNCHD_TEARDOWN_MS", 0));
}

void killJobGroup(pid_t pid) {
  if (pid > 0 && ::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
}

// Asks every supervisor to stop its job and waits until each has exited; one
// that does not answer in time is killed together with its job. SIGINT ends
// a supervisor without the teardown window.
void endJobs(const Store& store, std::vector<Ending>& endings, int signal = SIGTERM) {
  const auto start = Clock::now();
  for (const auto& ending : endings) ::kill(ending.state.supervisor, signal);
  for (auto& ending : endings) {
    const auto deadline = start + std::chrono::milliseconds(ending.state.exitTimeoutMs) + kSupervisorGrace +
                          (signal == SIGINT ? std::chrono::milliseconds(0) : teardownWindow());
    if (WaitUnlocked(ending.supervisorLock.get(), deadline)) continue;
    ::kill(ending.state.supervisor, SIGKILL);
    killJobGroup(ending.state.pid);
    WaitUnlocked(ending.supervisorLock.get(), Clock::now() + kSupervisorGrace);
  }
  // A supervisor killed above left its record behind; IsLoaded removes it.
  if (auto lock = store.Lock()) {
    for (const auto& ending : endings) (void)store.IsLoaded(ending.label);
  }
}

// The legacy load's words for a load launchd refuses; it adds the advice
// line to every refusal since macOS 10.15.
constexpr const char* kLoadFailedIo =
    "Load failed: 5: Input/output error\nTry running `launchctl bootstrap` as root for richer errors.";

// TESTBED_LAUNCHCTL_TEARDOWN_LOAD_STATUS=N: the exit status of a load refused
// because launchd still tears down the job of the same label (default 5; the
// legacy command sometimes exits 0 after printing the refusal).
int teardownLoadStatus() { return static_cast<int>(EnvMillis("TESTBED_LAUNCHCTL_TEARDOWN_LOAD_STATUS", kIoError)); }

// Asks the job's supervisor to stop the job and let go of the label: the
// caller holds the store lock and returns at once, as launchctl does while
// launchd tears the job down. list shows the job until then, load is refused.
Status beginTeardown(const Store& store, const std::string& label) {
  auto state = store.ReadState(label);
  if (!state) return Fail(state.error());
  state->tearingDown = 1;
  if (auto written = store.WriteState(label, *state); !written) return written;
  ::kill(state->supervisor, SIGTERM);
  return {};
}

// bootstrap's words for a refusal with status (any refusal it does not
// name: 5); status 0 prints the refusal and reports success.
int bootstrapRefused(int status) {
  const std::string words = status == 37 ? "37: Operation already in progress" : "5: Input/output error";
  printErr("Bootstrap failed: " + words + "\nTry re-running the command as root for richer errors.\n");
  return status;
}

// Whether launchd still lists a loaded job: not once a teardown that has
// left the listing (TESTBED_LAUNCHD_TEARDOWN_UNLISTED) is under way.
bool listed(const Store& store, const std::string& label) {
  auto state = store.ReadState(label);
  return !state || state->unlisted == 0;
}

// Loads the job at path: the legacy load (write: -w) or bootstrap, each in
// its own words.
int loadOne(const Store& store, const std::string& path, bool write, bool bootstrap) {
  auto plist = readPlistFile(path);
  if (!plist) return fail(plist.error());
  const Job& job = plist->first;
  // launchd loads no property list that another user owns or that others may write.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)) {
    return bootstrap ? bootstrapRefused(kIoError) : fail(path + ": Path had bad ownership/permissions", kIoError);
  }
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  auto loaded = store.IsLoaded(job.label);
  if (!loaded) return fail(loaded.error());
  if (*loaded) {
    auto state = store.ReadState(job.label);
    const bool tearingDown = state && state->tearingDown != 0;
    if (bootstrap) return bootstrapRefused(tearingDown ? teardownLoadStatus() : kIoError);
    if (tearingDown) return fail(kLoadFailedIo, teardownLoadStatus());
    return fail("Load failed: 5: Input/output error", kIoError);
  }
  // No session to load into, or the user's Login Items switch is off: launchd
  // gives the same word for both, and -w does not turn the switch on.
  if ((!bootstrap && noGuiSession()) || store.IsSwitchedOff(job.label)) {
    return bootstrap ? bootstrapRefused(kIoError) : fail("Load failed: 5: Input/output error", kIoError);
  }
  if (write) {
    if (auto cleared = store.SetDisabled(job.label, false); !cleared) return fail(cleared.error());
  } else if (store.IsDisabled(job.label)) {
    if (bootstrap) return bootstrapRefused(kIoError);
    return fail("Load failed: 119: Service is disabled", kServiceDisabled);
  }
  if (auto created = store.CreateRecord(job.label, plist->second, JobState{}); !created) {
    store.Forget(job.label);
    return fail(created.error());
  }
  if (auto spawned = SpawnSupervisor(store, job, lock->get()); !spawned) {
    store.Forget(job.label);
    printErr(spawned.error() + "\n");
    return fail("Load failed: 5: Input/output error", kIoError);
  }
  return 0;
}

int unloadOne(const Store& store, const std::string& path, bool write) {
  auto plist = readPlistFile(path);
  if (!plist) return fail(plist.error());
  const std::string& label = plist->first.label;
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  // The override is kept whether or not the job is loaded, as launchd does.
  if (write) {
    if (auto disabled = store.SetDisabled(label, true); !disabled) return fail(disabled.error());
  }
  auto loaded = store.IsLoaded(label);
  if (!loaded) return fail(loaded.error());
  if (!*loaded || !listed(store, label)) return fail("Unload failed: 5: Input/output error", kIoError);
  if (auto asked = beginTeardown(store, label); !asked) return fail(asked.error());
  return 0;
}

int loadOrUnload(const Store& store, const std::vector<std::string>& args, bool load) {
  bool write = false;
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-w") {
      write = true;
    } else if (args[i].starts_with("-")) {
      printErr("Unrecognized option: " + args[i] + "\n");
      return usage();
    } else {
      paths.push_back(args[i]);
    }
  }
  if (paths.empty()) return usage();
  int status = 0;
  for (const auto& path : paths) {
    const int one = load ? loadOne(store, path, write, false) : unloadOne(store, path, write);
    if (one != 0) status = one;
  }
  return status;
}

// The exit status for a label that cannot be acted on, with the store locked:
// not loaded, or the store failed. None while the label is loaded.
std::optional<int> unlessLoaded(const Store& store, const std::string& label) {
  auto loaded = store.IsLoaded(label);
  if (!loaded) return fail(loaded.error());
  if (!*loaded || !listed(store, label)) return notFound(label);
  return std::nullopt;
}

// start and stop: count a request, wake the supervisor, wait until it has acted.
int request(const Store& store, const std::string& label, long long JobState::*requests,
            long long JobState::*handled) {
  long long number = 0;
  pid_t supervisor = 0;
  {
    auto lock = store.Lock();
    if (!lock) return fail(lock.error());
    if (auto refused = unlessLoaded(store, label)) return *refused;
    auto state = store.ReadState(label);
    if (!state) return fail(state.error());
    number = ++(*state.*requests);
    supervisor = state->supervisor;
    if (auto written = store.WriteState(label, *state); !written) return fail(written.error());
  }
  ::kill(supervisor, SIGUSR1);
  const auto deadline = Clock::now() + kRequestTimeout;
  while (Clock::now() < deadline) {
    {
      auto lock = store.Lock();
      if (!lock) return fail(lock.error());
      auto loaded = store.IsLoaded(label);
      if (!loaded || !*loaded) return 0;  // unloaded meanwhile: nothing left to do
      auto state = store.ReadState(label);
      if (state && *state.*handled >= number) return 0;
    }
    SleepMillis(5);
  }
  return fail("launchctl: the supervisor of " + label + " does not answer");
}

int listOne(const Store& store, const std::string& label) {
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  if (auto refused = unlessLoaded(store, label)) return *refused;
  auto job = store.ReadJobRecord(label);
  if (!job) return fail(job.error());
  auto state = store.ReadState(label);
  if (!state) return fail(state.error());
  printOut(formatListing(*job, *state));
  return 0;
}

int listAll(const Store& store) {
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  std::string out = "PID\tStatus\tLabel\n";
  for (const auto& label : store.Labels()) {
    auto loaded = store.IsLoaded(label);
    if (!loaded || !*loaded) continue;
    auto state = store.ReadState(label);
    if (!state) continue;
    out += (state->pid != 0 ? std::to_string(state->pid) : "-") + "\t" + tableStatus(state->lastExitStatus) + "\t" +
           label + "\n";
  }
  printOut(out);
  return 0;
}

// Removes a job by its label, as launchd does: the job is asked to stop and
// the command returns at once; list shows it until it has ended.
int removeJob(const Store& store, const std::string& label) {
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  if (auto refused = unlessLoaded(store, label)) return *refused;
  if (auto asked = beginTeardown(store, label); !asked) return fail(asked.error());
  return 0;
}

// Since macOS 13 an entry reads "=> disabled"; before, "=> true". The
// version is the one the testbed plays (RELAYDECK_TESTBED_MACOS_VERSION).
bool beforeVentura() {
  const char* version = std::getenv("RELAYDECK_TESTBED_MACOS_VERSION");
  if (version == nullptr) return false;
  const long major = std::strtol(version, nullptr, 10);
  return major > 0 && major < 13;
}

int printDisabled(const Store& store) {
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  const char* word = beforeVentura() ? " => true\n" : " => disabled\n";
  std::string out = "disabled services = {\n";
  for (const auto& label : store.DisabledLabels()) out += "\t" + quoted(label) + word;
  printOut(out + "}\n");
  return 0;
}

// The user switches the agent off (or on again) in Login Items; switched
// off, a loaded job is ended as well.
int loginItem(const Store& store, const std::string& label, const std::string& setting) {
  if (setting != "on" && setting != "off") return usage();
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  if (auto set = store.SetSwitchedOff(label, setting == "off"); !set) return fail(set.error());
  auto loaded = store.IsLoaded(label);
  if (setting == "on" || !loaded || !*loaded) return 0;
  // Kept loaded: its process is stopped, and the supervisor starts it no more.
  if (disabledStaysLoaded()) {
    lock->Reset();
    return request(store, label, &JobState::stopRequests, &JobState::stopsHandled);
  }
  auto ending = prepareEnding(store, label);
  if (!ending) return fail(ending.error());
  lock->Reset();
  std::vector<Ending> endings;
  endings.push_back(std::move(*ending));
  endJobs(store, endings);
  return 0;
}

// Ends every job and supervisor of this HOME; disabled overrides stay.
int shutdown(const Store& store) {
  std::vector<Ending> endings;
  {
    auto lock = store.Lock();
    if (!lock) return fail(lock.error());
    for (const auto& label : store.Labels()) {
      auto state = store.ReadState(label);
      auto loaded = store.IsLoaded(label);
      if (loaded && *loaded) {
        if (auto ending = prepareEnding(store, label)) endings.push_back(std::move(*ending));
      } else if (state) {
        // Its supervisor died without stopping it.
        killJobGroup(state->pid);
      }
    }
  }
  endJobs(store, endings, SIGINT);
  return 0;
}

// print's name for the signal that ended a job, as "Terminated: 15".
std::string signalText(int sig) {
  const char* name = ::strsignal(sig);
  return std::string(name != nullptr ? name : "Signal") + ": " + std::to_string(sig);
}

// What `print DOMAIN/LABEL` shows of a job: launchd's own description, of
// which the stand-in writes the entries relaydeck or a user reads.
std::string formatPrinted(const Target& target, const Job& job, const JobState& state) {
  std::string out = target.name + "/" + job.label + " = {\n";
  out += std::string("\tactive count = ") + (state.pid != 0 ? "1" : "0") + "\n";
  out += "\ttype = LaunchAgent\n";
  const char* running = state.pid != 0 ? "running" : state.spawnScheduled != 0 ? "spawn scheduled" : "not running";
  out += std::string("\tstate = ") + running + "\n\n";
  out += "\tprogram = " + job.program + "\n";
  out += "\targuments = {\n";
  for (const auto& argument : job.arguments) out += "\t\t" + argument + "\n";
  out += "\t}\n\n";
  if (job.workingDirectory) out += "\tworking directory = " + *job.workingDirectory + "\n\n";
  if (job.standardOutPath) out += "\tstdout path = " + *job.standardOutPath + "\n";
  if (job.standardErrorPath) out += "\tstderr path = " + *job.standardErrorPath + "\n";
  out += "\tdefault environment = {\n\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin\n\t}\n\n";
  out += "\tdomain = " + target.name + "\n";
  out += "\truns = " + std::to_string(state.runs) + "\n";
  if (state.pid != 0) out += "\tpid = " + std::to_string(state.pid) + "\n";
  if (state.exits == 0) {
    out += "\tlast exit code = (never exited)\n";
  } else if (WIFSIGNALED(state.lastExitStatus)) {
    out += "\tlast terminating signal = " + signalText(WTERMSIG(state.lastExitStatus)) + "\n";
  } else {
    out += "\tlast exit code = " + std::to_string(WEXITSTATUS(state.lastExitStatus)) + "\n";
  }
  out += "\tresource coalition = {\n\t\tID = 1\n\t\ttype = resource\n\t\tstate = active\n\t}\n";
  out += std::string("\tproperties = ") + (job.keepAlive ? "keepalive | " : "") + (job.runAtLoad ? "runatload | " : "") +
         "inferred program\n";
  return out + "}\n";
}

// A named service's store, locked for as long as the caller acts on it.
struct LockedService {
  Store store;
  Fd lock;
};

// The store of a service that is there to act on (its domain exists and it
// is listed), locked; else the exit status launchctl gives, its words said.
std::expected<LockedService, int> lockListed(const Target& target, const std::string& command) {
  if (auto missing = unlessDomainExists(target, command)) return std::unexpected(*missing);
  auto store = Store::Open(target.domain);
  if (!store) return std::unexpected(fail("launchctl: " + store.error()));
  auto lock = store->Lock();
  if (!lock) return std::unexpected(fail(lock.error()));
  auto loaded = store->IsLoaded(target.label);
  if (!loaded) return std::unexpected(fail(loaded.error()));
  if (!*loaded || !listed(*store, target.label)) return std::unexpected(serviceNotFound(target));
  return LockedService{std::move(*store), std::move(*lock)};
}

// print DOMAIN: the domain; print DOMAIN/LABEL: the service in it.
int printTarget(const std::string& text) {
  auto target = parseTarget(text);
  if (!target) return badTarget();
  if (target->label.empty()) {
    if (auto missing = unlessDomainExists(*target, "print")) return *missing;
    printOut(target->name + " = {\n\ttype = login\n\thandle = " + target->name.substr(target->name.find('/') + 1) + "\n}\n");
    return 0;
  }
  auto service = lockListed(*target, "print");
  if (!service) return service.error();
  auto job = service->store.ReadJobRecord(target->label);
  if (!job) return fail(job.error());
  auto state = service->store.ReadState(target->label);
  if (!state) return fail(state.error());
  printOut(formatPrinted(*target, *job, *state));
  return 0;
}

// bootstrap DOMAIN PLIST…: loads into the named domain, wherever it runs.
int bootstrap(const std::vector<std::string>& args) {
  if (args.size() < 3) return usage();
  auto target = parseTarget(args[1]);
  if (!target || !target->label.empty()) return badTarget();
  if (auto missing = unlessDomainExists(*target, "bootstrap")) return *missing;
  auto store = Store::Open(target->domain);
  if (!store) return fail("launchctl: " + store.error());
  int status = 0;
  for (std::size_t i = 2; i < args.size(); ++i) {
    if (const int one = loadOne(*store, args[i], false, true); one != 0) status = one;
  }
  return status;
}

// bootout DOMAIN/LABEL, or bootout DOMAIN PLIST…: as unload, in that domain.
int bootout(const std::vector<std::string>& args) {
  if (args.size() < 2) return usage();
  auto target = parseTarget(args[1]);
  if (!target) return badTarget();
  std::vector<std::string> labels;
  if (!target->label.empty()) {
    if (args.size() != 2) return usage();
    labels.push_back(target->label);
  }
  for (std::size_t i = 2; i < args.size(); ++i) {
    auto plist = readPlistFile(args[i]);
    if (!plist) return fail(plist.error());
    labels.push_back(plist->first.label);
  }
  if (labels.empty()) return usage();
  if (auto missing = unlessDomainExists(*target, "bootout")) return *missing;
  auto store = Store::Open(target->domain);
  if (!store) return fail("launchctl: " + store.error());
  auto lock = store->Lock();
  if (!lock) return fail(lock.error());
  int status = 0;
  for (const auto& label : labels) {
    auto loaded = store->IsLoaded(label);
    if (!loaded) return fail(loaded.error());
    if (!*loaded || !listed(*store, label)) {
      status = fail("Boot-out failed: 3: No such process", kNoSuchProcess);
      continue;
    }
    auto state = store->ReadState(label);
    const bool running = state && state->pid != 0;
    if (auto asked = beginTeardown(*store, label); !asked) {
      status = fail(asked.error());
    } else if (running && bootoutInProgress()) {
      status = fail("Boot-out failed: 36: Operation now in progress", kInProgress);
    }
  }
  return status;
}

// kickstart [-k] DOMAIN/LABEL: starts the job unless it runs; -k stops a
// running one first (it starts again as a stop's KeepAlive restart does).
int kickstart(const std::vector<std::string>& args) {
  bool kill = false;
  std::optional<Target> target;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-k") {
      kill = true;
    } else if (args[i] == "-p" || args[i] == "-s") {
      // Printing the PID and starting suspended are not played.
    } else if (!target) {
      target = parseTarget(args[i]);
      if (!target || target->label.empty()) return badTarget();
    } else {
      return usage();
    }
  }
  if (!target) return usage();
  auto service = lockListed(*target, "kickstart");
  if (!service) return service.error();
  // A disabled job launchd keeps loaded is not started.
  if (service->store.IsSwitchedOff(target->label) || service->store.IsDisabled(target->label)) {
    return fail("Could not kickstart service \"" + target->label + "\": 119: Service is disabled", kServiceDisabled);
  }
  // The requests wait for the supervisor, which takes the lock to handle them.
  service->lock.Reset();
  Store& store = service->store;
  if (kill) {
    if (const int stopped = request(store, target->label, &JobState::stopRequests, &JobState::stopsHandled); stopped != 0) {
      return stopped;
    }
  }
  return request(store, target->label, &JobState::startRequests, &JobState::startsHandled);
}

// kill SIGNAL DOMAIN/LABEL: signals the running job's process.
int killService(const std::vector<std::string>& args) {
  if (args.size() != 3) return usage();
  std::string name = args[1];
  if (name.starts_with("SIG")) name = name.substr(3);
  static constexpr std::pair<const char*, int> kNames[] = {{"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT},
                                                          {"HUP", SIGHUP},   {"USR1", SIGUSR1}, {"USR2", SIGUSR2}};
  int sig = std::atoi(name.c_str());
  for (const auto& [known, number] : kNames) {
    if (name == known) sig = number;
  }
  if (sig <= 0) return usage();
  auto target = parseTarget(args[2]);
  if (!target || target->label.empty()) return badTarget();
  auto service = lockListed(*target, "kill");
  if (!service) return service.error();
  auto state = service->store.ReadState(target->label);
  if (!state) return fail(state.error());
  if (state->pid == 0 || ::kill(state->pid, sig) != 0) return fail("Could not signal service: 3: No such process", kNoSuchProcess);
  return 0;
}

// enable and disable DOMAIN/LABEL: the disabled override, as launchctl sets it.
int setOverride(const std::string& text, bool disabled) {
  auto target = parseTarget(text);
  if (!target || target->label.empty()) return badTarget();
  if (auto missing = unlessDomainExists(*target, disabled ? "disable" : "enable")) return *missing;
  auto store = Store::Open(target->domain);
  if (!store) return fail("launchctl: " + store.error());
  auto lock = store->Lock();
  if (!lock) return fail(lock.error());
  if (auto set = store->SetDisabled(target->label, disabled); !set) return fail(set.error());
  return 0;
}

int printDisabledIn(const std::string& text) {
  auto target = parseTarget(text);
  if (!target || !target->label.empty()) return badTarget();
  if (auto missing = unlessDomainExists(*target, "print-disabled")) return *missing;
  auto store = Store::Open(target->domain);
  if (!store) return fail("launchctl: " + store.error());
  return printDisabled(*store);
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  static constexpr const char* kKnown[] = {"load",      "unload",         "start",     "stop",       "list",
                                           "remove",    "print",          "print-disabled", "enable", "disable",
                                           "bootstrap", "bootout",        "kickstart", "kill",       "managername",
                                           "testbed-login-item", "testbed-shutdown"};
  bool known = false;
  for (const char* name : kKnown) known = known || command == name;
  if (!known) {
    printErr("Unrecognized subcommand: " + command + "\n");
    return usage();
  }
  if (forcedHang(command)) {
    for (;;) ::pause();
  }
  if (auto status = forcedFailure(command)) {
    return fail("launchctl: " + command + " failed (TESTBED_LAUNCHCTL_FAIL)", *status);
  }
  if (command == "managername") {
    if (args.size() != 1) return usage();
    printOut(overSsh() ? "Background\n" : "Aqua\n");
    return 0;
  }
  if (command == "print") return args.size() == 2 ? printTarget(args[1]) : usage();
  if (command == "print-disabled") return args.size() == 2 ? printDisabledIn(args[1]) : usage();
  if (command == "enable" || command == "disable") return args.size() == 2 ? setOverride(args[1], command == "disable") : usage();
  if (command == "bootstrap") return bootstrap(args);
  if (command == "bootout") return bootout(args);
  if (command == "kickstart") return kickstart(args);
  if (command == "kill") return killService(args);
  if (command == "testbed-shutdown") {
    if (args.size() != 1) return usage();
    for (const auto domain : {Store::Domain::kGui, Store::Domain::kUser}) {
      auto store = Store::Open(domain);
      if (!store) return fail("launchctl: " + store.error());
      shutdown(*store);
    }
    return 0;
  }
  // The Login Items switch belongs to the console's domain.
  if (command == "testbed-login-item") {
    auto store = Store::Open();
    if (!store) return fail("launchctl: " + store.error());
    return args.size() == 3 ? loginItem(*store, args[1], args[2]) : usage();
  }

  // The legacy subcommands act on the caller's session's domain.
  auto store = Store::Open(sessionDomain());
  if (!store) return fail("launchctl: " + store.error());
  if (command == "load" || command == "unload") return loadOrUnload(*store, args, command == "load");
  if (command == "list") {
    if (args.size() == 1) return listAll(*store);
    return args.size() == 2 ? listOne(*store, args[1]) : usage();
  }
  if (args.size() != 2) return usage();
  if (command == "remove") return removeJob(*store, args[1]);
  if (command == "start") return request(*store, args[1], &JobState::startRequests, &JobState::startsHandled);
  return request(*store, args[1], &JobState::stopRequests, &JobState::stopsHandled);
}

}  // namespace
}  // namespace launchctl

int main(int argc, char** argv) { return launchctl::run(std::vector<std::string>(argv + 1, argv + argc)); }
