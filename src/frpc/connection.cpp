/*
 * Judges whether a running frpc is connected to frps by replaying its log since its start and
 * checking the outcome against its TCP sockets. ConnectionOf finds the configuration and the log,
 * logConnection feeds the right lines to a ConnectionJudge, and JoinLink corrects that verdict
 * with what the sockets show. The judge keeps state from line to line, so lines must be fed oldest
 * first and Verdict asked after them. For an frpc that has ended, LastWordsOf searches its console
 * instead. The Describe functions turn the results into terminal text.
 */
#include "frpc/connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "frpc/launch_record.h"
#include "frpc/log.h"
#include "frpc/settings.h"
#include "net/reach.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

using State = Connection::State;

// frpc writes its start line as it starts; a start takes a few seconds at most to launch it.
constexpr auto kStartLineDue = std::chrono::seconds(5);

// frpc stamps "2006-01-02 15:04:05.000": the date, and the time to the second.
constexpr std::size_t kDateLength = 10;
constexpr std::size_t kSecondsLength = 19;

// With today "2006-01-02", the stamp "2006-01-02 15:04:05.000" gives "15:04:05", and on another
// day "2006-01-02 15:04:05". A shorter stamp, an empty one included, comes back as it is.
std::string shownTime(std::string_view stamp, std::string_view today) {
  if (stamp.size() < kSecondsLength) return std::string(stamp);
  if (stamp.substr(0, kDateLength) == today) return std::string(stamp.substr(kDateLength + 1, kSecondsLength - kDateLength - 1));
  return std::string(stamp.substr(0, kSecondsLength));
}

std::string frps(const Connection& c) {
  return c.server.empty() ? "frps" : "frps " + util::unicode::Escape(c.server);
}

std::string lastError(const Connection& c) {
  return c.lastError.empty() ? "" : "；最近的错误：" + PrintableLine(c.lastError);
}

// The known cause of an frpc that stopped reconnecting, when it applies.
std::string stuckCause(const Connection& c) {
  // Exactly 100 proxies give no cause, 101 do. The count stays 0 when the settings could not be
  // read, which gives none either.
  if (c.proxies <= kReconnectProxyLimit) return "";
  return "（配置有 " + std::to_string(c.proxies) + " 个代理：代理超过 " + std::to_string(kReconnectProxyLimit) +
         " 个时，frpc 0.65.0 断线后不再重连）";
}

}  // namespace

// An empty runId means that ours is not known yet, and Feed then takes it from the first login it
// sees. The server is set here so that each verdict can name it, an unknown one included.
ConnectionJudge::ConnectionJudge(const StartExpectation& expectation, bool started, std::string runId)
    : expectation_(expectation), started_(started), runId_(std::move(runId)) {
  c_.server = expectation.server;
}

void ConnectionJudge::Feed(std::string_view line) {
  if (IsStartLine(line)) {
    // Our frpc's start is the first one in the lines; a later one is another frpc's.
    if (sawStart_ || !started_) foreign_ = true;
    // Set by another frpc's start too, so it stands for our own start only while started_ is true;
    // Verdict tests both.
    sawStart_ = true;
    if (!foreign_) startedAt_ = ClassifyLine(line).time;
    return;
  }
  // Before our start line: what another frpc wrote while ours was launched.
  if (started_ && !sawStart_) return;
  const Event event = ClassifyLine(line);
  if (!event.runId.empty()) {
    // Until an id is known, tagged lines of other kinds are let through, but only a login settles
    // which id is ours.
    if (runId_.empty() && event.kind == Event::Kind::kLoginSuccess) runId_ = event.runId;
    if (!runId_.empty() && event.runId != runId_) return;  // another frpc's, sharing the log
  } else if (foreign_ && (!runId_.empty() || loggedIn_)) {
    return;  // untagged beside another frpc: frpc tags its own lines once it has logged in
  }
  switch (event.kind) {
    case Event::Kind::kLoginSuccess:
      loggedIn_ = true;
      lost_ = false;
      c_.since = event.time;
      // Errors from before this login no longer matter, and must not be shown beside a later loss.
      c_.lastError.clear();
      break;
    case Event::Kind::kConnecting:
    case Event::Kind::kConnectFailed:
    case Event::Kind::kLoginFailed:
      // The first attempt after a login is the moment the connection was lost.
      if (loggedIn_ && !lost_) c_.since = event.time;
      // Must follow the test above, which needs the old value. After a login at 10:00 and attempts
      // at 10:05 and 10:06, since stays 10:05. Before the first login this stays false, so failed
      // attempts then do not count as a loss.
      lost_ = loggedIn_;
      // A bare attempt carries no reason, so the words of the last failure are kept.
      if (event.kind != Event::Kind::kConnecting) c_.lastError = event.reason;
      break;
    default: break;
  }
}

Connection ConnectionJudge::Verdict() const {
  // Works on a copy, so more lines can be fed and the verdict asked again.
  Connection connection = c_;
  // Comes first, because a missing login proves nothing when the log level leaves logins out.
  if (!expectation_.loginLogged) {
    connection.levelHides = true;
    connection.unknownWhy = "frpc 的日志级别为 " + util::unicode::Escape(expectation_.logLevel) + "，不记录登录";
    return connection;
  }
  // A login that was seen decides the state even when the start line was not found.
  if (loggedIn_) {
    connection.state = lost_ ? State::kLost : State::kConnected;
    return connection;
  }
  // Without its start line, the lines before a login may be out of reach.
  if (!started_ || !sawStart_) {
    connection.since.clear();
    connection.unknownWhy = "日志中找不到 frpc 这次启动后的记录";
    return connection;
  }
  connection.state = State::kNeverLoggedIn;
  // May be empty, when the start line carried no time stamp; DescribeConnection allows for that.
  connection.since = startedAt_;
  return connection;
}

Connection JudgeConnection(const std::vector<std::string>& lines, bool started, const StartExpectation& expectation) {
  ConnectionJudge judge(expectation, started, {});
  for (const std::string& line : lines) judge.Feed(line);
  return judge.Verdict();
}

ServerLink JudgeLink(const std::vector<net::TcpSocket>& sockets, const Settings& settings) {
  const bool numeric = net::IsNumericHost(settings.serverAddr);
  const auto localService = [&](const net::TcpSocket& s) {
    for (const ProxySettings& proxy : settings.proxies) {
      if (proxy.localPort == s.remotePort && net::SameAddress(proxy.localIP, s.remoteAddress)) return true;
    }
    return false;
  };
  for (const net::TcpSocket& s : sockets) {
    // A socket still being opened or closed is no link, so only established ones count.
    if (!s.established || s.remotePort != settings.serverPort) continue;
    if (numeric ? net::SameAddress(s.remoteAddress, settings.serverAddr) : !localService(s)) return {ServerLink::Kind::kHeld, {}};
  }
  return {ServerLink::Kind::kNone, {}};
}

Connection JoinLink(Connection c, const ServerLink& link) {
  switch (link.kind) {
    // Leaves the state alone: an open TCP connection does not prove a login.
    case ServerLink::Kind::kHeld: c.socketsRead = true; break;
    case ServerLink::Kind::kNone:
      c.socketsRead = true;
      // Only a login with no attempt after it becomes stuck. In kLost frpc is already trying
      // again, so having no connection is expected.
      if (c.state == State::kConnected) c.state = State::kStuck;
      break;
    case ServerLink::Kind::kUnread: c.logAloneWhy = link.why; break;
    case ServerLink::Kind::kGone:
      // What the log says of an frpc that is gone is no connection now.
      if (c.state != State::kUnknown || c.unknownWhy.empty()) {
        // An unknown state that already has its own reason does not come here and keeps it.
        c.state = State::kUnknown;
        c.levelHides = false;
        c.unknownWhy = link.why;
      }
      break;
  }
  return c;
}

namespace {

ServerLink serverLinkOf(std::int64_t pid, const Settings& settings) {
  // Transports whose sockets cannot show the link are sorted out first: UDP has no TCP socket, and
  // through a proxy the remote address is the proxy's. Judging them would find no link and call a
  // working connection stuck.
  if (settings.protocol == "kcp" || settings.protocol == "quic") {
    return {ServerLink::Kind::kUnread, "frpc 经 " + util::unicode::Escape(settings.protocol) + "（UDP）连接 frps"};
  }
  if (settings.viaProxy) return {ServerLink::Kind::kUnread, "frpc 经代理连接 frps"};
  auto sockets = net::TcpSocketsOf(pid);
  if (!sockets) {
    // ESRCH means that the process no longer exists, which is told apart from a table that could
    // not be read.
    if (sockets.error().errnum() == ESRCH) return {ServerLink::Kind::kGone, "frpc 在读取它的连接时结束了"};
    return {ServerLink::Kind::kUnread, "读不了 frpc 的连接：" + util::unicode::Escape(sockets.error().message())};
  }
  return JudgeLink(*sockets, settings);
}

}  // namespace

namespace {

// why is printed as it stands by DescribeConnection, so callers must escape outside text in it
// first.
Connection unknownFromLog(const StartExpectation& expectation, std::string why) {
  Connection unknown;
  unknown.server = expectation.server;
  unknown.unknownWhy = std::move(why);
  return unknown;
}

// What the log at path says of the frpc with process id pid: from where its
// start's mark says its lines begin, else from its last start line within
// LinesSinceStart's bound.
Connection logConnection(const util::Environment& env, std::int64_t pid, const std::string& path,
                         const StartExpectation& expectation) {
  const std::string shown = util::unicode::Escape(path);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    return unknownFromLog(expectation, errno == ENOENT ? "没有日志 " + shown : "读不了日志：" + util::unicode::Escape(util::SystemReason(errno)));
  }
  // The size is compared with the mark's offset below, which means something only for a regular
  // file.
  if (!S_ISREG(st.st_mode)) return unknownFromLog(expectation, "frpc 的日志 " + shown + " 不是普通文件");
  const std::optional<StartMark> mark = ReadStartMark(env);
  const auto start = util::ProcessStartOf(pid);
  // The mark is used only when it belongs to this very process, by its start time, and to this
  // log; otherwise its offset and run id would describe something else.
  if (mark && start && MarksStart(*mark, start->at) && mark->log == path) {
    // A file shorter than the offset was cut after the start: with offset 5000 and size 1200,
    // reading begins at 0 and the judge is told that the start line is not there.
    const bool truncated = static_cast<std::uint64_t>(st.st_size) < mark->offset;
    ConnectionJudge judge(expectation, !truncated, mark->runId);
    std::uint64_t size = 0;
    auto read = EachLineFrom(path, truncated ? 0 : mark->offset, size, [&](std::string_view line) { judge.Feed(line); });
    if (!read) return unknownFromLog(expectation, "读不了日志：" + util::unicode::Escape(read.error().message()));
    Connection c = judge.Verdict();
    // Where its start line was written (frpc writes it at once), none is left: the log was cut since.
    const bool cut = truncated || (!judge.SawStart() && std::chrono::system_clock::now() - mark->at > kStartLineDue);
    // Only replaces the reason of an unknown verdict. A login found in what is left of the log
    // still stands, and a log level that hides logins keeps its own explanation.
    if (cut && c.state == State::kUnknown && !c.levelHides) {
      c.unknownWhy = "frpc 启动后，日志 " + shown + " 被截断或轮转过";
    }
    return c;
  }
  auto since = LinesSinceStart(path);
  if (!since) return unknownFromLog(expectation, "读不了日志：" + util::unicode::Escape(since.error().message()));
  // No run id is known here, so the judge takes that of the first login.
  ConnectionJudge judge(expectation, since->started, {});
  for (const std::string& line : since->lines) judge.Feed(line);
  return judge.Verdict();
}

}  // namespace

Connection ConnectionOf(const util::Environment& env, std::int64_t pid) {
  return ConnectionOf(env, pid, RunningConfigOf(env, pid));
}

// Leaves wokeAt unset, so DescribeWake adds nothing until the caller fills in wokeAt and seenAt.
Connection ConnectionOf(const util::Environment& env, std::int64_t pid, const RunningConfig& running) {
  util::Environment judged = env;
  // The settings and the log location must come from the configuration frpc was started with,
  // which may not be the one env names.
  judged.ConfigPath = running.path;
  const auto settings = ReadDeployedSettings(judged);
  const StartExpectation expectation = ExpectationOf(settings ? std::optional<Settings>(*settings) : std::nullopt);
  // frpc logs every line on its connection where its logger writes: log.to, else its console.
  const LogLocation log = FrpcLogs(judged).back();
  Connection fromLog = logConnection(env, pid, log.path, expectation);
  // Without settings there is no server address or port to look for among the sockets, so the
  // log's word stands alone.
  if (!settings) return JoinLink(std::move(fromLog), {ServerLink::Kind::kUnread, "读不出 frpc 的配置"});
  // Lets stuckCause tell whether the proxy limit explains a stuck frpc.
  fromLog.proxies = settings->proxies.size();
  return JoinLink(std::move(fromLog), serverLinkOf(pid, *settings));
}

std::optional<std::string> LastWords(const std::vector<std::string>& lines) {
  std::optional<std::string> words;
  for (const std::string& raw : lines) {
    // Colour codes would stand before the words and defeat the prefix tests.
    const std::string line = DropColours(raw);
    if (line.starts_with("fatal error: ") || line.starts_with("panic: ") || line.starts_with("login to the server failed")) {
      // A later match replaces an earlier one, while lines that match nothing, such as the stack
      // trace after a panic, leave it in place.
      words = line;
    }
  }
  return words;
}

std::optional<std::string> LastWordsOf(const util::Environment& env) {
  const std::vector<LogLocation> logs = FrpcLogs(env);
  if (logs.size() == 1) {
    auto since = LinesSinceStart(env.LogFilePath);
    // Without the start line, the words could be those of an earlier run.
    if (!since || !since->started) return std::nullopt;
    return LastWords(since->lines);
  }
  // Beside log.to the console holds no start line: it speaks of the last start only when written since.
  const std::optional<StartMark> mark = ReadStartMark(env);
  struct stat st{};
  if (!mark || ::stat(env.LogFilePath.c_str(), &st) != 0) return std::nullopt;
  // st_mtime holds whole seconds, so the mark is rounded down as well: a write at 12:00:05.9 reads
  // as 12:00:05 and would look older than a mark of 12:00:05.7.
  if (std::chrono::system_clock::from_time_t(st.st_mtime) < std::chrono::floor<std::chrono::seconds>(mark->at)) return std::nullopt;
  auto lines = TailLines(env.LogFilePath, 200);
  if (!lines) return std::nullopt;
  return LastWords(*lines);
}

std::string DescribeLastWords(const std::string& words) { return "frpc 退出前最后报错：" + PrintableLine(words); }

std::string DescribeConnection(const Connection& c, std::string_view today) {
  switch (c.state) {
    case State::kConnected: return "连接：已连接到 " + frps(c) + "（自 " + shownTime(c.since, today) + " 起）";
    case State::kStuck:
      return "连接：frpc 与 " + frps(c) + " 之间已没有连接，也没有在重连" + stuckCause(c) + "；执行 relaydeck -restart 重新连接" +
             DescribeWake(c, today);
    case State::kLost:
      return "连接：与 " + frps(c) + " 的连接自 " + shownTime(c.since, today) + " 起中断，frpc 正在重试" + lastError(c) +
             DescribeWake(c, today);
    case State::kNeverLoggedIn: {
      const std::string start = c.since.empty() ? "自启动" : "自 " + shownTime(c.since, today) + " 启动";
      return "连接：frpc " + start + "以来没有登录过 " + frps(c) + lastError(c);
    }
    case State::kUnknown: break;
  }
  // Also reached by a kUnknown state through the break above; unknownWhy is already escaped.
  return "连接：无法判断（" + c.unknownWhy + "）";
}

std::string DescribeWake(const Connection& c, std::string_view today) {
  if (!c.wokeAt || (c.state != State::kLost && c.state != State::kStuck)) return "";
  const auto ago = std::chrono::duration_cast<std::chrono::seconds>(c.seenAt - *c.wokeAt);
  // A wake later than seenAt says nothing about these facts. The limit is inclusive: 600 seconds
  // still counts, 601 does not.
  if (ago.count() < 0 || ago > kRecentWake) return "";
  const std::time_t at = std::chrono::system_clock::to_time_t(*c.wokeAt);
  std::tm local{};
  localtime_r(&at, &local);
  char stamp[24];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  const std::string woke = "。这台 Mac 于 " + shownTime(stamp, today) + " 从睡眠中唤醒（" + std::to_string(ago.count()) + " 秒前）";
  // Up to 90 seconds after the wake the reader is told to wait, from 91 on to restart.
  if (ago <= kWakeRetryCeiling) {
    return woke + "：frpc 会以同一个 run id 自行重连，通常在唤醒后约 40 秒内，暂时不需要重启";
  }
  return woke + "，frpc 至今没有重新登录：执行 relaydeck -restart";
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  // Zero-padded like frpc's stamps, because shownTime compares it with their first ten characters.
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return date;
}

std::optional<std::chrono::seconds> AgeOf(std::string_view stamp, std::chrono::system_clock::time_point now) {
  if (stamp.size() < kSecondsLength) return std::nullopt;
  std::tm local{};
  int fields[6];
  // sscanf needs a terminated string, which a string_view does not promise; the cut also drops the
  // milliseconds.
  const std::string text(stamp.substr(0, kSecondsLength));
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                  &fields[5]) != 6) {
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, so 2006-01 becomes 106 and 0.
  local.tm_year = fields[0] - 1900;
  local.tm_mon = fields[1] - 1;
  local.tm_mday = fields[2];
  local.tm_hour = fields[3];
  local.tm_min = fields[4];
  local.tm_sec = fields[5];
  // Lets mktime work out whether daylight saving applied at that time; 0 would put summer stamps
  // off by the daylight saving shift.
  local.tm_isdst = -1;
  const std::time_t at = std::mktime(&local);
  if (at == static_cast<std::time_t>(-1)) return std::nullopt;
  // Negative when the stamp lies after now, so callers must allow for that.
  return std::chrono::duration_cast<std::chrono::seconds>(now - std::chrono::system_clock::from_time_t(at));
}

}  // namespace relaydeck::frpc
