#pragma once

// What every test of the real frp shares: the program carrying the real
// frpc, driven in a fresh sandbox, against a real frps on loopback with an
// echo service behind it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/e2e.h"
#include "support/frp.h"

namespace relaydeck::testing::e2e {

class RealFrp : public EndToEnd {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ready()) << "frps did not come up:\n" << server.log(); }

  RunResult run(const std::vector<std::string>& args, const RunOptions& options = {}) const {
    return sandbox.Run(RealProgramPath(), args, options);
  }

  Frps server;
  EchoServer echo;
};

}  // namespace relaydeck::testing::e2e
