#include "util/cancel.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace relaydeck::util {
namespace {

// A Ctrl-C that a signal hold keeps pending belongs to the step that must run
// whole: only the token of an interrupt scope reports it, a default token
// never does.
TEST(CancelToken, ADefaultTokenIsNeverCancelledNotEvenByAHeldCtrlC) {
  SignalHold hold;
  ASSERT_EQ(raise(SIGINT), 0);  // held pending on this thread
  EXPECT_FALSE(CancelToken{}.Requested());
  {
    InterruptScope interruptible;
    EXPECT_TRUE(interruptible.Token().Requested());
    EXPECT_FALSE(CancelToken{}.Requested());
  }
  // Taken here, so the end of the hold does not deliver it.
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  int taken = 0;
  ASSERT_EQ(sigwait(&interrupt, &taken), 0);
  EXPECT_EQ(taken, SIGINT);
}

}  // namespace
}  // namespace relaydeck::util
