// The frpc stand-in against the real frpc: one table of cases run through
// both, comparing exit statuses and the words relaydeck takes from frpc (its
// verification verdict and -v), so the stand-in the other tests use stays
// honest.
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "frpc/program.h"
#include "support/frp.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

struct ConformanceCase {
  const char* name;
  std::optional<std::string> content;  // written to the file; nothing: no file
  std::vector<std::string> args;       // FILE stands for the file's path
  // Both refuse, in words of their own (what relaydeck needs of them: exit
  // status 1 and one line); otherwise the words must be the same.
  bool ownWords = false;
};

// Test names show the case's name, not its bytes.
void PrintTo(const ConformanceCase& c, std::ostream* os) { *os << c.name; }

class Conformance : public ::testing::TestWithParam<ConformanceCase> {
 protected:
  RunResult runFrpc(const std::string& frpc) const {
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args) args.push_back(arg == "FILE" ? file() : arg);
    return sandbox.Run(frpc, args);
  }
  std::string file() const { return sandbox.work() + "/frpc.toml"; }

  Sandbox sandbox;
};

TEST_P(Conformance, StandinAnswersAsTheRealFrpc) {
  if (GetParam().content) WriteFile(file(), *GetParam().content);
  const RunResult real = runFrpc(RealFrpcPath()), standin = runFrpc(StandinFrpcPath());
  EXPECT_EQ(standin.exitCode, real.exitCode);
  if (GetParam().ownWords) {
    EXPECT_EQ(real.exitCode, 1);
    for (const RunResult* r : {&real, &standin}) {
      EXPECT_EQ(r->err, "");
      EXPECT_TRUE(r->out.size() > 1 && r->out.find('\n') == r->out.size() - 1) << r->out;
    }
  } else {
    EXPECT_EQ(standin.out, real.out);
    EXPECT_EQ(standin.err, real.err);
  }

  // What relaydeck makes of it: the verdict, or the version.
  const auto& args = GetParam().args;
  if (args[0] == "verify" && !args.back().empty()) {
    const auto fromReal = frpc::Verify(RealFrpcPath(), file());
    const auto fromStandin = frpc::Verify(StandinFrpcPath(), file());
    ASSERT_EQ(fromStandin.has_value(), fromReal.has_value());
    if (fromReal) {
      EXPECT_EQ(*fromStandin, *fromReal);
    } else {
      EXPECT_TRUE(fromReal.error().Is(frpc::ErrRefused()));
      EXPECT_TRUE(fromStandin.error().Is(frpc::ErrRefused()));
      if (!GetParam().ownWords) {
        EXPECT_EQ(fromStandin.error().message(), fromReal.error().message());
      }
    }
  }
  if (args[0] == "-v") {
    EXPECT_EQ(frpc::Version(StandinFrpcPath()), frpc::Version(RealFrpcPath()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conformance,
    ::testing::Values(
        ConformanceCase{"Valid",
                        "serverAddr = \"127.0.0.1\"\nserverPort = 7000\nauth.token = \"t\"\n\n[[proxies]]\n"
                        "name = \"ssh\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 22\nremotePort = 6000\n",
                        {"verify", "-c", "FILE"}},
        ConformanceCase{"UnknownKey", "serverAddr = \"127.0.0.1\"\nserverName = \"x\"\n", {"verify", "-c", "FILE"}},
        ConformanceCase{"UnknownTable", "serverAddr = \"127.0.0.1\"\n[tls]\nenable = true\n", {"verify", "-c", "FILE"}},
        ConformanceCase{"NotToml", "<html><body>404</body></html>\n", {"verify", "-c", "FILE"}, true},
        ConformanceCase{"MissingFile", std::nullopt, {"verify", "-c", "FILE"}},
        ConformanceCase{"EmptyFileName", std::nullopt, {"verify", "-c", ""}},
        ConformanceCase{"Version", std::nullopt, {"-v"}},
        ConformanceCase{"LongVersion", std::nullopt, {"--version"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace relaydeck::testing
