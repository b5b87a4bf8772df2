#include "frpc/connection.h"

#include <cstdio>
#include <ctime>
#include <optional>
#include <utility>

#include "frpc/launch_record.h"
#include "frpc/log.h"
#include "frpc/settings.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

using State = Connection::State;

// frpc stamps "2006-01-02 15:04:05.000": the date, and the time to the second.
constexpr std::size_t kDateLength = 10;
constexpr std::size_t kSecondsLength = 19;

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

}  // namespace

Connection JudgeConnection(const std::vector<std::string>& lines, bool started, const StartExpectation& expectation) {
  Connection connection;
  connection.server = expectation.server;
  if (!expectation.loginLogged) {
    connection.levelHides = true;
    connection.unknownWhy = "frpc 的日志级别为 " + util::unicode::Escape(expectation.logLevel) + "，不记录登录";
    return connection;
  }
  bool loggedIn = false, lost = false;
  std::string startedAt;
  for (const std::string& line : lines) {
    const Event event = ClassifyLine(line);
    if (startedAt.empty() && started) startedAt = event.time;
    switch (event.kind) {
      case Event::Kind::kLoginSuccess:
        loggedIn = true;
        lost = false;
        connection.since = event.time;
        connection.lastError.clear();
        break;
      case Event::Kind::kConnecting:
      case Event::Kind::kConnectFailed:
      case Event::Kind::kLoginFailed:
        // The first attempt after a login is the moment the connection was lost.
        if (loggedIn && !lost) connection.since = event.time;
        lost = loggedIn;
        if (event.kind != Event::Kind::kConnecting) connection.lastError = event.reason;
        break;
      default: break;
    }
  }
  if (loggedIn) {
    connection.state = lost ? State::kLost : State::kConnected;
    return connection;
  }
  if (!started && connection.lastError.empty()) {
    connection.unknownWhy = "日志中找不到 frpc 这次启动后的记录";
    return connection;
  }
  connection.state = State::kNeverLoggedIn;
  connection.since = startedAt;
  return connection;
}

Connection ConnectionOf(const util::Environment& env, std::int64_t pid) {
  util::Environment judged = env;
  judged.ConfigPath = RunningConfigOf(env, pid).path;
  const auto settings = ReadDeployedSettings(judged);
  const StartExpectation expectation = ExpectationOf(settings ? std::optional<Settings>(*settings) : std::nullopt);
  // frpc logs every line on its connection where its logger writes: log.to, else its console.
  const LogLocation log = FrpcLogs(judged).back();
  auto since = LinesSinceStart(log.path);
  if (!since) {
    Connection unknown;
    unknown.server = expectation.server;
    unknown.unknownWhy = util::IsNotExist(since.error()) ? "没有日志 " + util::unicode::Escape(log.path)
                                                          : "读不了日志：" + util::unicode::Escape(since.error().message());
    return unknown;
  }
  return JudgeConnection(since->lines, since->started, expectation);
}

std::string DescribeConnection(const Connection& c, std::string_view today) {
  switch (c.state) {
    case State::kConnected: return "连接：已连接到 " + frps(c) + "（自 " + shownTime(c.since, today) + " 起）";
    case State::kLost:
      return "连接：与 " + frps(c) + " 的连接自 " + shownTime(c.since, today) + " 起中断，frpc 正在重试" + lastError(c);
    case State::kNeverLoggedIn: {
      const std::string start = c.since.empty() ? "自启动" : "自 " + shownTime(c.since, today) + " 启动";
      return "连接：frpc " + start + "以来没有登录过 " + frps(c) + lastError(c);
    }
    case State::kUnknown: break;
  }
  return "连接：无法判断（" + c.unknownWhy + "）";
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  return date;
}

namespace {

// The stamp's local date and time, and the moment they name.
struct Stamp {
  std::tm local{};
  std::time_t at = 0;
};

std::optional<Stamp> readStamp(std::string_view stamp) {
  if (stamp.size() < kSecondsLength) return std::nullopt;
  int fields[6];
  const std::string text(stamp.substr(0, kSecondsLength));
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &fields[0], &fields[1], &fields[2], &fields[3], &fields[4],
                  &fields[5]) != 6) {
    return std::nullopt;
  }
  Stamp read;
  read.local.tm_year = fields[0] - 1900;
  read.local.tm_mon = fields[1] - 1;
  read.local.tm_mday = fields[2];
  read.local.tm_hour = fields[3];
  read.local.tm_min = fields[4];
  read.local.tm_sec = fields[5];
  read.local.tm_isdst = -1;
  std::tm normalised = read.local;
  read.at = std::mktime(&normalised);
  if (read.at == static_cast<std::time_t>(-1)) return std::nullopt;
  return read;
}

}  // namespace

std::optional<std::chrono::seconds> AgeOf(std::string_view stamp, std::chrono::system_clock::time_point now) {
  const std::optional<Stamp> read = readStamp(stamp);
  if (!read) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - std::chrono::system_clock::from_time_t(read->at));
}

std::optional<std::string> Rfc3339(std::string_view stamp) {
  const std::optional<Stamp> read = readStamp(stamp);
  if (!read) return std::nullopt;
  std::tm zoned{};
  if (localtime_r(&read->at, &zoned) == nullptr) return std::nullopt;
  // frpc's digits as written: the fraction after the seconds, when all digits.
  std::string fraction;
  const std::string_view rest = stamp.substr(kSecondsLength);
  if (rest.size() > 1 && rest.size() <= 10 && rest[0] == '.' && rest.substr(1).find_first_not_of("0123456789") == std::string_view::npos) {
    fraction = std::string(rest);
  }
  const long offset = zoned.tm_gmtoff / 60;
  const long hours = (offset < 0 ? -offset : offset) / 60, minutes = (offset < 0 ? -offset : offset) % 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%s%c%02ld:%02ld", zoned.tm_year + 1900, zoned.tm_mon + 1,
                zoned.tm_mday, zoned.tm_hour, zoned.tm_min, zoned.tm_sec, fraction.c_str(), offset < 0 ? '-' : '+',
                hours, minutes);
  return std::string(text);
}

}  // namespace relaydeck::frpc
