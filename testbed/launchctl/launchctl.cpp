// Stand-in for launchd's launchctl used by tests and the demo: load, unload,
// start, stop and list per-user jobs whose state lives under
// $HOME/.testbed-launchd. Behaviour and knobs are in testbed/README.md.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
      "\tprint gui/UID\n"
      "\tprint-disabled gui/UID\n"
      "\tenable gui/UID/LABEL\n"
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

// TESTBED_LAUNCHD_NO_GUI_SESSION=1: the user is not logged in at the Mac (an
// SSH session), so there is no gui/UID domain to load an agent into.
bool noGuiSession() {
  const char* setting = std::getenv("TESTBED_LAUNCHD_NO_GUI_SESSION");
  return setting != nullptr && std::string(setting) == "1";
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

int loadOne(const Store& store, const std::string& path, bool write) {
  auto plist = readPlistFile(path);
  if (!plist) return fail(plist.error());
  const Job& job = plist->first;
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  auto loaded = store.IsLoaded(job.label);
  if (!loaded) return fail(loaded.error());
  if (*loaded) {
    auto state = store.ReadState(job.label);
    if (state && state->tearingDown != 0) return fail(kLoadFailedIo, teardownLoadStatus());
    return fail("Load failed: 5: Input/output error", kIoError);
  }
  // No session to load into, or the user's Login Items switch is off: launchd
  // gives the same word for both, and -w does not turn the switch on.
  if (noGuiSession() || store.IsSwitchedOff(job.label)) return fail("Load failed: 5: Input/output error", kIoError);
  if (write) {
    if (auto cleared = store.SetDisabled(job.label, false); !cleared) return fail(cleared.error());
  } else if (store.IsDisabled(job.label)) {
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
  if (!*loaded) return fail("Unload failed: 5: Input/output error", kIoError);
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
    const int one = load ? loadOne(store, path, write) : unloadOne(store, path, write);
    if (one != 0) status = one;
  }
  return status;
}

// The exit status for a label that cannot be acted on, with the store locked:
// not loaded, or the store failed. None while the label is loaded.
std::optional<int> unlessLoaded(const Store& store, const std::string& label) {
  auto loaded = store.IsLoaded(label);
  if (!loaded) return fail(loaded.error());
  if (!*loaded) return notFound(label);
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

// The domain of a logged-in user, which exists only while a graphical
// session does. The description is short; the exit status is what counts.
int printDomain(const std::string& domain) {
  if (!domain.starts_with("gui/")) return fail("Unrecognized target specifier.", kUsage);
  if (noGuiSession()) return fail("Could not find domain for " + domain, kNotFound);
  printOut(domain + " = {\n\ttype = login\n\thandle = " + domain.substr(4) + "\n}\n");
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

int printDisabled(const Store& store, const std::string& domain) {
  if (!domain.starts_with("gui/")) return fail("Unrecognized target specifier.", kUsage);
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  const char* word = beforeVentura() ? " => true\n" : " => disabled\n";
  std::string out = "disabled services = {\n";
  for (const auto& label : store.DisabledLabels()) out += "\t" + quoted(label) + word;
  printOut(out + "}\n");
  return 0;
}

// enable gui/UID/LABEL: clears the disabled override, as launchctl does.
int enableService(const Store& store, const std::string& target) {
  const std::string prefix = "gui/" + std::to_string(::getuid()) + "/";
  if (!target.starts_with(prefix) || target.size() == prefix.size()) return fail("Unrecognized target specifier.", kUsage);
  auto lock = store.Lock();
  if (!lock) return fail(lock.error());
  if (auto cleared = store.SetDisabled(target.substr(prefix.size()), false); !cleared) return fail(cleared.error());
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

int run(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  const std::string& command = args[0];
  const bool known = command == "load" || command == "unload" || command == "start" || command == "stop" ||
                     command == "list" || command == "remove" || command == "print" || command == "print-disabled" ||
                     command == "enable" ||
                     command == "testbed-login-item" || command == "testbed-shutdown";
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
  auto store = Store::Open();
  if (!store) return fail("launchctl: " + store.error());

  if (command == "load" || command == "unload") return loadOrUnload(*store, args, command == "load");
  if (command == "testbed-shutdown") return args.size() == 1 ? shutdown(*store) : usage();
  if (command == "testbed-login-item") return args.size() == 3 ? loginItem(*store, args[1], args[2]) : usage();
  if (command == "print") return args.size() == 2 ? printDomain(args[1]) : usage();
  if (command == "print-disabled") return args.size() == 2 ? printDisabled(*store, args[1]) : usage();
  if (command == "enable") return args.size() == 2 ? enableService(*store, args[1]) : usage();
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
