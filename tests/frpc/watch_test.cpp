// A start's verdict read from frpc's logs: the follower that reads what a
// start appended (through truncation and rotation), the judge of frpc's
// words, the bounds that end a wait, and the lines that report it.
#include "frpc/watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace relaydeck::frpc {
namespace {

using namespace std::chrono_literals;
using Outcome = StartVerdict::Outcome;
using testing::ReadFile;
using testing::Sandbox;
using testing::WriteFile;

void append(const std::string& path, const std::string& text) { WriteFile(path, ReadFile(path) + text); }

std::vector<std::string> readLines(LogFollower& follower) {
  auto lines = follower.ReadLines();
  EXPECT_TRUE(lines) << lines.error().message();
  return lines ? *lines : std::vector<std::string>{};
}

TEST(LogFollowerTest, ReadsWhatIsAppendedAfterItsOffsetLineByLine) {
  Sandbox sandbox;
  const std::string path = sandbox.work() + "/frpc.log";
  WriteFile(path, "before the start\n");
  LogFollower follower = LogFollower::FromEnd(path);
  EXPECT_TRUE(readLines(follower).empty());

  append(path, "one\r\ntw");
  EXPECT_EQ(readLines(follower), std::vector<std::string>{"one"});
  append(path, "o\nthree\n");
  EXPECT_EQ(readLines(follower), (std::vector<std::string>{"two", "three"}));
  append(path, "unfinished");
  EXPECT_TRUE(readLines(follower).empty());
  EXPECT_EQ(follower.TakePartial(), "unfinished");
}

TEST(LogFollowerTest, AShrunkOrReplacedLogIsReadFromItsBeginning) {
  Sandbox sandbox;
  const std::string path = sandbox.work() + "/frpc.log";
  WriteFile(path, std::string(4096, 'x') + "\n");
  LogFollower follower = LogFollower::FromEnd(path);

  // Truncated and written again, shorter than the offset.
  WriteFile(path, "after truncation\n");
  EXPECT_EQ(readLines(follower), std::vector<std::string>{"after truncation"});

  // Rotated: renamed away and made again, longer than the offset by now.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  EXPECT_TRUE(readLines(follower).empty());
  WriteFile(path, std::string(8192, 'y') + "\nnew file\n");
  const auto lines = readLines(follower);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "new file");
}

TEST(LogFollowerTest, AMissingLogHasNoLinesUntilItAppears) {
  Sandbox sandbox;
  const std::string path = sandbox.work() + "/later.log";
  LogFollower follower = LogFollower::FromEnd(path);
  EXPECT_TRUE(readLines(follower).empty());
  WriteFile(path, "first\n");
  EXPECT_EQ(readLines(follower), std::vector<std::string>{"first"});
}

TEST(LogFollowerTest, HugeOutputIsReadInBoundedPiecesAndEndlessLinesAreCut) {
  Sandbox sandbox;
  const std::string path = sandbox.work() + "/frpc.log";
  WriteFile(path, "");
  LogFollower follower = LogFollower::FromEnd(path);
  const std::string endless(LogFollower::kLineLimit * 3, 'z');
  WriteFile(path, endless + "\nnext\n");

  std::vector<std::string> lines;
  for (int reads = 0; reads < 10; ++reads) {
    for (std::string& line : readLines(follower)) lines.push_back(std::move(line));
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(LogFollower::kLineLimit, 'z') + "…");
  EXPECT_EQ(lines[1], "next");
}

// frpc's lines, as the real frpc 0.65.0 writes them.
constexpr const char* kLogin =
    "2026-12-16 18:16:51.175 [I] [client/service.go:317] [38d79f67ae5e6f6e] login to server success, get run id "
    "[38d79f67ae5e6f6e]\n";
constexpr const char* kAdded = "2026-12-16 18:16:51.175 [I] [proxy/proxy_manager.go:177] [38d79f67ae5e6f6e] proxy added: [echo web]\n";
constexpr const char* kEchoUp = "2026-12-16 18:16:51.181 [I] [client/control.go:172] [38d79f67ae5e6f6e] [echo] start proxy success\n";
constexpr const char* kWebUp = "2026-12-16 18:16:51.181 [I] [client/control.go:172] [38d79f67ae5e6f6e] [web] start proxy success\n";
constexpr const char* kWebTaken =
    "2026-12-16 18:16:51.181 [W] [client/control.go:170] [38d79f67ae5e6f6e] [web] start error: port unavailable\n";
constexpr const char* kRefusedError =
    "\x1b[1;31m2026-12-16 18:16:53.132 [E] [client/service.go:310] token in login doesn't match token from configuration\n"
    "\x1b[0m";
constexpr const char* kRefusedWarning =
    "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: token in login doesn't match token "
    "from configuration\n";
constexpr const char* kConnectionRefused =
    "2026-12-16 18:16:53.161 [W] [client/service.go:328] connect to server error: dial tcp 127.0.0.1:7000: connect: "
    "connection refused\n";
constexpr const char* kLastWords =
    "login to the server failed: token in login doesn't match token from configuration. With loginFailExit enabled, "
    "no additional retries will be attempted\n";

constexpr const char* kAddedOdd =
    "2026-12-16 18:16:51.175 [I] [proxy/proxy_manager.go:177] [38d79f67ae5e6f6e] proxy added: [my ssh web[1] 远程桌面]\n";
constexpr const char* kMySshUp =
    "2026-12-16 18:16:51.181 [I] [client/control.go:172] [38d79f67ae5e6f6e] [my ssh] start proxy success\n";
constexpr const char* kBracketsUp =
    "2026-12-16 18:16:51.181 [I] [client/control.go:172] [38d79f67ae5e6f6e] [web[1]] start proxy success\n";
constexpr const char* kDesktopUp =
    "2026-12-16 18:16:51.182 [I] [client/control.go:172] [38d79f67ae5e6f6e] [远程桌面] start proxy success\n";

// A line as the watch keeps it: colours and the line break gone.
std::string bare(const std::string& text) {
  std::string line = DropColours(text);
  while (line.ends_with('\n')) line.pop_back();
  return line;
}

StartExpectation expecting(std::vector<std::string> proxies, bool loginFailExit = true, bool loginLogged = true) {
  StartExpectation expectation;
  expectation.server = "127.0.0.1:7000";
  expectation.proxies = std::move(proxies);
  expectation.loginFailExit = loginFailExit;
  expectation.loginLogged = loginLogged;
  expectation.logLevel = loginLogged ? "info" : "warn";
  return expectation;
}

// The expectation of a configuration that could not be read.
StartExpectation unread() {
  StartExpectation expectation;
  expectation.server = "127.0.0.1:7000";
  return expectation;
}

struct WatchCase {
  const char* name;
  std::string console;   // what frpc printed to frpc.log during the start
  std::string logTo;     // what it logged to its log.to file
  StartExpectation expectation;
  bool running;          // whether frpc runs throughout
  Outcome outcome;
  std::vector<std::string> started;
  std::string reason;
  std::string lastLine;
  std::optional<std::vector<std::string>> pending = std::nullopt;  // checked when given
};

class WatchStartTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchStartTest, ReachesFrpcsVerdict) {
  const WatchCase& c = GetParam();
  Sandbox sandbox;
  const std::string console = sandbox.work() + "/frpc.log", file = sandbox.work() + "/to.log";
  WriteFile(console, "an earlier start's lines\n" + std::string(kLogin));
  WriteFile(file, "");
  std::vector<LogFollower> logs{LogFollower::FromEnd(console), LogFollower::FromEnd(file)};
  append(console, c.console);
  append(file, c.logTo);

  WatchOptions options;
  options.bound = 200ms;
  options.quiet = 50ms;
  options.settle = 0ms;  // frpc stays as it is: the settle time adds nothing here
  options.running = [&] { return c.running; };
  const StartVerdict verdict = WatchStart(std::move(logs), c.expectation, options);
  EXPECT_EQ(verdict.outcome, c.outcome);
  EXPECT_EQ(verdict.running, c.running);
  EXPECT_EQ(verdict.started, c.started);
  EXPECT_EQ(verdict.reason, c.reason);
  EXPECT_EQ(verdict.lastLine + "\n", c.lastLine + "\n");
  if (c.pending) {
    EXPECT_EQ(verdict.pending, *c.pending);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WatchStartTest,
    ::testing::Values(
        WatchCase{"Up", std::string(kLogin) + kAdded + kEchoUp + kWebUp, "", expecting({"echo", "web"}), true,
                  Outcome::kUp, {"echo", "web"}, "", bare(kWebUp)},
        WatchCase{"UpWithoutProxies", kLogin, "", expecting({}), true, Outcome::kUp, {}, "",
                  bare(kLogin)},
        // Names as frpc takes them, blanks, brackets and all: frpc's list is
        // never split at blanks; the configuration names them.
        WatchCase{"NamesWithBlanksAndBrackets", std::string(kLogin) + kAddedOdd + kMySshUp + kBracketsUp + kDesktopUp, "",
                  expecting({"my ssh", "web[1]", "远程桌面"}), true, Outcome::kUp, {"my ssh", "web[1]", "远程桌面"}, "",
                  bare(kDesktopUp)},
        // A configuration relaydeck cannot read: each proxy's own line names it,
        // and the start is complete once they make up frpc's list.
        WatchCase{"NamesFromEachProxysLine", std::string(kLogin) + kAddedOdd + kMySshUp + kBracketsUp + kDesktopUp, "",
                  unread(), true, Outcome::kUp, {"my ssh", "web[1]", "远程桌面"}, "", bare(kDesktopUp)},
        WatchCase{"UnreadAndAProxyUnanswered", std::string(kLogin) + kAddedOdd + kMySshUp + kDesktopUp, "", unread(), true,
                  Outcome::kProxiesFailed, {"my ssh", "远程桌面"}, "", bare(kDesktopUp), std::vector<std::string>{"web[1]"}},
        WatchCase{"ProxyPortTaken", "", std::string(kLogin) + kAdded + kEchoUp + kWebTaken, expecting({"echo", "web"}),
                  true, Outcome::kProxiesFailed, {"echo"}, "",
                  bare(kWebTaken)},
        WatchCase{"RefusedAndRetrying", std::string(kRefusedError) + kRefusedWarning, "", expecting({"echo"}, false),
                  true, Outcome::kLoginRefused, {}, "token in login doesn't match token from configuration",
                  bare(kRefusedWarning)},
        WatchCase{"UnreachableAndRetrying", kConnectionRefused, "", expecting({"echo"}, false), true,
                  Outcome::kUnreachable, {}, "dial tcp 127.0.0.1:7000: connect: connection refused",
                  bare(kConnectionRefused)},
        // With log.to, frpc's last words go to its console and the refusal to the file.
        WatchCase{"RefusedAndEnded", kLastWords, std::string(kRefusedError) + kRefusedWarning, expecting({"echo"}),
                  false, Outcome::kExited, {}, bare(kLastWords),
                  bare(kLastWords)},
        WatchCase{"EndedSilently", "", "", expecting({"echo"}), false, Outcome::kExited, {}, "", ""},
        WatchCase{"NoAnswer", "", "", expecting({"echo"}), true, Outcome::kTimedOut, {}, "", ""},
        // Refused with loginFailExit, but frpc does not end: the bound ends the wait.
        WatchCase{"RefusedButNotEnding", kRefusedError, "", expecting({"echo"}), true, Outcome::kTimedOut, {},
                  "token in login doesn't match token from configuration",
                  bare(kRefusedError)},
        WatchCase{"LoggedInButAProxyUnanswered", std::string(kLogin) + kAdded + kEchoUp, "", expecting({"echo", "web"}),
                  true, Outcome::kProxiesFailed, {"echo"}, "",
                  bare(kEchoUp)},
        WatchCase{"LevelHidesLogin", "", "", expecting({"echo"}, true, false), true, Outcome::kUnconfirmed, {}, "", ""}),
    [](const ::testing::TestParamInfo<WatchCase>& info) { return std::string(info.param.name); });

TEST(WatchStartTest, ReturnsAsSoonAsFrpcHasSpokenAndTheBoundEndsAWait) {
  Sandbox sandbox;
  const std::string console = sandbox.work() + "/frpc.log";
  WriteFile(console, std::string(kLogin) + kAdded + kEchoUp + kWebUp);
  WatchOptions options;
  options.bound = 1h;
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(WatchStart({LogFollower(console, 0)}, expecting({"echo", "web"}), options).outcome, Outcome::kUp);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30min) << "the verdict is in without waiting for the bound";

  options.bound = 300ms;
  before = std::chrono::steady_clock::now();
  const StartVerdict verdict = WatchStart({LogFollower::FromEnd(console)}, expecting({"echo"}), options);
  EXPECT_EQ(verdict.outcome, Outcome::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
}

TEST(WatchStartTest, GivingUpEndsTheWait) {
  Sandbox sandbox;
  const std::string console = sandbox.work() + "/frpc.log";
  WriteFile(console, "");
  WatchOptions options;
  options.bound = 1h;
  int looks = 0;
  options.giveUp = [&] { return ++looks == 3; };
  const StartVerdict verdict = WatchStart({LogFollower::FromEnd(console)}, expecting({"echo"}), options);
  EXPECT_EQ(verdict.outcome, Outcome::kInterrupted);
  EXPECT_TRUE(verdict.running);
  EXPECT_EQ(DescribeVerdict(verdict, expecting({"echo"})),
            std::vector<std::string>{"没有等到 frpc 登录服务器 127.0.0.1:7000 的结果（等待被中断）；frpc 仍在运行"});
}

TEST(WatchStartTest, ReadsWhatFrpcWritesWhileItWaits) {
  Sandbox sandbox;
  const std::string console = sandbox.work() + "/frpc.log";
  WriteFile(console, "");
  int looks = 0;
  WatchOptions options;
  options.settle = 0ms;
  // The login comes in pieces, a line cut in two among them, between the watch's looks.
  options.running = [&] {
    ++looks;
    if (looks == 3) append(console, std::string(kLogin).substr(0, 30));
    if (looks == 6) append(console, std::string(kLogin).substr(30) + kAdded);
    if (looks == 9) append(console, std::string(kEchoUp) + kWebTaken);
    return true;
  };
  const StartVerdict verdict = WatchStart({LogFollower::FromEnd(console)}, expecting({"echo", "web"}), options);
  EXPECT_EQ(looks, 9);
  EXPECT_EQ(verdict.outcome, Outcome::kProxiesFailed);
  EXPECT_EQ(verdict.started, std::vector<std::string>{"echo"});
  ASSERT_EQ(verdict.failed.size(), 1u);
  EXPECT_EQ(verdict.failed[0], (std::pair<std::string, std::string>{"web", "port unavailable"}));
}

// Logged in with every proxy started, frpc must still stay up for the settle
// time: one that ends meanwhile is the verdict, an exit after its login.
TEST(WatchStartTest, AnEndWithinTheSettleTimeIsTheVerdict) {
  Sandbox sandbox;
  const std::string console = sandbox.work() + "/frpc.log";
  WriteFile(console, std::string(kLogin) + kAdded + kEchoUp + kWebUp);
  WatchOptions options;
  options.bound = 1h;
  options.settle = 1h;
  int looks = 0;
  options.running = [&] { return ++looks < 5; };
  const StartVerdict verdict = WatchStart({LogFollower(console, 0)}, expecting({"echo", "web"}), options);
  EXPECT_EQ(verdict.outcome, Outcome::kExited);
  EXPECT_FALSE(verdict.running);
  EXPECT_TRUE(verdict.loggedIn);
  EXPECT_EQ(verdict.started, (std::vector<std::string>{"echo", "web"}));
  EXPECT_EQ(looks, 5);
}

struct DescribeCase {
  const char* name;
  StartVerdict verdict;
  std::vector<std::string> lines;
};

StartVerdict verdictOf(Outcome outcome, std::vector<std::string> started = {},
                       std::vector<std::pair<std::string, std::string>> failed = {}, std::string reason = "",
                       bool running = true) {
  StartVerdict verdict;
  verdict.outcome = outcome;
  verdict.started = std::move(started);
  verdict.failed = std::move(failed);
  verdict.reason = std::move(reason);
  verdict.running = running;
  verdict.bound = kDialTimeout + kVerdictMargin;
  verdict.waited = 2000ms;
  return verdict;
}

class DescribeVerdictTest : public ::testing::TestWithParam<DescribeCase> {};

TEST_P(DescribeVerdictTest, SaysWhatFrpcSaid) {
  StartExpectation expectation = expecting({"echo", "web"});
  expectation.logLevel = "warn";
  EXPECT_EQ(DescribeVerdict(GetParam().verdict, expectation), GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescribeVerdictTest,
    ::testing::Values(
        DescribeCase{"Up", verdictOf(Outcome::kUp, {"echo", "web"}), {"已登录服务器 127.0.0.1:7000，代理已启动：echo、web"}},
        DescribeCase{"UpWithoutProxies", verdictOf(Outcome::kUp), {"已登录服务器 127.0.0.1:7000（配置中没有代理）"}},
        DescribeCase{"ProxyFailed",
                     [] {
                       StartVerdict v = verdictOf(Outcome::kProxiesFailed, {"echo"}, {{"web", "port unavailable"}});
                       v.pending = {"ssh"};
                       return v;
                     }(),
                     {"已登录服务器 127.0.0.1:7000，代理已启动：echo",
                      "代理启动失败：web（port unavailable）、ssh（12 秒内没有结果）；frpc 仍在运行，会定时重试启动这些代理"}},
        DescribeCase{"Refused", verdictOf(Outcome::kLoginRefused, {}, {}, "token in login doesn't match\x1b[2J"),
                     {"服务器 127.0.0.1:7000 拒绝登录：token in login doesn't match\\x1b[2J",
                      "frpc 仍在运行，会继续重试登录（loginFailExit = false）；隧道尚未建立"}},
        DescribeCase{"Unreachable", verdictOf(Outcome::kUnreachable, {}, {}, "dial tcp 127.0.0.1:7000: connect: connection refused"),
                     {"无法连接服务器 127.0.0.1:7000：dial tcp 127.0.0.1:7000: connect: connection refused",
                      "frpc 仍在运行，会继续重试登录（loginFailExit = false）；隧道尚未建立"}},
        DescribeCase{"TimedOut", verdictOf(Outcome::kTimedOut),
                     {"等待 12 秒（frpc 的连接超时 10 秒加余量）仍未登录服务器 127.0.0.1:7000", "frpc 仍在运行，隧道尚未建立"}},
        DescribeCase{"Unconfirmed", verdictOf(Outcome::kUnconfirmed),
                     {"日志级别为 warn，frpc 不记录登录结果：已运行 2 秒未报错，但无法确认已登录服务器 127.0.0.1:7000"}}),
    [](const ::testing::TestParamInfo<DescribeCase>& info) { return std::string(info.param.name); });

// What frpc could not reach, by its words: the server, a server that never
// answered (real frpc 0.65.0 against a loopback listener that takes the
// connection and never reads: "connection write timeout" with tcpMux,
// "i/o deadline reached" without TLS), or the proxy it goes through.
TEST(DescribeVerdictTest, TellsASilentServerAndAProxyFromAServerNotReached) {
  StartExpectation expectation = expecting({"echo"}, false);
  expectation.proxyURL = "http://user:secret@127.0.0.1:3128";
  const std::string retrying = "frpc 仍在运行，会继续重试登录（loginFailExit = false）；隧道尚未建立";
  struct Case {
    const char* reason;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"connection write timeout", "服务器 127.0.0.1:7000 接受了连接，但没有应答登录：connection write timeout"},
           {"i/o deadline reached", "服务器 127.0.0.1:7000 接受了连接，但没有应答登录：i/o deadline reached"},
           {"EOF", "服务器 127.0.0.1:7000 接受了连接，但没有应答登录：EOF"},
           {"dial tcp 127.0.0.1:7000: connect: connection refused",
            "无法连接服务器 127.0.0.1:7000：dial tcp 127.0.0.1:7000: connect: connection refused"},
           {"dial tcp 127.0.0.1:3128: connect: connection refused",
            "无法经代理 http://user:***@127.0.0.1:3128（transport.proxyURL）连接服务器，代理没有接通：dial tcp "
            "127.0.0.1:3128: connect: connection refused"},
       }) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(DescribeVerdict(verdictOf(Outcome::kUnreachable, {}, {}, c.reason), expectation),
              (std::vector<std::string>{c.line, retrying}));
  }
  Settings ini;
  ini.legacyIni = true;
  ini.proxyURL = "http://127.0.0.1:3128";
  EXPECT_EQ(DescribeVerdict(verdictOf(Outcome::kUnreachable, {}, {}, "dial tcp 127.0.0.1:3128: connect: connection refused"),
                            ExpectationOf(ini))
                .front(),
            "无法经代理 http://127.0.0.1:3128（http_proxy）连接服务器，代理没有接通：dial tcp 127.0.0.1:3128: connect: "
            "connection refused");
}

TEST(ExpectationOfTest, TakesTheServerProxiesAndLevelFromTheSettings) {
  Settings settings;
  settings.serverAddr = "::1";
  settings.serverPort = 7001;
  settings.loginFailExit = false;
  settings.logLevel = "Warn";
  settings.proxies = {ProxySettings{.name = "echo"}};
  const StartExpectation expectation = ExpectationOf(settings);
  EXPECT_EQ(expectation.server, "[::1]:7001");
  EXPECT_EQ(expectation.proxies, std::vector<std::string>{"echo"});
  EXPECT_FALSE(expectation.loginFailExit);
  EXPECT_FALSE(expectation.loginLogged);

  const StartExpectation unread = ExpectationOf(std::nullopt);
  EXPECT_EQ(unread.server, "");
  EXPECT_FALSE(unread.proxies.has_value());
  EXPECT_TRUE(unread.loginLogged);
}

}  // namespace
}  // namespace relaydeck::frpc
