// Remote configurations from servers that fail in every way a network can:
// each gives its failure line, and the deployed configuration and its backup
// stay as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config/manager.h"
#include "support/fault_server.h"
#include "support/faults.h"
#include "support/http_server.h"
#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kCurrent = "serverAddr = \"current.example.com\"\n";
constexpr const char* kOlder = "serverAddr = \"older.example.com\"\n";
// What a deployment adds when no server was reached directly.
constexpr const char* kSystemProxyHint =
    "提示：本次下载不使用 macOS 的系统代理设置；如需经代理下载，请设置环境变量 https_proxy 或 http_proxy 后重试。\n";

// text as a regular expression that matches only itself.
std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Every request is answered with a redirect to the same page.
void redirectForever(FaultConnection& c) {
  while (!c.ReadRequest().empty()) {
    if (!c.Send("HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")) return;
  }
}

// Headers promise 100000 bytes; 1000 arrive, then a reset.
void resetMidBody(FaultConnection& c) {
  if (c.ReadRequest().empty()) return;
  c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
  std::this_thread::sleep_for(50ms);
  c.Reset();
}

// Headers promise 1000 bytes; 500 arrive, then an orderly close.
void closeMidBody(FaultConnection& c) {
  if (c.ReadRequest().empty()) return;
  c.Send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x'));
}

// A body declared as gzip that is not.
void invalidGzip(FaultConnection& c) {
  if (c.ReadRequest().empty()) return;
  c.Send("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 32\r\n\r\n" + std::string(32, 'z'));
  c.Hold();
}

// The request is read and the connection closed without a word.
void emptyReply(FaultConnection& c) { (void)c.ReadRequest(); }

// Accepted, read, and never answered.
void neverAnswer(FaultConnection& c) {
  (void)c.ReadRequest();
  c.Hold();
}

// Headers at once, then a few bytes every 50 ms, for ever.
void neverEndingBody(FaultConnection& c) {
  if (c.ReadRequest().empty()) return;
  if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  while (c.Send("10\r\n# still coming.\n\r\n")) std::this_thread::sleep_for(50ms);
}

// A body as fast as the connection takes it, for ever.
void floodBody(FaultConnection& c) {
  if (c.ReadRequest().empty()) return;
  if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
  const std::string block(256 * 1024, '#');
  while (c.Send(block)) {
  }
}

class DownloadFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(sandbox_.Frpc("frpc.toml"), kCurrent, 0600);
    WriteFile(sandbox_.Frpc("frpc.toml.bak"), kOlder, 0600);
    before_ = Snapshot(sandbox_.Frpc());
  }

  // Deploys url with the built program, its memory capped so that a runaway
  // shows as a crash rather than a machine out of memory. (AddressSanitizer
  // reserves far more address space than any cap, and bounds what it gives.)
  RunResult deploy(const std::string& url, std::chrono::milliseconds* took = nullptr, int exitCode = 0) {
    const auto start = Clock::now();
    const std::vector<std::string> args = {"-deploy-config", "-config-source", url};
#ifdef __SANITIZE_ADDRESS__
    RunResult r = sandbox_.Relaydeck(args);
#else
    std::vector<std::string> capped = {"--as=1073741824", "--", ProgramPath()};
    capped.insert(capped.end(), args.begin(), args.end());
    RunResult r = sandbox_.Run("/usr/bin/prlimit", capped);
#endif
    if (took != nullptr) *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(r.exitCode, exitCode) << "signal " << r.signal << ": " << r.err;
    return r;
  }

  // The error line of a deployment that must fail.
  std::string failingDeploy(const std::string& url, std::chrono::milliseconds* took = nullptr) {
    RunResult r = deploy(url, took, 1);
    EXPECT_EQ(r.out, "");
    return r.err;
  }

  void expectNothingChanged() { EXPECT_EQ(Snapshot(sandbox_.Frpc()), before_) << "the configuration was touched"; }

  Sandbox sandbox_;
  TreeSnapshot before_;
};

TEST_F(DownloadFaults, EachFailureIsReportedAndTheConfigurationKept) {
  FaultServer redirect(redirectForever), reset(resetMidBody), closed(closeMidBody), gzip(invalidGzip),
      empty(emptyReply), flood(floodBody);
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/x";
  const std::string download = "部署配置失败：下载远程配置失败: GET ", read = "部署配置失败：读取远程配置失败: GET ";
  const std::string noProxyHint = literal(kSystemProxyHint);
  struct Case {
    std::string name, url, err;  // err: a regular expression for the whole error output
  };
  const std::vector<Case> cases = {
      {"connection refused", refused,
       literal(download + refused + ": Failed to connect to 127.0.0.1 port ") + "[0-9]+ after [0-9]+ ms: " +
           literal("Couldn't connect to server\n") + noProxyHint},
      {"redirect loop", redirect.URL("/loop"), literal(download + redirect.URL("/loop") + ": Maximum (9) redirects followed\n")},
      {"closed without an answer", empty.URL("/x"), literal(download + empty.URL("/x") + ": Empty reply from server\n")},
      {"reset mid-body", reset.URL("/x"), literal(read + reset.URL("/x") + ": Recv failure: Connection reset by peer\n")},
      {"closed mid-body", closed.URL("/x"),
       literal(read + closed.URL("/x") + ": transfer closed with 500 bytes remaining to read\n")},
      {"invalid gzip", gzip.URL("/x"),
       literal(read + gzip.URL("/x") + ": Error while processing content unencoding: incorrect header check\n")},
      {"a body without end, as fast as it goes", flood.URL("/x"),
       literal(read + flood.URL("/x") + ": body larger than 64 MiB\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string err = failingDeploy(c.url);
    EXPECT_TRUE(std::regex_match(err, std::regex(c.err))) << err;
    expectNothingChanged();
  }
  RecordFigure("download-faults tried=" + std::to_string(cases.size()) + " reported=" + std::to_string(cases.size()) +
               " configurations-lost=0 (through the program)");
}

TEST_F(DownloadFaults, ATenMegabyteBodyDeploys) {
  TestHttpServer server;
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  std::chrono::milliseconds took{};
  RunResult r = deploy(server.URL("/big?size=" + std::to_string(kSize)), &took);
  EXPECT_EQ(r.out, "配置已写入：" + sandbox_.Frpc("frpc.toml") + "\n");
  EXPECT_EQ(r.err, "");
  const std::string config = ReadFile(sandbox_.Frpc("frpc.toml"));
  EXPECT_EQ(config.size(), kSize);
  EXPECT_TRUE(config.starts_with("# filler line of a large configuration\n"));
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml.bak"), kCurrent));
  RecordFigure("download-10MB deployed-bytes=" + std::to_string(config.size()) + " took-ms=" + std::to_string(took.count()));
}

// A connection that is never completed ends at the 10 s connect limit, long
// before the 30 s overall limit.
TEST_F(DownloadFaults, AnUnansweredConnectionEndsAtTheConnectLimit) {
  UnansweredPort port;
  std::chrono::milliseconds took{};
  const std::string err = failingDeploy(port.URL("/x"), &took);
  EXPECT_TRUE(std::regex_match(err, std::regex(literal("部署配置失败：下载远程配置失败: GET " + port.URL("/x") + ": ") +
                                               "(Failed to connect to .* after [0-9]+ ms: Timeout was reached|"
                                               "Connection timed out after [0-9]+ milliseconds)\n" +
                                               literal(kSystemProxyHint))))
      << err;
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 25s) << "the connect limit, not the 30 s overall one, ended it";
  expectNothingChanged();
}

// A server that accepts and then says nothing, or never finishes its body: the
// connection succeeded, so only the overall limit can end them (1.5 s here).
TEST_F(DownloadFaults, SilenceAndEndlessBodiesEndAtTheOverallLimit) {
  FaultServer silent(neverAnswer), endless(neverEndingBody);
  config::Manager manager(util::EnvironmentFor(sandbox_.work()), 1500ms);
  struct Case {
    std::string name, url, err;
  };
  const std::vector<Case> cases = {
      {"accepted, never answered", silent.URL("/x"),
       literal("下载远程配置失败: GET " + silent.URL("/x") + ": Operation timed out after ") +
           "[0-9]+ milliseconds with 0 bytes received"},
      {"a body that never ends", endless.URL("/x"),
       literal("读取远程配置失败: GET " + endless.URL("/x") + ": Operation timed out after ") +
           "[0-9]+ milliseconds with [0-9]+ bytes received"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto deployed = manager.Deploy(util::CancelToken{}, c.url);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(deployed);
    EXPECT_TRUE(std::regex_match(deployed.error().message(), std::regex(c.err))) << deployed.error().message();
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 10s) << "the limit ends the wait";
    expectNothingChanged();
  }
}

}  // namespace
}  // namespace relaydeck::testing
