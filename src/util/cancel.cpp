/*
 * Holds signals back by blocking them in the calling thread's mask and learns of their arrival by
 * asking sigpending, with no handler and no flag. Each scope saves the mask it found and puts it
 * back at its end, so nested scopes must end in reverse order on the thread that opened them. A
 * token polls the same pending set, so it reports a Ctrl-C only while SIGINT is blocked.
 */
#include "util/cancel.h"

#include <pthread.h>

namespace relaydeck::util {
namespace {

bool interruptPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1;
}

}  // namespace

bool CancelToken::Requested() const { return onInterrupt_ && interruptPending(); }

InterruptScope::InterruptScope() {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupt, &previous_);
  wasBlocked_ = sigismember(&previous_, SIGINT) == 1;
}

InterruptScope::~InterruptScope() {
  if (wasBlocked_) return;  // an outer scope owns the signal
  // Taken before the mask is restored: unblocking first would deliver the signal.
  if (interruptPending()) {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    int taken = 0;
    sigwait(&interrupt, &taken);  // returns at once: the signal is pending
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

CancelToken InterruptScope::Token() const {
  CancelToken token;
  token.onInterrupt_ = true;
  return token;
}

bool InterruptScope::Interrupted() const { return interruptPending(); }

SignalHold::SignalHold() {
  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : kEndingSignals) sigaddset(&ending, sig);
  pthread_sigmask(SIG_BLOCK, &ending, &previous_);
}

// A signal that came while held is delivered as the mask is restored.
SignalHold::~SignalHold() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool EndingSignalPending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int sig : kEndingSignals) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
}

}  // namespace relaydeck::util
