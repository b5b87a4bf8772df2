#pragma once

// Shared pieces of the whole-system tests: a fresh sandbox per test, the built
// program run through its command line, and a look at the processes it leaves.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "support/orphan_reaper.h"
#include "support/sandbox.h"

namespace relaydeck::testing::e2e {

using namespace std::chrono_literals;

// A file of Linux's /proc: only for the tests a Mac does not build (see
// tests/CMakeLists.txt); the process facts every other test uses come from
// tests/support.
inline std::string ProcFile(long pid, const std::string& name) { return "/proc/" + std::to_string(pid) + "/" + name; }

// A process of the test's own that runs something other than frpc: what a
// recycled process id names after a reboot. Ended with the test.
struct UnrelatedProcess {
  pid_t pid = -1;
  UnrelatedProcess() {
    pid = fork();
    if (pid == 0) {
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
    WaitFor([&] { return CommandLine(pid) == std::vector<std::string>{"sleep", "60"}; }, 5s);
  }
  ~UnrelatedProcess() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  UnrelatedProcess(const UnrelatedProcess&) = delete;
  UnrelatedProcess& operator=(const UnrelatedProcess&) = delete;
};

class EndToEnd : public ::testing::Test {
 protected:
  // Every test stops what it started: nothing of the sandbox may outlive it.
  void TearDown() override {
    std::string seen;
    EXPECT_TRUE(WaitFor(
        [&] {
          seen = describeProcesses();
          return seen.empty();
        },
        3s))
        << "left behind:\n" << seen;
  }

  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const {
    return sandbox.Relaydeck(args, options);
  }

  // A handler's whole output: its one line on one stream, nothing on the other;
  // a failure line means exit status 1.
  static void expectLine(const RunResult& r, const std::string& out, const std::string& err = "") {
    EXPECT_EQ(r.exitCode, err.empty() ? 0 : 1);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }

  // A success with a warning on standard error.
  static void expectWarned(const RunResult& r, const std::string& out, const std::string& warning) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, warning);
  }

  std::string binary() const { return sandbox.Frpc("frpc"); }
  std::string config() const { return sandbox.Frpc("frpc.toml"); }
  std::string pidFile() const { return sandbox.Frpc("frpc.pid"); }
  std::string log() const { return ReadFile(sandbox.Frpc("frpc.log")); }
  std::string plist() const { return sandbox.home() + "/Library/LaunchAgents/com.frpc.client.plist"; }
  long recordedPID() const { return std::stol(ReadFile(pidFile())); }
  // What a start of the unedited template adds on standard error.
  std::string placeholderWarning() const {
    return "警告：配置文件 " + config() + " 仍含模板的占位令牌，请先编辑其中的服务器地址与令牌。\n";
  }

  // The program this process started with option, itself and not a child it
  // forked (one carries the same command line until it execs); 0 when none.
  pid_t ourProgram(const std::string& option) const {
    pid_t program = 0;
    for (pid_t p : sandbox.Processes()) {
      if (ParentOf(p) == getpid() && CommandLine(p) == std::vector<std::string>{ProgramPath(), option}) program = p;
    }
    return program;
  }
  // The frpc processes of the sandbox's directory (FrpcProcesses).
  std::vector<long> frpcs() const {
    const std::vector<pid_t> found = FrpcProcesses(sandbox);
    return {found.begin(), found.end()};
  }

  // The one frpc of the sandbox once it runs and is not `other`; 0 if none shows in time.
  long waitForOneFrpc(long other = 0, std::chrono::milliseconds timeout = 5s) const {
    long found = 0;
    WaitFor(
        [&] {
          const auto pids = frpcs();
          found = pids.size() == 1 && pids[0] != other ? pids[0] : 0;
          return found != 0;
        },
        timeout);
    return found;
  }

  // What the stand-in logs as it starts on our own files and logs in, its
  // proxies started (WithoutStamps of its log).
  std::string startLine(long pid, std::size_t configBytes, const std::vector<std::string>& proxies = {}) const {
    char id[24];
    std::snprintf(id, sizeof id, "[%016lx]", static_cast<unsigned long>(pid));
    const std::string runId = id;
    std::string text = "start frpc service for config file [" + config() + "]\nfrpc stand-in started pid=" +
                       std::to_string(pid) + " args=" + binary() + " -c " + config() +
                       " config_bytes=" + std::to_string(configBytes) + "\ntry to connect to server...\n" + runId +
                       " login to server success, get run id " + runId + "\n";
    std::string names;
    for (const std::string& name : proxies) names += (names.empty() ? "" : " ") + name;
    if (!proxies.empty()) text += runId + " proxy added: [" + names + "]\n";
    for (const std::string& name : proxies) text += runId + " [" + name + "] start proxy success\n";
    return text;
  }

  // The time of day (HH:MM:SS) of the last line of frpc's log (the sandbox's,
  // or logPath) that holds words.
  std::string lastTimeOf(const std::string& words, const std::string& logPath = "") const {
    const std::string text = logPath.empty() ? log() : ReadFile(logPath);
    const std::size_t at = text.rfind(words);
    if (at == std::string::npos) return "<not in the log: " + words + ">";
    return timeOfLineAt(text, at);
  }

  // The time of day of the nth line (from 0) of frpc's log that holds words.
  std::string timeOf(const std::string& words, std::size_t nth) const {
    const std::string text = log();
    std::size_t at = 0;
    for (std::size_t seen = 0;; ++seen) {
      at = text.find(words, at);
      if (at == std::string::npos) return "<not in the log: " + words + ">";
      if (seen == nth) break;
      at += words.size();
    }
    return timeOfLineAt(text, at);
  }

  // How many times frpc's log holds words.
  std::size_t countInLog(const std::string& words) const {
    const std::string text = log();
    std::size_t n = 0;
    for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
    return n;
  }

  // The line -status prints under the status line while frpc is logged in to server.
  std::string connectedTo(const std::string& server, const std::string& logPath = "") const {
    return "连接：已连接到 frps " + server + "（自 " + lastTimeOf("login to server success", logPath) + " 起）\n";
  }

  OrphanReaper reaper;  // outlives the sandbox, to collect what its teardown kills
  Sandbox sandbox;

 private:
  // The time of day of the line of text that holds position at.
  static std::string timeOfLineAt(const std::string& text, std::size_t at) {
    std::size_t line = text.rfind('\n', at) + 1;  // npos + 1: the first line
    // Console lines are coloured, as frpc colours them: "\e[0m\e[1;34m2026-12-18 03:15:45.307 [I] …".
    while (text.compare(line, 1, "\x1b") == 0) line = text.find('m', line) + 1;
    return text.substr(line + 11, 8);
  }

  std::string describeProcesses() const {
    std::string text;
    for (pid_t pid : sandbox.Processes()) {
      text += std::to_string(pid) + ":";
      for (const auto& arg : CommandLine(pid)) text += " " + arg;
      text += "\n";
    }
    return text;
  }
};

}  // namespace relaydeck::testing::e2e
