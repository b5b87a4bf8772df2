#pragma once

// Test support: collects released programs (frpc) after the relaydeck that
// launched them has exited.
//
// On macOS launchd adopts and collects such orphans at once. A Linux test
// machine's init may never collect them, and an uncollected process still
// answers signal 0, so "stopped" would read as "running". While an
// OrphanReaper lives, this test process is the subreaper of everything it
// starts and collects its exited orphans with the given program names. It
// never collects anything else, so Sandbox::Run still waits for its own child.

#include <dirent.h>
#include <signal.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace relaydeck::testing {

#ifndef __linux__

// launchd collects them: nothing to do (and no subreaper to be).
class OrphanReaper {
 public:
  explicit OrphanReaper(std::vector<std::string> = {"frpc"}) {}
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;
};

#else

class OrphanReaper {
 public:
  explicit OrphanReaper(std::vector<std::string> names = {"frpc"})
      : names_(std::move(names)), thread_([this](std::stop_token stop) { run(stop); }) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
  ~OrphanReaper() {
    thread_.request_stop();
    thread_.join();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
  }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

 private:
  void run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      collect();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    collect();
  }

  // Exited children of ours whose name is one of names_.
  void collect() {
    const pid_t self = getpid();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    while (dirent* entry = readdir(proc)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      std::ifstream statFile("/proc/" + std::string(entry->d_name) + "/stat");
      std::string line;
      if (!std::getline(statFile, line)) continue;
      // pid (comm) state ppid ...
      const auto open = line.find('(');
      const auto close = line.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
      const std::string comm = line.substr(open + 1, close - open - 1);
      const char state = line[close + 2];
      const long ppid = std::strtol(line.c_str() + close + 4, nullptr, 10);
      if (state != 'Z' || ppid != self) continue;
      for (const auto& name : names_) {
        if (comm == name) {
          waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
          break;
        }
      }
    }
    closedir(proc);
  }

  std::vector<std::string> names_;
  std::jthread thread_;
};

#endif

}  // namespace relaydeck::testing
