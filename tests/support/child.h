#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace relaydeck::testing {

// A launched child, killed and collected at the end of the test unless the
// test collected it itself (then set pid to -1).
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

}  // namespace relaydeck::testing
