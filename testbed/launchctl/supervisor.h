#pragma once

#include "plist.h"
#include "posix.h"
#include "store.h"

namespace launchctl {

struct Timing {
  long long throttleMs = 10000;     // least time between two starts
  long long exitTimeoutMs = 20000;  // SIGTERM to SIGKILL
  long long teardownMs = 0;         // how long an unloaded job stays listed after it has exited
  long long spawnDelayMs = 0;       // from a load or start request to the program's start
  bool teardownUnlisted = false;    // the teardown window leaves the listing at once
};

// ThrottleInterval from the plist, else the environment's knobs, else launchd's defaults.
Timing TimingFor(const Job& job);

// Starts the job's supervisor: a detached process (own session, no inherited
// descriptors, standard streams on /dev/null) that runs the job, restarts it
// as KeepAlive asks, records it in the store and, on SIGTERM, stops the job
// and forgets it once the job has exited and the teardown window has passed
// (SIGINT: without the window). lockFd is the caller's held store lock; the
// supervisor shares it until it has recorded itself and the job's first start
// (or, with a spawn delay, that start's schedule), so this returns only once
// both are visible.
Status SpawnSupervisor(const Store& store, const Job& job, int lockFd);

}  // namespace launchctl
