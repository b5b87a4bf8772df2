// The launchctl stand-in, driven as a program in a sandbox: jobs really run,
// are kept alive, stopped and listed, and nothing outlives a test.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kLabel = "com.frpc.client";
// The exit status for a label that is not loaded. It has to stay distinct from 112 and 125, which
// say that the domain itself cannot be reached.
constexpr int kNotFound = 113;

// Works in one pass over the input, so the ampersands it adds are not escaped again: <a&b> becomes
// &lt;a&amp;b&gt;.
std::string escapeXml(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// What a case wants in its plist. The cases fill it with designated initializers, which must
// follow the order of declaration, so moving a field breaks them at compile time. Left alone, the
// defaults describe an agent that starts on load and is kept alive.
struct JobSpec {
  std::string label = kLabel;
  std::vector<std::string> arguments;
  bool runAtLoad = true;
  bool keepAlive = true;
  std::string log;  // both output streams; none when empty
  std::string workingDirectory;  // none when empty
  std::vector<std::pair<std::string, std::string>> environment;
};

// The agent's plist as relaydeck writes it.
std::string renderPlist(const JobSpec& job) {
  // MalformedPlistIsRefused edits this text by searching for exact pieces of it, line breaks and
  // indentation included. A change of layout here can leave such a search without a match, and the
  // replace then throws.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "  <dict>\n"
      "    <key>Label</key>\n"
      "    <string>" + escapeXml(job.label) + "</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n";
  for (const auto& argument : job.arguments) out += "      <string>" + escapeXml(argument) + "</string>\n";
  out += "    </array>\n";
  // Both booleans are written even when false, as an empty element: <true/> or <false/>.
  out += std::string("    <key>RunAtLoad</key>\n    <") + (job.runAtLoad ? "true" : "false") + "/>\n";
  out += std::string("    <key>KeepAlive</key>\n    <") + (job.keepAlive ? "true" : "false") + "/>\n";
  if (!job.log.empty()) {
    // One path serves both streams. When it is empty the two keys are left out altogether rather
    // than written with an empty string.
    out += "    <key>StandardOutPath</key>\n    <string>" + escapeXml(job.log) + "</string>\n";
    out += "    <key>StandardErrorPath</key>\n    <string>" + escapeXml(job.log) + "</string>\n";
  }
  if (!job.workingDirectory.empty()) {
    out += "    <key>WorkingDirectory</key>\n    <string>" + escapeXml(job.workingDirectory) + "</string>\n";
  }
  // The pairs are written in the order given, and with no pairs there is no EnvironmentVariables
  // key at all.
  if (!job.environment.empty()) {
    out += "    <key>EnvironmentVariables</key>\n    <dict>\n";
    for (const auto& [name, value] : job.environment) {
      out += "      <key>" + escapeXml(name) + "</key>\n      <string>" + escapeXml(value) + "</string>\n";
    }
    out += "    </dict>\n";
  }
  out += "  </dict>\n</plist>\n";
  return out;
}

// Shared by all cases: two separate sandboxes, helpers that run launchctl in one of them, and
// helpers that read a job's state back. Supervisors are detached from the test program, so nothing
// but TearDown is sure to end them.
class LaunchctlTest : public ::testing::Test {
 protected:
  // Runs even when a case stopped at a failed ASSERT. The checks here are EXPECT, so a failure in
  // the first sandbox does not keep the second from being shut down. Processes is read without
  // waiting, which means testbed-shutdown must return only when its processes are gone; it must
  // also succeed where nothing was loaded.
  void TearDown() override {
    for (const Sandbox* box : {&sandbox, &other}) {
      EXPECT_EQ(launchctl(*box, {"testbed-shutdown"}).exitCode, 0);
      EXPECT_TRUE(box->Processes().empty()) << "a process outlived testbed-shutdown";
    }
  }

  // Without the sandbox's spawn delay unless options set one: these cases
  // pin what follows a spawn, the delay's own cases set it.
  static RunResult launchctl(const Sandbox& box, const std::vector<std::string>& args, const RunOptions& options = {}) {
    RunOptions immediate = options;
    // try_emplace leaves an existing entry alone, so a delay set by the case wins over this 0. The
    // options are copied first because the caller's are const and often reused.
    immediate.env.try_emplace("TESTBED_LAUNCHD_SPAWN_DELAY_MS", "0");
    return box.Run(StandinLaunchctlPath(), args, immediate);
  }
  // Commands without a sandbox argument go to the first sandbox; a case that means the other one
  // has to name it.
  RunResult launchctl(const std::vector<std::string>& args, const RunOptions& options = {}) const {
    return launchctl(sandbox, args, options);
  }

  // The stand-in frpc with a real configuration, logging into frpc/frpc.log.
  JobSpec frpcJob(const Sandbox& box) const {
    WriteFile(box.Frpc("frpc.toml"), "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n");
    // The label stays at its default, so jobs made for the two sandboxes carry the same label and
    // only the sandbox tells them apart.
    return {.arguments = {StandinFrpcPath(), "-c", box.Frpc("frpc.toml")}, .log = box.Frpc("frpc.log")};
  }

  // The file is named after the label, so writing a second job with the same label to the same
  // sandbox targets the same path.
  std::string writePlist(const Sandbox& box, const JobSpec& job) const {
    const std::string path = box.home() + "/Library/LaunchAgents/" + job.label + ".plist";
    WriteFile(path, renderPlist(job));
    return path;
  }

  // Reads the PID out of list's answer. No value means either that the label is not loaded or that
  // it is loaded without a running process; a case that must tell these apart checks list's exit
  // status. The output is kept in a named string because match points into it.
  static std::optional<pid_t> listedPid(const Sandbox& box, const std::string& label = kLabel) {
    std::smatch match;
    const std::string out = launchctl(box, {"list", label}).out;
    if (!std::regex_search(out, match, std::regex("\n\t\"PID\" = (\\d+);\n"))) return std::nullopt;
    return static_cast<pid_t>(std::stol(match[1]));
  }
  std::optional<pid_t> listedPid() const { return listedPid(sandbox); }
  // unload and remove return while launchd still tears the job down.
  bool waitUnloaded(const std::string& label = kLabel) const {
    // Polls for up to 10 s. This shows only that the label has left the listing: with the unlisted
    // teardown knob, loads can still be refused after it returns true.
    return WaitFor([&] { return launchctl({"list", label}).exitCode == kNotFound; }, milliseconds(10000));
  }

  // Returns the raw wait status, not an exit code: a job that exits with 1 gives 256, one ended by
  // SIGTERM gives 15. It is 0 before the first exit and -1 when the label or the entry is not
  // found.
  int lastExitStatus(const std::string& label = kLabel) const {
    std::smatch match;
    const std::string out = launchctl({"list", label}).out;
    if (!std::regex_search(out, match, std::regex("\"LastExitStatus\" = (-?\\d+);"))) return -1;
    return std::stoi(match[1]);
  }

  // What the supervisor scheduled at the job's last exit: a restart after
  // this many milliseconds, -1 for none; nullopt before the job first exits.
  std::optional<long long> restartAfterExit(const std::string& label = kLabel) const {
    std::smatch match;
    // Taken from the supervisor's state file, because the decision itself is wanted: how long a
    // restart took to appear would also depend on the load of the machine.
    const std::string state = ReadFile(sandbox.home() + "/.testbed-launchd/jobs/" + label + "/state");
    // A status of 0 is also what stands there before any exit, so it counts as "not yet". The
    // helper therefore tells something only about jobs that ended by a signal or with a failure.
    // Group 1 is the start of the line; the value is group 2.
    if (!std::regex_search(state, match, std::regex("(^|\n)last_exit_status=(-?\\d+)\n")) || match[2] == "0") return std::nullopt;
    if (!std::regex_search(state, match, std::regex("(^|\n)restart_after_exit_ms=(-?\\d+)\n"))) return std::nullopt;
    return std::stoll(match[2]);
  }

  // Waits for the job to run with a PID other than old.
  std::optional<pid_t> waitForNewPid(pid_t old, milliseconds timeout = milliseconds(5000)) const {
    // Declared outside the lambda so that the last reading survives the wait. Between two runs
    // there is no PID at all, and the polling simply goes on.
    std::optional<pid_t> pid;
    WaitFor([&] { return (pid = listedPid()) && *pid != old; }, timeout);
    // WaitFor's result is not used, so the last reading is judged again: after a time-out it may
    // be empty or still the old PID, and both give nullopt.
    return pid && *pid != old ? pid : std::nullopt;
  }

  Sandbox sandbox;
  // Needed by TwoSandboxesDoNotSeeEachOther; elsewhere it stays idle and is merely shut down.
  Sandbox other;
};

TEST_F(LaunchctlTest, LoadStartsTheJobListShowsItAndItsOutputIsAppendedToTheLog) {
  const JobSpec job = frpcJob(sandbox);
  // Written before the load to show that the log is opened for appending: if it were truncated,
  // the last check on the log would not find this line in front.
  WriteFile(job.log, "earlier line\n");
  const std::string plist = writePlist(sandbox, job);

  RunResult load = launchctl({"load", "-w", plist});
  ASSERT_EQ(load.exitCode, 0) << load.err;
  // A successful load says nothing on either stream.
  EXPECT_EQ(load.out + load.err, "");

  // load returns once the first start is recorded: no waiting needed.
  const auto pid = listedPid();
  ASSERT_TRUE(pid);
  RunResult list = launchctl({"list", kLabel});
  EXPECT_EQ(list.exitCode, 0);
  EXPECT_EQ(list.err, "");
  // The whole answer is compared, so the order of the keys counts too. OnDemand is the opposite of
  // KeepAlive, LastExitStatus is 0 as nothing has exited yet, and Program is taken from the first
  // argument since the plist has no such key.
  EXPECT_EQ(list.out, "{\n"
                      "\t\"StandardOutPath\" = \"" + job.log + "\";\n"
                      "\t\"LimitLoadToSessionType\" = \"Aqua\";\n"
                      "\t\"StandardErrorPath\" = \"" + job.log + "\";\n"
                      "\t\"Label\" = \"com.frpc.client\";\n"
                      "\t\"OnDemand\" = false;\n"
                      "\t\"LastExitStatus\" = 0;\n"
                      "\t\"PID\" = " + std::to_string(*pid) + ";\n"
                      "\t\"Program\" = \"" + StandinFrpcPath() + "\";\n"
                      "\t\"ProgramArguments\" = (\n"
                      "\t\t\"" + StandinFrpcPath() + "\";\n"
                      "\t\t\"-c\";\n"
                      "\t\t\"" + sandbox.Frpc("frpc.toml") + "\";\n"
                      "\t);\n"
                      "};\n");
  EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n" + std::to_string(*pid) + "\t0\tcom.frpc.client\n");

  // The listed PID must be the program itself, not a shell or the supervisor in front of it, or
  // signals sent to it would hit the wrong process.
  EXPECT_EQ(ProcessName(*pid), "frpc");
  // The program is running by now but may not have written yet, so its first lines have to be
  // waited for.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(job.log).find("started pid=" + std::to_string(*pid)) != std::string::npos; },
                      milliseconds(3000)));
  EXPECT_TRUE(WithoutStamps(ReadFile(job.log)).starts_with("earlier line\nstart frpc service for config file [")) << ReadFile(job.log);
  // State stays inside the sandbox's HOME.
  EXPECT_TRUE(Exists(sandbox.home() + "/.testbed-launchd"));
}

TEST_F(LaunchctlTest, SupervisorIsDetachedFromTheCaller) {
  ASSERT_EQ(launchctl({"load", "-w", writePlist(sandbox, frpcJob(sandbox))}).exitCode, 0);
  const auto job = listedPid();
  ASSERT_TRUE(job);
  std::vector<pid_t> supervisors;
  // The sandbox's processes are the job and whatever keeps it; with the job taken out, exactly one
  // supervisor must remain.
  for (pid_t pid : sandbox.Processes()) {
    if (pid != *job) supervisors.push_back(pid);
  }
  ASSERT_EQ(supervisors.size(), 1u);
  // A session of its own keeps the supervisor clear of signals that the caller's terminal sends to
  // its session. This is checked before the skip below, so systems without /proc still cover it.
  EXPECT_NE(getsid(supervisors[0]), getsid(0));
  if (!HasProcfs()) GTEST_SKIP() << "what a process's descriptors refer to is read from /proc/PID/fd";
  const std::string fds = "/proc/" + std::to_string(supervisors[0]) + "/fd/";
  for (int fd : {0, 1, 2}) {
    char target[256] = {};
    // readlink adds no terminating null; the zeroed buffer and the one byte held back supply it.
    ASSERT_GT(readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << "descriptor " << fd;
  }
  // Nothing of the caller's (pipes, sockets) is held; only its own state lock
  // and its own signal pipe, both of whose ends it holds.
  std::map<std::string, int> pipes;
  for (int fd = 3; fd < 64; ++fd) {
    char target[256] = {};
    // Descriptors that are not open fail here and are passed over.
    if (readlink((fds + std::to_string(fd)).c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string(target).starts_with("pipe:")) {
      // Both ends of a pipe read as the same target, so one entry with a count of 2 is a pipe held
      // whole. A pipe inherited from the caller would add a second entry.
      ++pipes[target];
      continue;
    }
    // Whatever is not a pipe must be a file in the state directory, so an inherited socket or log
    // file fails here.
    EXPECT_EQ(std::string(target).rfind(sandbox.home() + "/.testbed-launchd/", 0), 0u) << target;
  }
  EXPECT_EQ(pipes.size(), 1u);
  for (const auto& [pipe, ends] : pipes) EXPECT_EQ(ends, 2) << pipe;
}

TEST_F(LaunchctlTest, KilledJobIsRestartedNoSoonerThanTheThrottleAllows) {
  // A throttle long enough that "at once" and "once it has passed" stay apart on a loaded machine.
  const RunOptions throttled{.env = {{"TESTBED_LAUNCHD_THROTTLE_MS", "5000"}}};
  // Taken before the load, so the job's first start is later than this. If the restart comes 5000
  // ms after that start, the time measured from here can only be longer, however slow the load
  // was.
  const auto loaded = Clock::now();
  ASSERT_EQ(launchctl({"load", "-w", writePlist(sandbox, frpcJob(sandbox))}, throttled).exitCode, 0);
  const auto first = listedPid();
  ASSERT_TRUE(first);

  // It ran for less than the interval: restarted once the rest has passed.
  ASSERT_EQ(kill(*first, SIGKILL), 0);
  const auto second = waitForNewPid(*first, milliseconds(30000));
  ASSERT_TRUE(second);
  EXPECT_GE(Clock::now() - loaded, milliseconds(5000));
  // The same end appears in two forms: list with a label gives the raw status 9, the table below
  // shows it as -9.
  EXPECT_EQ(lastExitStatus(), SIGKILL);
  EXPECT_GT(restartAfterExit().value_or(0), 0) << "no throttle was scheduled";
  EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n" + std::to_string(*second) + "\t-9\tcom.frpc.client\n");

  // It ran for longer than the interval: restarted at once, not a throttle later.
  std::this_thread::sleep_for(milliseconds(5100));
  ASSERT_EQ(kill(*second, SIGKILL), 0);
  // The new PID must be seen first, since it shows that the supervisor has dealt with the exit
  // whose record is read next.
  ASSERT_TRUE(waitForNewPid(*second, milliseconds(30000)));
  // Reads the recorded decision, not the clock, so a slow machine cannot turn an immediate restart
  // into a failure.
  EXPECT_EQ(restartAfterExit(), 0) << "the restart waited for a throttle";
}

TEST_F(LaunchctlTest, StopSendsTermAndKeepAliveBringsTheJobBack) {
  JobSpec job{.arguments = {"/bin/sleep", "1000"}};
  ASSERT_EQ(launchctl({"load", "-w", writePlist(sandbox, job)}).exitCode, 0);
  const auto first = listedPid();
  ASSERT_TRUE(first);

  RunResult stop = launchctl({"stop", kLabel});
  EXPECT_EQ(stop.exitCode, 0) << stop.err;
  // stop does not wait for the restart. The job had barely run, so the throttle may hold its
  // successor back for a moment.
  ASSERT_TRUE(waitForNewPid(*first));
  EXPECT_EQ(lastExitStatus(), SIGTERM);  // the raw wait status
}

TEST_F(LaunchctlTest, FailingJobRecordsItsWaitStatusAndRunsWithTheCallersEnvironment) {
  const JobSpec job = frpcJob(sandbox);
  // The knob is set on the load command alone, yet the job sees it, and so do the later starts
  // that the supervisor makes.
  ASSERT_EQ(launchctl({"load", "-w", writePlist(sandbox, job)}, {.env = {{"FRPC_STANDIN_EXIT_STATUS", "1"}}}).exitCode, 0);
  // Exit status 1 sits in the high byte of the wait status: 1 * 256 = 256.
  ASSERT_TRUE(WaitFor([&] { return lastExitStatus() == 256; }, milliseconds(3000)));
  // The table shows the decoded 1 instead. The PID column is left out of the search because the
  // job may be between two runs.
  EXPECT_NE(launchctl({"list"}).out.find("\t1\tcom.frpc.client\n"), std::string::npos);
  // Kept alive, one start per throttle interval.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = ReadFile(job.log);
        std::size_t starts = 0;
        // Searching from at + 1 moves past the match just counted, so each start line is counted
        // once.
        for (auto at = log.find("started pid="); at != std::string::npos; at = log.find("started pid=", at + 1)) ++starts;
        return starts >= 2;
      },
      milliseconds(4000)));
}

// A job starts as launchd starts it: in / unless the plist names a working
// directory (PWD spells it as the plist does, a link included), with
// launchd's own PATH, the user's identity and the plist's variables, and
// nothing else of the caller's but the stand-ins' knobs.
TEST_F(LaunchctlTest, AJobRunsInItsWorkingDirectoryWithLaunchdsEnvironment) {
  // pwd comes first, so each variable that follows has a line break before it. That is why the
  // checks can look for "\nNAME=" without matching the tail of a longer name.
  const std::string script = "pwd; env | sort";
  const std::string link = sandbox.root() + "/link-to-work";
  ASSERT_EQ(symlink(sandbox.work().c_str(), link.c_str()), 0);
  // Without KeepAlive the script runs a single time, so the log holds one listing and its first
  // line is the working directory.
  const JobSpec inRoot{.label = "test.root", .arguments = {"/bin/sh", "-c", script}, .keepAlive = false,
                       .log = sandbox.root() + "/root.log"};
  const JobSpec inWork{.label = "test.work", .arguments = {"/bin/sh", "-c", script}, .keepAlive = false,
                       .log = sandbox.root() + "/work.log", .workingDirectory = link,
                       .environment = {{"FROM_PLIST", "yes"}, {"PATH", "/opt/bin:/usr/bin:/bin"}}};
  const RunOptions caller{.env = {{"http_proxy", "http://proxy:3128"}, {"FRPC_STANDIN_MARK", "1"}}};
  for (const JobSpec* job : {&inRoot, &inWork}) {
    ASSERT_EQ(launchctl({"load", writePlist(sandbox, *job)}, caller).exitCode, 0);
    // The output is sorted and the names required below come before USER, so once this line is in
    // the log they are there too.
    ASSERT_TRUE(WaitFor([&] { return ReadFile(job->log).find("USER=") != std::string::npos; }, milliseconds(3000)));
  }
  const std::string root = ReadFile(inRoot.log), work = ReadFile(inWork.log);
  EXPECT_TRUE(root.starts_with("/\n")) << root;
  EXPECT_TRUE(work.starts_with(link + "\n")) << work;
  // PWD must keep the link's spelling; the resolved directory would show that the path had been
  // rewritten on the way.
  EXPECT_NE(work.find("\nPWD=" + link + "\n"), std::string::npos) << work;
  for (const std::string& line : {std::string("\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), "\nHOME=" + sandbox.home() + "\n",
                                  std::string("\nSHELL="), std::string("\nTMPDIR="), std::string("\nFRPC_STANDIN_MARK=1\n"),
                                  std::string("\nTESTBED_LAUNCHD_THROTTLE_MS=1000\n")}) {
    EXPECT_NE(root.find(line), std::string::npos) << line << " missing in\n" << root;
  }
  // The first name is set by the caller of this case, and FROM_PLIST belongs to the other job, so
  // finding it here would mean that the jobs' environments mix.
  for (const char* line : {"\nhttp_proxy=", "\nLANG=", "\nTERM=", "\nFROM_PLIST="}) {
    EXPECT_EQ(root.find(line), std::string::npos) << line << " in\n" << root;
  }
  EXPECT_NE(work.find("\nFROM_PLIST=yes\n"), std::string::npos) << work;
  // A PATH in the plist replaces launchd's own instead of being added to it.
  EXPECT_NE(work.find("\nPATH=/opt/bin:/usr/bin:/bin\n"), std::string::npos) << work;
}

// The user's session, the Login Items switch and removal by label.
TEST_F(LaunchctlTest, SessionLoginItemSwitchAndRemoveByLabel) {
  const std::string domain = "gui/" + std::to_string(getuid());
  RunResult session = launchctl({"print", domain});
  EXPECT_EQ(session.exitCode, 0);
  EXPECT_TRUE(session.out.starts_with(domain + " = {\n")) << session.out;
  const std::string service = domain + "/" + kLabel;
  // Nobody logged in at the Mac: every subcommand naming gui/UID fails, with
  // 112 or, where asked, 125; 113 stays "no such service".
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  // The knob's value picks the refusal: 1 gives status 112, 125 gives status 125, each with its
  // own words.
  const RunOptions noGui{.env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", "1"}}};
  const RunOptions noGui125{.env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", "125"}}};
  const std::string noDomain = "Bad request.\nCould not find domain for user gui: " + std::to_string(getuid()) + "\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"print", domain}, {"print", service}, {"print-disabled", domain}, {"enable", service}, {"kickstart", service}}) {
    RunResult none = launchctl(args, noGui);
    EXPECT_EQ(none.exitCode, 112) << args[0];
    EXPECT_EQ(none.err, noDomain) << args[0];
    RunResult unsupported = launchctl(args, noGui125);
    EXPECT_EQ(unsupported.exitCode, 125) << args[0];
    EXPECT_EQ(unsupported.err, "Domain does not support specified action\n") << args[0];
  }
  // bootstrap and bootout are checked apart from the loop because they put their own "failed"
  // prefix and the status in front of the reason.
  RunResult noBootstrap = launchctl({"bootstrap", domain, plist}, noGui);
  EXPECT_EQ(noBootstrap.exitCode, 112);
  EXPECT_EQ(noBootstrap.err, "Bootstrap failed: 112: Could not find specified domain\n");
  RunResult noBootstrap125 = launchctl({"bootstrap", domain, plist}, noGui125);
  EXPECT_EQ(noBootstrap125.exitCode, 125);
  EXPECT_EQ(noBootstrap125.err, "Bootstrap failed: 125: Domain does not support specified action\n");
  RunResult noBootout = launchctl({"bootout", service}, noGui);
  EXPECT_EQ(noBootout.exitCode, 112);
  EXPECT_EQ(noBootout.err, "Boot-out failed: 112: Could not find specified domain\n");
  // The legacy load names no domain, and its answer does not reveal the cause: the same status 5
  // and words come back for an agent that is switched off or already loaded.
  RunResult noLoad = launchctl({"load", "-w", plist}, noGui);
  EXPECT_EQ(noLoad.exitCode, 5);
  EXPECT_EQ(noLoad.err, "Load failed: 5: Input/output error\n");
  // Asked without the knob, so the domain is there and 113 proves that none of the refused
  // commands loaded the job.
  EXPECT_EQ(launchctl({"print", service}).exitCode, kNotFound);

  ASSERT_EQ(launchctl({"load", "-w", plist}).exitCode, 0);
  const auto pid = listedPid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(launchctl({"print-disabled", domain}).out, "disabled services = {\n}\n");
  // Switched off: the job ends, load fails even with -w, print-disabled lists it.
  ASSERT_EQ(launchctl({"testbed-login-item", kLabel, "off"}).exitCode, 0);
  // The label is gone as soon as the switch returns, while the process may need longer, so its end
  // is waited for separately.
  EXPECT_EQ(launchctl({"list", kLabel}).exitCode, 113);
  // Signal 0 delivers nothing and only asks whether the process exists.
  EXPECT_TRUE(WaitFor([&] { return kill(*pid, 0) != 0; }, milliseconds(3000)));
  // load -w clears the override that disable or unload -w sets, but the Login Items switch is
  // stronger and has to be turned back on by its own command.
  RunResult refused = launchctl({"load", "-w", plist});
  EXPECT_EQ(refused.exitCode, 5);
  EXPECT_EQ(refused.err, "Load failed: 5: Input/output error\n");
  EXPECT_EQ(launchctl({"print-disabled", domain}).out, "disabled services = {\n\t\"com.frpc.client\" => disabled\n}\n");
  ASSERT_EQ(launchctl({"testbed-login-item", kLabel, "on"}).exitCode, 0);

  // remove returns at once; list shows the job until it has ended.
  ASSERT_EQ(launchctl({"load", plist}).exitCode, 0);
  EXPECT_EQ(launchctl({"remove", kLabel}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return launchctl({"list", kLabel}).exitCode == 113; }, milliseconds(5000)));
  // Once the label has left the listing a second remove has nothing to act on and says so by
  // status.
  EXPECT_EQ(launchctl({"remove", kLabel}).exitCode, 113);
}

// launchd's other answers: bootout "in progress" while the job still ends,
// a job switched off that stays loaded and is not kickstarted, and a
// property list others may write, which bootstrap refuses.
TEST_F(LaunchctlTest, InProgressStaysLoadedAndBadPermissions) {
  const std::string domain = "gui/" + std::to_string(getuid());
  const std::string service = domain + "/" + kLabel;
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  // Ignoring SIGTERM keeps the job alive until the exit time-out, which leaves enough time to
  // observe the teardown while it is going on. The knob goes with bootstrap because it is the job
  // that must see it.
  ASSERT_EQ(launchctl({"bootstrap", domain, plist}, {.env = {{"FRPC_STANDIN_IGNORE_TERM", "1"}}}).exitCode, 0);
  auto pid = listedPid();
  ASSERT_TRUE(pid);
  // This knob changes the answer of the one bootout command, so it is given there. Status 36 is
  // not a refusal: the teardown goes on and the label leaves afterwards.
  RunResult inProgress = launchctl({"bootout", service}, {.env = {{"TESTBED_LAUNCHCTL_BOOTOUT_IN_PROGRESS", "1"}}});
  EXPECT_EQ(inProgress.exitCode, 36);
  EXPECT_EQ(inProgress.err, "Boot-out failed: 36: Operation now in progress\n");
  EXPECT_EQ(launchctl({"print", service}).exitCode, 0) << "the teardown has begun, not ended";
  ASSERT_TRUE(waitUnloaded());
  EXPECT_NE(kill(*pid, 0), 0) << "killed after the exit time-out";

  ASSERT_EQ(launchctl({"bootstrap", domain, plist}).exitCode, 0);
  pid = listedPid();
  ASSERT_TRUE(pid);
  // With this knob the switch ends the process but leaves the label loaded, unlike the plain
  // switch, after which list answers 113.
  ASSERT_EQ(launchctl({"testbed-login-item", kLabel, "off"}, {.env = {{"TESTBED_LAUNCHD_DISABLED_STAYS_LOADED", "1"}}}).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return kill(*pid, 0) != 0; }, milliseconds(5000))) << "ended";
  RunResult printed = launchctl({"print", service});
  EXPECT_EQ(printed.exitCode, 0) << "still loaded";
  EXPECT_NE(printed.out.find("\tstate = not running\n"), std::string::npos) << printed.out;
  RunResult kicked = launchctl({"kickstart", service});
  EXPECT_EQ(kicked.exitCode, 119);
  EXPECT_EQ(kicked.err, "Could not kickstart service \"com.frpc.client\": 119: Service is disabled\n");
  // The job has KeepAlive set, so without the switch it would have been started again by now.
  // Neither kickstart nor the supervisor may bring it back.
  EXPECT_NE(launchctl({"print", service}).out.find("\tstate = not running\n"), std::string::npos) << "KeepAlive does not start it";
  // Switched on and unloaded first, so the refusal that follows can come only from the file's
  // mode: a disabled or still loaded label gives the same status and words.
  ASSERT_EQ(launchctl({"testbed-login-item", kLabel, "on"}).exitCode, 0);
  ASSERT_EQ(launchctl({"bootout", service}).exitCode, 0);
  ASSERT_TRUE(waitUnloaded());

  // 0664 adds write permission for the group, which is enough for bootstrap to turn the file down.
  ASSERT_EQ(chmod(plist.c_str(), 0664), 0);
  RunResult writable = launchctl({"bootstrap", domain, plist});
  EXPECT_EQ(writable.exitCode, 5);
  EXPECT_EQ(writable.err, "Bootstrap failed: 5: Input/output error\nTry re-running the command as root for richer errors.\n");
  EXPECT_EQ(launchctl({"print", service}).exitCode, kNotFound);
}

// launchd's teardown is asynchronous: unload returns once the job is asked
// to end; the label stays, listed and refused to load, until the job has
// exited (SIGKILL after the exit time-out) and the teardown window has passed.
TEST_F(LaunchctlTest, UnloadReturnsAtOnceAndTheLabelStaysUntilTheTeardownEnds) {
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  // Two delays follow each other: the job ignores SIGTERM and lasts until the exit time-out, then
  // the label is held for another 1000 ms.
  const RunOptions teardown{.env = {{"FRPC_STANDIN_IGNORE_TERM", "1"}, {"TESTBED_LAUNCHD_TEARDOWN_MS", "1000"}}};
  ASSERT_EQ(launchctl({"load", "-w", plist}, teardown).exitCode, 0);
  const auto pid = listedPid();
  ASSERT_TRUE(pid);

  // Read before the unload, so the time measured at the end covers both delays in full: at least
  // 2000 + 1000 = 3000 ms.
  const auto start = Clock::now();
  RunResult unload = launchctl({"unload", "-w", plist});
  EXPECT_EQ(unload.exitCode, 0) << unload.err;
  RunResult listed = launchctl({"list", kLabel});
  EXPECT_EQ(listed.exitCode, 0) << "listed until launchd lets go";
  EXPECT_NE(listed.out.find("\"Label\" = \"com.frpc.client\";"), std::string::npos) << listed.out;
  // During a teardown the refusal has a second line about launchctl bootstrap, which a load of a
  // job that is simply running does not give.
  const std::string refused =
      "Load failed: 5: Input/output error\nTry running `launchctl bootstrap` as root for richer errors.\n";
  RunResult load = launchctl({"load", "-w", plist});
  EXPECT_EQ(load.exitCode, 5);
  EXPECT_EQ(load.err, refused);
  // With this knob the same refusal comes with status 0, so a caller that goes by the status alone
  // would believe that the job was loaded.
  RunResult legacy = launchctl({"load", "-w", plist}, {.env = {{"TESTBED_LAUNCHCTL_TEARDOWN_LOAD_STATUS", "0"}}});
  EXPECT_EQ(legacy.exitCode, 0);
  EXPECT_EQ(legacy.err, refused);

  // Still listed, without a PID, once the job has gone.
  ASSERT_TRUE(WaitFor([&] { return kill(*pid, 0) != 0; }, milliseconds(10000)));
  RunResult after = launchctl({"list", kLabel});
  // On a slow machine the window may have passed already and the label be gone. The missing PID
  // can be checked only while the label is still listed.
  if (after.exitCode == 0) {
    EXPECT_EQ(after.out.find("\"PID\""), std::string::npos) << after.out;
  }
  EXPECT_TRUE(waitUnloaded());
  EXPECT_GE(Clock::now() - start, milliseconds(2000 + 1000));  // the exit time-out, then the window
  // The supervisor may still be on its way out when the label goes, so an empty process list is
  // waited for, not expected at once.
  EXPECT_TRUE(WaitFor([&] { return sandbox.Processes().empty(); }, milliseconds(5000)));
  // -w is needed here, since the unload above was given -w and left the label disabled.
  ASSERT_EQ(launchctl({"load", "-w", plist}).exitCode, 0);
  EXPECT_TRUE(listedPid());
}

TEST_F(LaunchctlTest, UnloadEndsJobAndSupervisorAndForgetsTheJob) {
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  ASSERT_EQ(launchctl({"load", "-w", plist}).exitCode, 0);
  // Pins the starting point, so that the empty list later shows that both processes ended.
  ASSERT_EQ(sandbox.Processes().size(), 2u);  // the job and its supervisor

  RunResult unload = launchctl({"unload", "-w", plist});
  EXPECT_EQ(unload.exitCode, 0) << unload.err;
  EXPECT_TRUE(waitUnloaded());
  EXPECT_TRUE(WaitFor([&] { return sandbox.Processes().empty(); }, milliseconds(5000)));

  RunResult list = launchctl({"list", kLabel});
  EXPECT_EQ(list.exitCode, kNotFound);
  EXPECT_EQ(list.out, "");
  EXPECT_EQ(list.err, "Could not find service \"com.frpc.client\" in domain for port\n");
  // With nothing loaded the table is just its header line, which other cases use as their sign
  // that no job was registered.
  EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n");

  // A second unload fails, so a caller that only wants the job gone must put up with this answer.
  RunResult again = launchctl({"unload", plist});
  EXPECT_NE(again.exitCode, 0);
  EXPECT_EQ(again.err, "Unload failed: 5: Input/output error\n");
}

TEST_F(LaunchctlTest, LoadingALoadedJobFailsAndChangesNothing) {
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  ASSERT_EQ(launchctl({"load", "-w", plist}).exitCode, 0);
  const auto pid = listedPid();

  // -w lifts a disabled override but does not turn a load into a reload, so both spellings must be
  // refused.
  for (const auto& args : {std::vector<std::string>{"load", plist}, {"load", "-w", plist}}) {
    RunResult load = launchctl(args);
    EXPECT_NE(load.exitCode, 0);
    EXPECT_EQ(load.err, "Load failed: 5: Input/output error\n");
  }
  // The same PID shows that the running job was neither restarted nor replaced, and the count
  // below that no second supervisor was started.
  EXPECT_EQ(listedPid(), pid);
  EXPECT_EQ(sandbox.Processes().size(), 2u);
}

TEST_F(LaunchctlTest, DisabledOverrideKeepsAJobUnloadedUntilLoadW) {
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  ASSERT_EQ(launchctl({"load", "-w", plist}).exitCode, 0);
  ASSERT_EQ(launchctl({"unload", "-w", plist}).exitCode, 0);
  // The teardown has to be over first; otherwise the refusal below could come from it and not from
  // the override.
  ASSERT_TRUE(waitUnloaded());

  // The words are left open here; what counts is a failure that says something and starts nothing.
  RunResult load = launchctl({"load", plist});
  EXPECT_NE(load.exitCode, 0);
  EXPECT_NE(load.err, "");
  EXPECT_EQ(launchctl({"list", kLabel}).exitCode, kNotFound);
  EXPECT_TRUE(sandbox.Processes().empty());

  ASSERT_EQ(launchctl({"load", "-w", plist}).exitCode, 0);
  EXPECT_TRUE(listedPid());

  // A plain unload leaves no override behind.
  ASSERT_EQ(launchctl({"unload", plist}).exitCode, 0);
  ASSERT_TRUE(waitUnloaded());
  // A plain load works only without an override, so it shows that the unload just done did not
  // write one.
  ASSERT_EQ(launchctl({"load", plist}).exitCode, 0);
  EXPECT_TRUE(listedPid());
}

TEST_F(LaunchctlTest, OnDemandJobStartsOnlyWhenAskedAndStaysStopped) {
  // Entities in the plist reach the program decoded.
  const std::string log = sandbox.work() + "/job.log";
  // sh -c takes the argument after the script as $0, so echo prints the odd string back just as
  // the program received it. exec then puts sleep in the shell's place, so the listed PID is the
  // process that gets the signal.
  JobSpec job{.label = "com.example.on-demand",
              .arguments = {"/bin/sh", "-c", "echo \"$0\"; exec sleep 1000", "<a&b> \"q\" 's'"},
              .runAtLoad = false,
              .keepAlive = false,
              .log = log};
  std::string text = renderPlist(job);
  // The escaped text &apos;s&apos; is 6 + 1 + 6 = 13 characters long. It is replaced by the
  // decimal and the hexadecimal reference for the same apostrophe, so the parser must decode all
  // three forms.
  text.replace(text.find("&apos;s&apos;"), 13, "&#39;s&#x27;");
  // The file lies outside LaunchAgents and is not named after its label: load goes by the path it
  // is given and the Label inside.
  const std::string plist = sandbox.work() + "/on-demand.plist";
  WriteFile(plist, text);

  ASSERT_EQ(launchctl({"load", plist}).exitCode, 0);
  RunResult list = launchctl({"list", job.label});
  EXPECT_NE(list.out.find("\t\"OnDemand\" = true;\n"), std::string::npos);
  // Loaded, yet without a PID, because neither RunAtLoad nor KeepAlive asks for a start.
  EXPECT_EQ(list.out.find("\"PID\""), std::string::npos);
  // list puts a backslash before double quotes inside a value; the angle brackets, the ampersand
  // and the apostrophes appear as they are.
  EXPECT_NE(list.out.find("\t\t\"<a&b> \\\"q\\\" 's'\";\n"), std::string::npos) << list.out;

  RunResult start = launchctl({"start", job.label});
  EXPECT_EQ(start.exitCode, 0) << start.err;
  const auto pid = listedPid(sandbox, job.label);
  ASSERT_TRUE(pid);  // start returns once the job runs
  // Compared as a whole, so a second run, which would append the line again, fails as well.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(log) == "<a&b> \"q\" 's'\n"; }, milliseconds(3000))) << ReadFile(log);

  ASSERT_EQ(launchctl({"stop", job.label}).exitCode, 0);
  ASSERT_TRUE(WaitFor([&] { return lastExitStatus(job.label) == SIGTERM; }, milliseconds(3000)));
  // -1 is the supervisor's record that no restart is planned, which a missing PID alone could not
  // prove so soon after the exit.
  EXPECT_EQ(restartAfterExit(job.label), -1) << "a job without KeepAlive was scheduled to start again";
  EXPECT_FALSE(listedPid(sandbox, job.label));
}

TEST_F(LaunchctlTest, UnknownLabelIsNotFound) {
  // The commands that take a bare label share one answer, in which the domain is given as "port",
  // not as gui and a user number.
  for (const char* command : {"start", "stop", "list"}) {
    RunResult r = launchctl({command, "com.example.none"});
    EXPECT_EQ(r.exitCode, kNotFound) << command;
    EXPECT_EQ(r.err, "Could not find service \"com.example.none\" in domain for port\n") << command;
  }
}

TEST_F(LaunchctlTest, MalformedPlistIsRefused) {
  const std::string good = renderPlist({.arguments = {"/bin/sleep", "1000"}});
  // Changes the first match only: "</string>" hits the Label's end tag and "<true/>" the RunAtLoad
  // value. The piece must occur in the good text, since replace throws when find returns npos.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each row spoils a valid plist in one way, or is no plist at all. The last but one group keeps
  // the XML well formed and breaks its meaning, so the parser and the check of the keys are both
  // exercised.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not XML", "Label = com.frpc.client\n"},
      {"empty file", ""},
      {"truncated", good.substr(0, good.size() / 2)},
      {"mismatched end tag", replaced("</string>", "</strin>")},
      {"unknown entity", replaced("com.frpc.client", "com&nbsp;frpc")},
      {"bare ampersand", replaced("com.frpc.client", "com & frpc")},
      {"text after the plist", good + "<dict/>\n"},
      {"unsupported value", replaced("<true/>", "<real>1.0</real>")},
      {"no Label", replaced("<key>Label</key>", "<key>Name</key>")},
      {"KeepAlive not a boolean", replaced("<key>KeepAlive</key>\n    <true/>", "<key>KeepAlive</key><string>yes</string>")},
      {"no program", replaced("<string>/bin/sleep</string>\n      <string>1000</string>\n", "")},
  };
  for (const auto& [name, text] : cases) {
    const std::string plist = sandbox.work() + "/bad.plist";
    WriteFile(plist, text);
    RunResult load = launchctl({"load", "-w", plist});
    EXPECT_NE(load.exitCode, 0) << name;
    EXPECT_NE(load.err.find(plist + ": Invalid property list"), std::string::npos) << name << ": " << load.err;
    // Checked after each row, so a bad file that left a job behind is reported under its own name.
    EXPECT_EQ(launchctl({"list"}).out, "PID\tStatus\tLabel\n") << name;
  }
  RunResult missing = launchctl({"load", "-w", sandbox.work() + "/missing.plist"});
  EXPECT_NE(missing.exitCode, 0);
  EXPECT_NE(missing.err, "");
  EXPECT_TRUE(sandbox.Processes().empty());
}

TEST_F(LaunchctlTest, TwoSandboxesDoNotSeeEachOther) {
  // Both jobs have the same label, so any state shared between the sandboxes would make the second
  // load fail as already loaded.
  ASSERT_EQ(launchctl(sandbox, {"load", "-w", writePlist(sandbox, frpcJob(sandbox))}).exitCode, 0);
  ASSERT_EQ(launchctl(other, {"load", "-w", writePlist(other, frpcJob(other))}).exitCode, 0);
  const auto mine = listedPid(sandbox);
  const auto theirs = listedPid(other);
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(*mine, *theirs);
  // load returns once the job has been executed; its first line follows.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(other.Frpc("frpc.log")).find(other.Frpc("frpc.toml")) != std::string::npos; },
                      milliseconds(3000)));

  // TearDown runs the same command on this sandbox again, so a repeated shutdown has to succeed as
  // well.
  ASSERT_EQ(launchctl(sandbox, {"testbed-shutdown"}).exitCode, 0);
  EXPECT_TRUE(sandbox.Processes().empty());
  EXPECT_EQ(launchctl(sandbox, {"list", kLabel}).exitCode, kNotFound);
  // An unchanged PID rules out that the other job was ended and started again in between.
  EXPECT_EQ(listedPid(other), theirs);
  EXPECT_EQ(other.Processes().size(), 2u);
}

TEST_F(LaunchctlTest, ForcedFailureKnobFailsTheNamedSubcommandOnly) {
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  // load:0 is the legacy load that reports success having loaded nothing.
  const std::vector<std::pair<std::string, int>> cases = {{"load:3", 3}, {"load", 1}, {"list,load:7", 7}, {"load:0", 0}};
  // The setting is a list of subcommands, with an optional status after a colon. A bare name fails
  // with 1, and "list,load:7" makes load return 7.
  for (const auto& [setting, status] : cases) {
    RunResult load = launchctl({"load", "-w", plist}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", setting}}});
    EXPECT_EQ(load.exitCode, status) << setting;
    // Holds for load:0 too: there the message is the only sign of failure in the command's own
    // answer, as the status says success.
    EXPECT_NE(load.err, "") << setting;
    EXPECT_TRUE(sandbox.Processes().empty()) << setting;
    EXPECT_EQ(launchctl({"list", kLabel}).exitCode, kNotFound) << setting;
  }
  // The knob is set, but names load alone, so list must answer as usual.
  RunResult list = launchctl({"list"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "load:3"}}});
  EXPECT_EQ(list.exitCode, 0);
}

// launchd answers a load, a bootstrap, a start and a kickstart before it
// spawns the program: the job is listed without a PID, print says the spawn
// is scheduled, and the program runs once the delay has passed.
TEST_F(LaunchctlTest, ProgramsAreSpawnedAfterTheCommandReturns) {
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  const std::string service = "gui/" + std::to_string(getuid()) + "/" + kLabel;
  // The delay must be long enough for the list and print that follow to be answered before the
  // spawn.
  const RunOptions delayed{.env = {{"TESTBED_LAUNCHD_SPAWN_DELAY_MS", "1500"}}};
  const std::vector<std::vector<std::string>> loads = {{"load", plist},
                                                       {"bootstrap", "gui/" + std::to_string(getuid()), plist}};
  for (const auto& load : loads) {
    SCOPED_TRACE(load[0]);
    ASSERT_EQ(launchctl(load, delayed).exitCode, 0);
    RunResult listed = launchctl({"list", kLabel});
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(listed.out.find("\"PID\""), std::string::npos) << "the spawn is a later step";
    RunResult printed = launchctl({"print", service});
    EXPECT_NE(printed.out.find("\n\tstate = spawn scheduled\n"), std::string::npos) << printed.out;
    EXPECT_NE(printed.out.find("\n\truns = 0\n"), std::string::npos) << printed.out;
    // No job has PID 0, so passing 0 as the old one accepts the first PID that appears.
    const auto pid = waitForNewPid(0);
    ASSERT_TRUE(pid);
    EXPECT_NE(launchctl({"print", service}).out.find("\n\truns = 1\n\tpid = " + std::to_string(*pid) + "\n"),
              std::string::npos);
    // The next round loads the same label, so this one has to be gone completely first.
    ASSERT_EQ(launchctl({"bootout", service}).exitCode, 0);
    ASSERT_TRUE(waitUnloaded());
  }

  // An on-demand job: start and kickstart return before it runs, and count a run once it does.
  JobSpec onDemand{.label = "com.example.on-demand", .arguments = {"/bin/sleep", "1000"}, .runAtLoad = false,
                   .keepAlive = false};
  ASSERT_EQ(launchctl({"load", writePlist(sandbox, onDemand)}, delayed).exitCode, 0);
  const std::string onDemandService = "gui/" + std::to_string(getuid()) + "/" + onDemand.label;
  for (const auto& start : {std::vector<std::string>{"start", onDemand.label}, {"kickstart", onDemandService}}) {
    SCOPED_TRACE(start[0]);
    ASSERT_EQ(launchctl(start, delayed).exitCode, 0);
    // Read right after the command, within the delay. For this job load starts nothing, so a PID
    // later on can come only from start or kickstart.
    EXPECT_FALSE(listedPid(sandbox, onDemand.label));
    std::optional<pid_t> pid;
    ASSERT_TRUE(WaitFor([&] { return (pid = listedPid(sandbox, onDemand.label)).has_value(); }, milliseconds(10000)));
    ASSERT_EQ(launchctl({"kill", "SIGTERM", onDemandService}).exitCode, 0);
    // The status alone could be the previous round's: the job is gone from the list too.
    ASSERT_TRUE(WaitFor([&] { return !listedPid(sandbox, onDemand.label) && lastExitStatus(onDemand.label) == SIGTERM; },
                        milliseconds(5000)));
  }
  // One run from start and one from kickstart make two; the load added none.
  EXPECT_NE(launchctl({"print", onDemandService}).out.find("\n\truns = 2\n\tlast terminating signal = Terminated: 15\n"),
            std::string::npos)
      << launchctl({"print", onDemandService}).out;
}

// The subcommands that name a domain act on it, with launchd's statuses and
// words: print of the service, bootstrap, kickstart, kill, bootout, enable
// and disable.
TEST_F(LaunchctlTest, DomainNamedSubcommandsAnswerAsLaunchdDoes) {
  const std::string uid = std::to_string(getuid());
  const std::string domain = "gui/" + uid, service = domain + "/" + kLabel;
  const JobSpec job = frpcJob(sandbox);
  const std::string plist = writePlist(sandbox, job);
  const std::string notFound = "Could not find service \"com.frpc.client\" in domain for user gui: " + uid + "\n";
  // These are refused with 113 and words that name the user's domain, unlike the bare label
  // commands. bootout has its own status, 3, for the same situation.
  for (const auto& args : {std::vector<std::string>{"print", service}, {"kickstart", service}, {"kill", "SIGTERM", service}}) {
    RunResult r = launchctl(args);
    EXPECT_EQ(r.exitCode, kNotFound) << args[0];
    EXPECT_EQ(r.err, notFound) << args[0];
  }
  RunResult noBootout = launchctl({"bootout", service});
  EXPECT_EQ(noBootout.exitCode, 3);
  EXPECT_EQ(noBootout.err, "Boot-out failed: 3: No such process\n");
  // A domain of another user is neither "not found" nor "no session", but a status of its own.
  EXPECT_EQ(launchctl({"print", "gui/" + std::to_string(getuid() + 1) + "/" + kLabel}).exitCode, 64);

  ASSERT_EQ(launchctl({"bootstrap", domain, plist}).exitCode, 0);
  const auto pid = listedPid();
  ASSERT_TRUE(pid);
  RunResult printed = launchctl({"print", service});
  EXPECT_EQ(printed.exitCode, 0);
  // Compared in full, so order, tabs and blank lines are pinned. The properties follow from the
  // plist: KeepAlive, RunAtLoad, and a program inferred from the first argument.
  EXPECT_EQ(printed.out, service + " = {\n"
                         "\tactive count = 1\n"
                         "\ttype = LaunchAgent\n"
                         "\tstate = running\n\n"
                         "\tprogram = " + StandinFrpcPath() + "\n"
                         "\targuments = {\n"
                         "\t\t" + StandinFrpcPath() + "\n"
                         "\t\t-c\n"
                         "\t\t" + sandbox.Frpc("frpc.toml") + "\n"
                         "\t}\n\n"
                         "\tstdout path = " + job.log + "\n"
                         "\tstderr path = " + job.log + "\n"
                         "\tdefault environment = {\n\t\tPATH => /usr/bin:/bin:/usr/sbin:/sbin\n\t}\n\n"
                         "\tdomain = " + domain + "\n"
                         "\truns = 1\n"
                         "\tpid = " + std::to_string(*pid) + "\n"
                         "\tlast exit code = (never exited)\n"
                         "\tresource coalition = {\n\t\tID = 1\n\t\ttype = resource\n\t\tstate = active\n\t}\n"
                         "\tproperties = keepalive | runatload | inferred program\n"
                         "}\n");
  const std::string refused = "Bootstrap failed: 5: Input/output error\nTry re-running the command as root for richer errors.\n";
  // The label is already loaded, and the words equal those for a disabled label below, so the
  // message does not tell the two causes apart.
  RunResult again = launchctl({"bootstrap", domain, plist});
  EXPECT_EQ(again.exitCode, 5);
  EXPECT_EQ(again.err, refused);

  // kickstart leaves a running job alone; -k has it end and launchd start it again.
  ASSERT_EQ(launchctl({"kickstart", service}).exitCode, 0);
  EXPECT_EQ(listedPid(), pid);
  ASSERT_EQ(launchctl({"kickstart", "-k", service}).exitCode, 0);
  const auto second = waitForNewPid(*pid);
  ASSERT_TRUE(second);
  // The stand-in frpc ends on SIGTERM with status 0.
  EXPECT_NE(launchctl({"print", service}).out.find("\n\truns = 2\n\tpid = " + std::to_string(*second) + "\n\tlast exit code = 0\n"),
            std::string::npos);

  // bootout returns at once and the label goes once the job has; enable and
  // disable set the override that bootstrap heeds.
  ASSERT_EQ(launchctl({"bootout", service}).exitCode, 0);
  ASSERT_TRUE(waitUnloaded());
  // The teardown was waited for above, so the bootstrap below is refused because of the override
  // alone.
  ASSERT_EQ(launchctl({"disable", service}).exitCode, 0);
  EXPECT_EQ(launchctl({"print-disabled", domain}).out, "disabled services = {\n\t\"com.frpc.client\" => disabled\n}\n");
  RunResult disabled = launchctl({"bootstrap", domain, plist});
  EXPECT_EQ(disabled.exitCode, 5);
  EXPECT_EQ(disabled.err, refused);
  ASSERT_EQ(launchctl({"enable", service}).exitCode, 0);
  EXPECT_EQ(launchctl({"print-disabled", domain}).out, "disabled services = {\n}\n");
  ASSERT_EQ(launchctl({"bootstrap", domain, plist}).exitCode, 0);
  ASSERT_TRUE(listedPid());
  // The other way to name the job: the domain and the plist's path in place of the service.
  ASSERT_EQ(launchctl({"bootout", domain, plist}).exitCode, 0);
  EXPECT_TRUE(waitUnloaded());
}

// Over SSH the legacy subcommands act on the user/UID domain, a store of
// their own, while the subcommands that name gui/UID reach the console's
// agent; launchd may refuse a bootstrap into gui/UID from there.
TEST_F(LaunchctlTest, OverSshTheLegacySubcommandsActOnAnotherDomain) {
  const std::string uid = std::to_string(getuid());
  const std::string domain = "gui/" + uid, service = domain + "/" + kLabel;
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  // Marks a single command as coming from an SSH session. Commands without it go on speaking for
  // the console, so the case can look from both sides.
  const RunOptions ssh{.env = {{"TESTBED_LAUNCHCTL_SSH", "1"}}};
  EXPECT_EQ(launchctl({"managername"}).out, "Aqua\n");
  EXPECT_EQ(launchctl({"managername"}, ssh).out, "Background\n");

  ASSERT_EQ(launchctl({"load", plist}).exitCode, 0);
  const auto console = listedPid();
  ASSERT_TRUE(console);
  RunResult listed = launchctl({"list", kLabel}, ssh);
  EXPECT_EQ(listed.exitCode, kNotFound);
  EXPECT_EQ(listed.err, "Could not find service \"com.frpc.client\" in domain for port\n");
  // Naming gui/UID finds the console's job even though the plain list just before, from the same
  // session, did not.
  EXPECT_NE(launchctl({"print", service}, ssh).out.find("\n\tpid = " + std::to_string(*console) + "\n"), std::string::npos);

  // A load over SSH makes a second job, in user/UID.
  ASSERT_EQ(launchctl({"load", plist}, ssh).exitCode, 0);
  std::optional<pid_t> second;
  ASSERT_TRUE(WaitFor(
      [&] {
        std::smatch match;
        // listedPid cannot serve here, because it runs list without the SSH knob and would find
        // the console's job.
        const std::string out = launchctl({"list", kLabel}, ssh).out;
        if (!std::regex_search(out, match, std::regex("\n\t\"PID\" = (\\d+);\n"))) return false;
        second = static_cast<pid_t>(std::stol(match[1]));
        return true;
      },
      milliseconds(5000)));
  EXPECT_NE(*second, *console);
  EXPECT_EQ(listedPid(), console) << "the console's job is untouched";
  // Asked from the console, which shows that user/UID can be reached by name from there too.
  EXPECT_NE(launchctl({"print", "user/" + uid + "/" + kLabel}).out.find("\n\tpid = " + std::to_string(*second) + "\n"),
            std::string::npos);
  ASSERT_EQ(launchctl({"unload", plist}, ssh).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return launchctl({"list", kLabel}, ssh).exitCode == kNotFound; }, milliseconds(10000)));
  // The unload over SSH used the same plist and label, yet must end only the job in its own
  // domain.
  EXPECT_EQ(listedPid(), console);

  // Named, gui/UID is the console's domain from anywhere; a refusal is launchd's.
  ASSERT_EQ(launchctl({"bootout", service}, ssh).exitCode, 0);
  ASSERT_TRUE(waitUnloaded());
  // Both knobs together: the session is remote and launchd turns the bootstrap down. Without the
  // second one the same command succeeds, as the end of the case shows.
  RunResult refused = launchctl({"bootstrap", domain, plist},
                                {.env = {{"TESTBED_LAUNCHCTL_SSH", "1"}, {"TESTBED_LAUNCHD_NO_GUI_SESSION", "125"}}});
  EXPECT_EQ(refused.exitCode, 125);
  EXPECT_EQ(refused.err, "Bootstrap failed: 125: Domain does not support specified action\n");
  EXPECT_EQ(launchctl({"print", service}).exitCode, kNotFound);
  // The SSH session's own domain is there all the same.
  EXPECT_EQ(launchctl({"print", "user/" + uid}, {.env = {{"TESTBED_LAUNCHD_NO_GUI_SESSION", "1"}}}).exitCode, 0);
  ASSERT_EQ(launchctl({"bootstrap", domain, plist}, ssh).exitCode, 0);
  // Read without the SSH knob: the job that was bootstrapped from the remote session runs in the
  // console's domain.
  EXPECT_TRUE(listedPid());
}

// A teardown can leave the listing before launchd lets go of the label: the
// job is not found, yet a load of it is refused until the window has passed.
TEST_F(LaunchctlTest, ATeardownCanLeaveTheListingWhileLoadsAreStillRefused) {
  const std::string domain = "gui/" + std::to_string(getuid());
  const std::string plist = writePlist(sandbox, frpcJob(sandbox));
  // The window of 3000 ms has to be long enough for the refused bootstrap to fall inside it. Both
  // knobs go with the bootstrap, not with the bootout that later starts the teardown.
  const RunOptions unlisted{.env = {{"TESTBED_LAUNCHD_TEARDOWN_MS", "3000"}, {"TESTBED_LAUNCHD_TEARDOWN_UNLISTED", "1"}}};
  ASSERT_EQ(launchctl({"bootstrap", domain, plist}, unlisted).exitCode, 0);
  ASSERT_TRUE(listedPid());
  ASSERT_EQ(launchctl({"bootout", domain + "/" + kLabel}).exitCode, 0);
  // Returns while the window is still open, because the label leaves the listing early.
  ASSERT_TRUE(waitUnloaded());
  RunResult refused = launchctl({"bootstrap", domain, plist});
  EXPECT_EQ(refused.exitCode, 5) << "refused after the label left the listing";
  EXPECT_EQ(launchctl({"print", domain + "/" + kLabel}).exitCode, kNotFound);
  // The only way to learn that the window has passed is to try again. The 10 s allowed leave ample
  // room beyond the 3000 ms, and the attempt that succeeds loads the job, which TearDown ends.
  EXPECT_TRUE(WaitFor([&] { return launchctl({"bootstrap", domain, plist}).exitCode == 0; }, milliseconds(10000)));
}

}  // namespace
}  // namespace relaydeck::testing
