// Whether frpc is connected to frps now, from its lines since its start: the
// lines are the real frpc 0.65.0's, with frps stopped and started again under
// it; and the log read back to that start, never past the read bound.
#include "frpc/connection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "frpc/log.h"
#include "support/sandbox.h"

namespace relaydeck::frpc {
namespace {

using State = Connection::State;
using testing::Sandbox;
using testing::WriteFile;

const std::string kStart = "2026-12-18 03:15:45.307 [I] [sub/root.go:149] start frpc service for config file [frpc.toml]";
const std::string kTry = "2026-12-18 03:15:45.307 [I] [client/service.go:325] try to connect to server...";
const std::string kLogin =
    "2026-12-18 03:15:45.321 [I] [client/service.go:317] [5115f8643486ef09] login to server success, get run id "
    "[5115f8643486ef09]";
const std::string kAdded = "2026-12-18 03:15:45.321 [I] [proxy/proxy_manager.go:177] [5115f8643486ef09] proxy added: [echo]";
const std::string kStarted =
    "2026-12-18 03:15:45.322 [I] [client/control.go:172] [5115f8643486ef09] [echo] start proxy success";
const std::string kTryAgain = "2026-12-18 03:15:46.157 [I] [client/service.go:325] [5115f8643486ef09] try to connect to server...";
const std::string kRefused =
    "2026-12-18 03:15:46.157 [W] [client/service.go:328] [5115f8643486ef09] connect to server error: dial tcp "
    "127.0.0.1:56229: connect: connection refused";
const std::string kTryLater = "2026-12-18 03:15:52.483 [I] [client/service.go:325] [5115f8643486ef09] try to connect to server...";
const std::string kLoginAgain =
    "2026-12-18 03:15:52.498 [I] [client/service.go:317] [5115f8643486ef09] login to server success, get run id "
    "[5115f8643486ef09]";
// frpc's first attempt, before any login, with frps down: no run id yet.
const std::string kFirstRefused =
    "2026-12-18 03:15:45.308 [W] [client/service.go:328] connect to server error: dial tcp 127.0.0.1:56229: connect: "
    "connection refused";

struct JudgeCase {
  const char* name;
  std::vector<std::string> lines;
  bool started = true;
  State state;
  const char* since = "";
  const char* lastError = "";
};

void PrintTo(const JudgeCase& c, std::ostream* os) { *os << c.name; }

class JudgeConnectionTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(JudgeConnectionTest, TheStateFrpcsWordsShow) {
  const JudgeCase& c = GetParam();
  StartExpectation expectation;
  expectation.server = "127.0.0.1:56229";
  const Connection connection = JudgeConnection(c.lines, c.started, expectation);
  EXPECT_EQ(connection.state, c.state);
  EXPECT_EQ(connection.since, c.since);
  EXPECT_EQ(connection.lastError, c.lastError);
  EXPECT_EQ(connection.server, "127.0.0.1:56229");
}

const char* const kRefusedWords = "dial tcp 127.0.0.1:56229: connect: connection refused";

INSTANTIATE_TEST_SUITE_P(
    Cases, JudgeConnectionTest,
    ::testing::Values(
        JudgeCase{"Up", {kStart, kTry, kLogin, kAdded, kStarted}, true, State::kConnected, "2026-12-18 03:15:45.321"},
        // frpc says nothing when it notices the loss but that it tries again.
        JudgeCase{"LostBeforeItsFirstError", {kStart, kTry, kLogin, kAdded, kStarted, kTryAgain}, true, State::kLost,
                  "2026-12-18 03:15:46.157"},
        JudgeCase{"LostAndRetrying", {kStart, kTry, kLogin, kAdded, kStarted, kTryAgain, kRefused, kTryLater, kRefused},
                  true, State::kLost, "2026-12-18 03:15:46.157", kRefusedWords},
        JudgeCase{"UpAgain",
                  {kStart, kTry, kLogin, kAdded, kStarted, kTryAgain, kRefused, kTryLater, kLoginAgain, kAdded, kStarted},
                  true, State::kConnected, "2026-12-18 03:15:52.498"},
        JudgeCase{"NeverLoggedIn", {kStart, kTry, kFirstRefused}, true, State::kNeverLoggedIn, "2026-12-18 03:15:45.307",
                  kRefusedWords},
        JudgeCase{"JustStarted", {kStart, kTry}, true, State::kNeverLoggedIn, "2026-12-18 03:15:45.307"},
        // The start is further back than the bound: a login in the lines still tells.
        JudgeCase{"StartBeyondTheBound", {kRefused, kTryLater, kLoginAgain}, false, State::kConnected,
                  "2026-12-18 03:15:52.498"},
        JudgeCase{"NothingSinceAStartBeyondTheBound", {kAdded}, false, State::kUnknown},
        // Without the start line a failure is not "never logged in": the login may lie further back.
        JudgeCase{"FailuresSinceAStartBeyondTheBound", {kFirstRefused}, false, State::kUnknown, "", kRefusedWords}),
    [](const auto& info) { return std::string(info.param.name); });

// At log level warn or error frpc logs no login: the state is not guessed from its errors.
TEST(JudgeConnection, ALogLevelWithoutLoginsCannotTell) {
  StartExpectation expectation;
  expectation.server = "127.0.0.1:7000";
  expectation.loginLogged = false;
  expectation.logLevel = "warn";
  const Connection connection = JudgeConnection({kStart, kRefused}, true, expectation);
  EXPECT_EQ(connection.state, State::kUnknown);
  EXPECT_TRUE(connection.levelHides);
  EXPECT_EQ(DescribeConnection(connection, "2026-12-18"), "连接：无法判断（frpc 的日志级别为 warn，不记录登录）");
}

TEST(DescribeConnection, OneLinePerState) {
  Connection c;
  c.server = "127.0.0.1:7000";
  c.state = State::kConnected;
  c.since = "2026-12-18 03:15:45.321";
  EXPECT_EQ(DescribeConnection(c, "2026-12-18"), "连接：已连接到 frps 127.0.0.1:7000（自 03:15:45 起）");
  // Another day's stamp keeps its date.
  EXPECT_EQ(DescribeConnection(c, "2026-12-19"), "连接：已连接到 frps 127.0.0.1:7000（自 2026-12-18 03:15:45 起）");

  c.state = State::kLost;
  c.lastError = "dial tcp 127.0.0.1:7000: connect: connection refused\x1b[2J";
  EXPECT_EQ(DescribeConnection(c, "2026-12-18"),
            "连接：与 frps 127.0.0.1:7000 的连接自 03:15:45 起中断，frpc 正在重试；最近的错误：dial tcp 127.0.0.1:7000: "
            "connect: connection refused\\x1b[2J");

  c.state = State::kStuck;
  c.lastError.clear();
  EXPECT_EQ(DescribeConnection(c, "2026-12-18"),
            "连接：frpc 与 frps 127.0.0.1:7000 之间已没有连接，也没有在重连；执行 relaydeck -restart 重新连接");
  c.proxies = 101;
  EXPECT_EQ(DescribeConnection(c, "2026-12-18"),
            "连接：frpc 与 frps 127.0.0.1:7000 之间已没有连接，也没有在重连（配置有 101 个代理：代理超过 100 个时，frpc 0.65.0 "
            "断线后不再重连）；执行 relaydeck -restart 重新连接");
  c.lastError = "dial tcp 127.0.0.1:7000: connect: connection refused\x1b[2J";

  c.state = State::kNeverLoggedIn;
  c.server = "";
  EXPECT_EQ(DescribeConnection(c, "2026-12-18"),
            "连接：frpc 自 03:15:45 启动以来没有登录过 frps；最近的错误：dial tcp 127.0.0.1:7000: connect: connection "
            "refused\\x1b[2J");
  c.lastError.clear();
  c.since.clear();
  EXPECT_EQ(DescribeConnection(c, "2026-12-18"), "连接：frpc 自启动以来没有登录过 frps");

  c.state = State::kUnknown;
  c.unknownWhy = "日志中找不到 frpc 这次启动后的记录";
  EXPECT_EQ(DescribeConnection(c, "2026-12-18"), "连接：无法判断（日志中找不到 frpc 这次启动后的记录）");
}

// A second frpc started by hand with the same log.to: its start, its refused
// login (no run id yet) and, once logged in, its lines of another run id are
// none of ours.
TEST(JudgeConnection, AnotherFrpcsLinesInASharedLog) {
  const std::string otherStart = "2026-12-18 03:16:00.000 [I] [sub/root.go:149] start frpc service for config file [b.toml]";
  const std::string otherRefused =
      "2026-12-18 03:16:00.010 [W] [client/service.go:328] connect to server error: token in login doesn't match token "
      "from configuration";
  const std::string otherLost = "2026-12-18 03:16:01.000 [I] [client/service.go:325] [aaaaaaaaaaaaaaaa] try to connect to server...";
  StartExpectation expectation;
  const Connection shared = JudgeConnection({kStart, kTry, kLogin, kAdded, otherStart, otherRefused, otherLost, kStarted}, true, expectation);
  EXPECT_EQ(shared.state, State::kConnected);
  EXPECT_EQ(shared.lastError, "");
  // Ours, known by the run id its start recorded, losing its connection after the other's start.
  ConnectionJudge judge(expectation, true, "5115f8643486ef09");
  for (const std::string& line : {kStart, kTry, kLogin, otherStart, otherRefused, kTryAgain, kRefused}) judge.Feed(line);
  EXPECT_EQ(judge.Verdict().state, State::kLost);
  EXPECT_EQ(judge.Verdict().lastError, kRefusedWords);
}

net::TcpSocket tcp(std::string remote, int remotePort, bool established = true) {
  return net::TcpSocket{"127.0.0.1", 50000, std::move(remote), remotePort, established};
}

TEST(JudgeLink, AConnectionToTheServerAsConfigured) {
  Settings numeric;
  numeric.serverAddr = "127.0.0.1";
  numeric.serverPort = 7000;
  numeric.proxies = {ProxySettings{"ssh", "tcp", "127.0.0.1", 22, 6000}};
  using Kind = ServerLink::Kind;
  EXPECT_EQ(JudgeLink({tcp("127.0.0.1", 7000)}, numeric).kind, Kind::kHeld);
  EXPECT_EQ(JudgeLink({tcp("::ffff:127.0.0.1", 7000)}, numeric).kind, Kind::kHeld);
  EXPECT_EQ(JudgeLink({tcp("127.0.0.1", 7000, false), tcp("127.0.0.1", 22)}, numeric).kind, Kind::kNone);
  EXPECT_EQ(JudgeLink({tcp("127.0.0.2", 7000)}, numeric).kind, Kind::kNone);
  EXPECT_EQ(JudgeLink({}, numeric).kind, Kind::kNone);
  // A name, resolved by frpc when it connected: its port tells, the proxies' local services aside.
  Settings named = numeric;
  named.serverAddr = "frps.example.net";
  named.proxies = {ProxySettings{"web", "tcp", "127.0.0.1", 7000, 6000}};
  EXPECT_EQ(JudgeLink({tcp("203.0.113.9", 7000)}, named).kind, Kind::kHeld);
  EXPECT_EQ(JudgeLink({tcp("127.0.0.1", 7000)}, named).kind, Kind::kNone);
}

TEST(JoinLink, TheLogsWordAgainstTheSockets) {
  Connection connected;
  connected.state = State::kConnected;
  using Kind = ServerLink::Kind;
  EXPECT_EQ(JoinLink(connected, {Kind::kHeld, {}}).state, State::kConnected);
  EXPECT_TRUE(JoinLink(connected, {Kind::kHeld, {}}).socketsRead);
  EXPECT_EQ(JoinLink(connected, {Kind::kNone, {}}).state, State::kStuck);
  const Connection logAlone = JoinLink(connected, {Kind::kUnread, "frpc 经 kcp（UDP）连接 frps"});
  EXPECT_EQ(logAlone.state, State::kConnected);
  EXPECT_FALSE(logAlone.socketsRead);
  EXPECT_EQ(logAlone.logAloneWhy, "frpc 经 kcp（UDP）连接 frps");
  const Connection gone = JoinLink(connected, {Kind::kGone, "frpc 在读取它的连接时结束了"});
  EXPECT_EQ(gone.state, State::kUnknown);
  EXPECT_EQ(gone.unknownWhy, "frpc 在读取它的连接时结束了");
  // Retrying without a connection is what a lost connection looks like.
  Connection lost;
  lost.state = State::kLost;
  EXPECT_EQ(JoinLink(lost, {Kind::kNone, {}}).state, State::kLost);
}

TEST(LastWords, TheLastFatalLineSinceTheStart) {
  EXPECT_EQ(LastWords({kStart, kTry, "fatal error: all goroutines are asleep - deadlock!", "", "goroutine 1 [chan receive]:"}),
            "fatal error: all goroutines are asleep - deadlock!");
  EXPECT_EQ(LastWords({kStart, "login to the server failed: token in login doesn't match token from configuration. With "
                               "loginFailExit enabled, no additional retries will be attempted"})
                .value()
                .substr(0, 26),
            "login to the server failed");
  EXPECT_EQ(LastWords({kStart, kTry, kLogin}), std::nullopt);
  EXPECT_EQ(DescribeLastWords("panic: oops\x1b[2J"), "frpc 退出前最后报错：panic: oops\\x1b[2J");
}

// A wake explains a loss for a while: within the retry ceiling no restart is
// asked for, past it one is, and a wake long ago says nothing.
TEST(DescribeWake, FromTheWakeToTheRetryCeiling) {
  Connection c;
  c.state = State::kLost;
  c.seenAt = std::chrono::system_clock::now();
  const std::string today = Today();
  EXPECT_EQ(DescribeWake(c, today), "");
  c.wokeAt = c.seenAt - std::chrono::seconds(30);
  const std::time_t at = std::chrono::system_clock::to_time_t(*c.wokeAt);
  std::tm local{};
  localtime_r(&at, &local);
  char time[16];
  std::strftime(time, sizeof time, "%H:%M:%S", &local);
  const bool sameDay = today == [&] { char d[16]; std::strftime(d, sizeof d, "%Y-%m-%d", &local); return std::string(d); }();
  if (sameDay) {
    EXPECT_EQ(DescribeWake(c, today), std::string("。这台 Mac 于 ") + time +
                                          " 从睡眠中唤醒（30 秒前）：frpc 会以同一个 run id 自行重连，通常在唤醒后约 40 秒内，暂时不需要重启");
  }
  c.wokeAt = c.seenAt - std::chrono::seconds(120);
  EXPECT_TRUE(DescribeWake(c, today).ends_with("（120 秒前），frpc 至今没有重新登录：执行 relaydeck -restart"));
  c.wokeAt = c.seenAt - std::chrono::minutes(11);
  EXPECT_EQ(DescribeWake(c, today), "");
  c.wokeAt = c.seenAt - std::chrono::seconds(30);
  c.state = State::kConnected;
  EXPECT_EQ(DescribeWake(c, today), "");
}

TEST(AgeOf, LocalStampsAgainstNow) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now - std::chrono::seconds(75));
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S.000", &local);
  const auto age = AgeOf(stamp, now);
  ASSERT_TRUE(age);
  EXPECT_GE(age->count(), 75);
  EXPECT_LE(age->count(), 76);
  EXPECT_FALSE(AgeOf("", now));
  EXPECT_FALSE(AgeOf("not a stamp at all", now));
}

class LinesSinceStartTest : public ::testing::Test {
 protected:
  Sandbox sandbox;
  const std::string path = sandbox.work() + "/frpc.log";
};

TEST_F(LinesSinceStartTest, FromTheLastStartLine) {
  using Lines = std::vector<std::string>;
  WriteFile(path, kStart + "\n" + kLogin + "\nfrpc stand-in: exiting\n" + kStart + "\n" + kTry + "\n");
  auto since = LinesSinceStart(path);
  ASSERT_TRUE(since) << since.error().message();
  EXPECT_TRUE(since->started);
  EXPECT_EQ(since->lines, (Lines{kStart, kTry}));

  WriteFile(path, kTry + "\n" + kLogin + "\n");
  since = LinesSinceStart(path);
  ASSERT_TRUE(since);
  EXPECT_FALSE(since->started);
  EXPECT_EQ(since->lines, (Lines{kTry, kLogin}));

  EXPECT_FALSE(LinesSinceStart(sandbox.work() + "/missing.log"));
}

// A start far back in a large log: the read stops at the bound, and what it
// holds begins at a whole line.
TEST_F(LinesSinceStartTest, AStartBeyondTheReadBoundIsNotReached) {
  std::string content = kStart + "\n" + kLogin + "\n";
  while (content.size() < (3u << 20)) content += kTryLater + "\n" + kRefused + "\n";
  WriteFile(path, content);
  auto since = LinesSinceStart(path);
  ASSERT_TRUE(since);
  EXPECT_FALSE(since->started);
  ASSERT_FALSE(since->lines.empty());
  EXPECT_LT(since->lines.size() * kRefused.size(), 2u << 20);
  EXPECT_TRUE(since->lines.front() == kTryLater || since->lines.front() == kRefused) << since->lines.front();
  EXPECT_EQ(since->lines.back(), kRefused);
}

}  // namespace
}  // namespace relaydeck::frpc
