#pragma once

#include <signal.h>

namespace relaydeck::util {

// A request to give up a long operation early, which the operation polls.
// A default token is never cancelled.
class CancelToken {
 public:
  CancelToken() = default;
  bool Requested() const;

 private:
  friend class InterruptScope;
  bool onInterrupt_ = false;
};

// While alive, Ctrl-C (SIGINT) is held pending instead of ending the process,
// and the token it hands out reports it; a Ctrl-C caught so is consumed when
// the scope ends. Keeps no state outside itself: the pending set is the
// kernel's.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  CancelToken Token() const;
  bool Interrupted() const;

 private:
  sigset_t previous_;
  bool wasBlocked_ = false;
};

// The signals that ask the program to end.
inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Whether one of them waits, held, to be delivered.
bool EndingSignalPending();

// While alive, the signals that ask the program to end (kEndingSignals) are
// held pending, so a step that must not be cut runs whole; one
// that came meanwhile takes effect when the scope ends (or stays with an outer
// scope that holds it). Scopes nest; the pending set is the kernel's.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace relaydeck::util
