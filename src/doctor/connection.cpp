#include <chrono>
#include <optional>
#include <string>

#include "doctor/doctor.h"
#include "frpc/keys.h"

namespace relaydeck::doctor {

namespace {

using State = frpc::Connection::State;

// frpc retries a lost connection after 1 s, doubling up to this (client/service.go's loopLoginUntilSuccess).
constexpr int kRetryMaxSeconds = 20;

std::string duration(std::chrono::seconds age) {
  const long long s = age.count() < 0 ? 0 : age.count();
  if (s < 60) return std::to_string(s) + " 秒";
  if (s < 3600) return std::to_string(s / 60) + " 分 " + std::to_string(s % 60) + " 秒";
  return std::to_string(s / 3600) + " 小时 " + std::to_string(s % 3600 / 60) + " 分";
}

std::string retryAdvice(const Facts& f) {
  std::string advice;
  if (f.connectionAge) advice = "frpc 已重试 " + duration(*f.connectionAge) + "，";
  advice += "它会继续自动重试（间隔从 1 秒起倍增，最长 " + std::to_string(kRetryMaxSeconds) +
            " 秒），frps 可达后自动重新登录；合盖睡眠或换网络后常见，通常等一会儿即可。要立刻重连：执行 relaydeck -restart"
            "（重启后 frpc 换一个新的 run id，frps 察觉旧连接已断开之前，可能暂时以 already exists 拒绝这些代理，稍候再查看）";
  return advice;
}

}  // namespace

std::optional<Line> ConnectionLine(const Facts& f) {
  if (!f.connection) return std::nullopt;
  const frpc::Connection& c = *f.connection;
  const std::string text = frpc::DescribeConnection(c, f.today);
  switch (c.state) {
    case State::kConnected: return Line{Line::Mark::kOk, text, {}};
    case State::kLost: {
      const bool recent = f.connectionAge && *f.connectionAge <= kRecentLoss;
      return Line{recent ? Line::Mark::kWarning : Line::Mark::kFault, text, retryAdvice(f)};
    }
    case State::kNeverLoggedIn:
      return Line{Line::Mark::kFault, text, "原因见 frpc 的日志（relaydeck -logs）；修正后执行 relaydeck -restart"};
    case State::kUnknown: break;
  }
  if (!c.levelHides) return Line{Line::Mark::kWarning, text, "查看完整日志：relaydeck -logs"};
  const frpc::KeyNames& keys =
      f.config.settings && *f.config.settings ? frpc::KeysOf(**f.config.settings) : frpc::CurrentKeys();
  return Line{Line::Mark::kWarning, text,
              "要让 relaydeck 看出 frpc 是否连着 frps：在 " + f.configPath + " 中把 " + std::string(keys.logLevel) +
                  " 设为 info，再执行 relaydeck -restart"};
}

}  // namespace relaydeck::doctor
