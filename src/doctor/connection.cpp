/*
 * Turns what is known of frpc's connection to frps into one doctor line, with a mark, a
 * description and advice. ConnectionLine chooses by the connection's state; a lost connection gets
 * its advice from retryAdvice, a stuck one from stuckAdvice. Whether frps refused the login or
 * could not be reached decides both the severity of a loss and whether waiting is advised.
 */
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "doctor/doctor.h"
#include "frpc/events.h"
#include "frpc/keys.h"

namespace relaydeck::doctor {

namespace {

using State = frpc::Connection::State;


// Negative ages count as 0, and from an hour on the seconds are dropped: 3725 s gives 1 小时 2 分,
// while 125 s gives 2 分 5 秒.
std::string duration(std::chrono::seconds age) {
  const long long s = age.count() < 0 ? 0 : age.count();
  if (s < 60) return std::to_string(s) + " 秒";
  if (s < 3600) return std::to_string(s / 60) + " 分 " + std::to_string(s % 60) + " 秒";
  return std::to_string(s / 3600) + " 小时 " + std::to_string(s % 3600 / 60) + " 分";
}

// frpc's retries after a lost connection (client/service.go, pkg/util/wait/backoff.go): the first at once,
// then doubling with jitter up to 20 s.
constexpr std::string_view kRetryWords = "第一次立即重试，之后约隔 2、4、9、19 秒，此后每 20 秒一次";

// Dereferences f.connection, so the caller must have checked that it is set, as ConnectionLine
// does.
std::string retryAdvice(const Facts& f) {
  const frpc::Connection& c = *f.connection;
  // frps answered and refused: no wait brings the login back.
  if (!c.lastError.empty() && !frpc::IsConnectionError(c.lastError)) {
    const frpc::KeyNames& keys =
        f.config.settings && *f.config.settings ? frpc::KeysOf(**f.config.settings) : frpc::CurrentKeys();
    // A refusal that mentions the token can name the exact key to edit; other refusals point to
    // the reason frps gave.
    if (c.lastError.find("token") != std::string::npos) {
      return "frps 拒绝了 frpc 的登录，等待不会好转：编辑 " + f.configPath + " 中的 " + std::string(keys.token) +
             "，使之与 frps 的一致，再执行 relaydeck -restart";
    }
    return "frps 拒绝了 frpc 的登录，等待不会好转：按上面 frps 的理由修正 " + f.configPath + "，再执行 relaydeck -restart";
  }
  std::string advice;
  if (f.connectionAge) advice = "frpc 已重试 " + duration(*f.connectionAge) + "，";
  advice += "它会继续自动重试（" + std::string(kRetryWords) +
            "），frps 可达后自动重新登录；合盖睡眠或换网络后常见，通常等一会儿即可。要立刻重连：执行 relaydeck -restart"
            "（重启后 frpc 换一个新的 run id，frps 察觉旧连接已断开之前，可能暂时以 already exists 拒绝这些代理，稍候再查看）";
  return advice;
}

std::string stuckAdvice(const frpc::Connection& c) {
  std::string advice = "执行 relaydeck -restart，frpc 重新登录 frps";
  // Exactly at the limit the extra advice is left out; one proxy more adds it.
  if (c.proxies > frpc::kReconnectProxyLimit) {
    advice += "；以后要避免：把代理减到 " + std::to_string(frpc::kReconnectProxyLimit) + " 个以内，或分到两份配置";
  }
  return advice;
}

// Which of frpc's words the connection was told from.
std::string how(const frpc::Connection& c) {
  if (c.socketsRead) return "（据 frpc 的日志与它到 frps 的 TCP 连接）";
  if (!c.logAloneWhy.empty()) return "（仅据 frpc 的日志：" + c.logAloneWhy + "）";
  return "";
}

}  // namespace

std::optional<Line> ConnectionLine(const Facts& f) {
  if (!f.connection) return std::nullopt;
  const frpc::Connection& c = *f.connection;
  const std::string text = frpc::DescribeConnection(c, f.today);
  switch (c.state) {
    case State::kConnected: return Line{Line::Mark::kOk, text + how(c), {}};
    case State::kStuck: return Line{Line::Mark::kFault, text + how(c), stuckAdvice(c)};
    case State::kLost: {
      // Lost within the retry ceiling after a wake: the everyday case, frpc comes back by itself.
      const bool afterWake = c.wokeAt && c.seenAt - *c.wokeAt <= frpc::kWakeRetryCeiling;
      // The wake is compared with seenAt, the age with kRecentLoss, whose ten minutes are
      // inclusive. When neither time is known, the loss is not recent and becomes a fault.
      const bool recent = afterWake || (f.connectionAge && *f.connectionAge <= kRecentLoss);
      // A refused login stays a fault however recent it is, since retrying cannot cure it. An
      // empty lastError does not count as a refusal.
      const bool refused = !c.lastError.empty() && !frpc::IsConnectionError(c.lastError);
      return Line{recent && !refused ? Line::Mark::kWarning : Line::Mark::kFault, text, retryAdvice(f)};
    }
    case State::kNeverLoggedIn:
      return Line{Line::Mark::kFault, text, "原因见 frpc 的日志（relaydeck -logs）；修正后执行 relaydeck -restart"};
    case State::kUnknown: break;
  }
  // Only an unknown state gets here. Unless the log level hides the connection's events, the full
  // log is the place to look; otherwise the advice is to raise the level to info.
  if (!c.levelHides) return Line{Line::Mark::kWarning, text, "查看完整日志：relaydeck -logs"};
  const frpc::KeyNames& keys =
      f.config.settings && *f.config.settings ? frpc::KeysOf(**f.config.settings) : frpc::CurrentKeys();
  return Line{Line::Mark::kWarning, text,
              "要让 relaydeck 看出 frpc 是否连着 frps：在 " + f.configPath + " 中把 " + std::string(keys.logLevel) +
                  " 设为 info，再执行 relaydeck -restart"};
}

}  // namespace relaydeck::doctor
