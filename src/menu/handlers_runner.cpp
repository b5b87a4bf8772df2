#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>

#include "autostart/local_network.h"
#include "frpc/admin_api.h"
#include "frpc/connection.h"
#include "frpc/launch_record.h"
#include "frpc/settings.h"
#include "menu/handlers.h"
#include "menu/status_json.h"
#include "menu/status_text.h"
#include "runner/other_frpcs.h"
#include "runner/runner.h"
#include "util/cancel.h"
#include "util/fs.h"
#include "util/identity.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

// One line either way, written whole: the mode on success, the error's full
// text on failure.
util::Status reportMode(const util::Result<runner::Mode>& mode, util::Output& out, util::Output& err,
                        const char* done, const char* failed) {
  if (!mode) {
    err << std::string(failed) + mode.error().message() + "\n";
    return util::Fail(mode.error());
  }
  out << std::string(done) + *mode + "）\n";
  return {};
}

util::Result<runner::Mode> modeOf(const util::Result<runner::Launched>& launched) {
  if (!launched) return util::Fail(launched.error());
  return launched->mode;
}

// path as one word for a POSIX shell, safe for the terminal.
std::string shellQuoted(const std::string& path) {
  std::string quoted = "'";
  for (char c : util::unicode::Escape(path)) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// frpc's words say there was no route to an address on the local network:
// on macOS 15 and later, for the agent's frpc most likely Local Network
// privacy; a background frpc started from Terminal or over SSH is spared it.
void warnIfLocalNetworkRefused(const runner::Launched& launch, util::Output& err) {
  if (!autostart::LocalNetworkPrivacyApplies()) return;
  const std::string& reason = launch.verdict->reason;
  const std::optional<std::string> address = autostart::NoRouteToLocalNetwork(reason);
  if (!address) return;
  const std::string said = "frpc 连接 " + util::unicode::Escape(*address) + " 时报 " + autostart::UnreachableSymptom(reason);
  if (launch.mode == runner::ModeService) {
    err << said + "，很可能是 macOS 的本地网络权限未允许 frpc：" + autostart::LocalNetworkAdvice() + "\n";
    return;
  }
  err << said + "：" + autostart::BackgroundUnreachableAdvice(*address) + "\n";
}

// frps refused proxies as names it already has: the other frpc of this
// user's that logs in with them, when one is found. Nothing is signalled.
void nameOtherFrpc(const frpc::StartVerdict& verdict, const frpc::StartExpectation& expectation,
                   const util::Environment& env, util::Output& err) {
  std::vector<std::string> refused;
  for (const auto& [name, words] : verdict.failed) {
    if (words.find("already exists") != std::string::npos) refused.push_back(name);
  }
  if (refused.empty()) return;
  const auto ours = frpc::ReadDeployedSettings(env);
  auto others = runner::FindOtherFrpcs(env, ours ? std::optional(*ours) : std::nullopt);
  if (!others) return;  // the refusal above stands on its own
  const std::string leave = "relaydeck 不会结束它：不需要它就结束它，或给这些代理换一个 name，再执行 relaydeck -restart";
  for (const runner::OtherFrpc& other : *others) {
    std::string names;
    for (const std::string& name : other.commonProxies) {
      if (std::find(refused.begin(), refused.end(), name) != refused.end()) util::AppendListed(names, util::unicode::Escape(name));
    }
    if (names.empty()) continue;
    err << "代理 " + names + " 已由另一个 frpc 登录 frps " + util::unicode::Escape(expectation.server) + "：" +
               runner::DescribeOtherFrpc(other) + "。" + leave + "\n";
    return;
  }
  for (const runner::OtherFrpc& other : *others) {
    if (other.settings && *other.settings) continue;
    err << "另有 frpc 在运行，读不了它的配置，可能是它登录了这些代理：" + runner::DescribeOtherFrpc(other) + "。" + leave + "\n";
  }
}

// A HOME that is no directory holds no agent: said once, beside what was done.
void warnIfAutostartUnreadable(const runner::Runner& runner, util::Output& err) {
  if (const std::optional<util::Error>& why = runner.AutostartUnreadable()) {
    err << "警告：无法读取自启服务（" + util::unicode::Escape(why->message()) + "），按没有自启服务处理\n";
  }
}

}  // namespace

WaitDisplay::WaitDisplay(util::Output& out) : out_(out), terminal_(&out == &util::Stdout() && ::isatty(STDOUT_FILENO) == 1) {}

void WaitDisplay::Attach(runner::Runner& runner) {
  if (!terminal_) return;
  runner.OnWaiting([this](const std::string& server, std::chrono::milliseconds waited) {
    const auto tenths = waited.count() / 100;
    out_ << "\r\x1b[K等待 frpc 登录服务器 " + (server.empty() ? std::string("frps") : util::unicode::Escape(server)) + " …（" +
                std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " 秒）";
    shown_ = true;
  });
}

void WaitDisplay::End() {
  if (shown_) out_ << "\r\x1b[K";
  shown_ = false;
}

TeardownDisplay::TeardownDisplay() : terminal_(::isatty(STDERR_FILENO) == 1) {}

void TeardownDisplay::Attach(runner::Runner& runner) {
  if (!terminal_) return;
  runner.OnTeardownWaiting([this](std::optional<std::chrono::milliseconds> waited, autostart::Manager::WaitingFor what) {
    show(waited, what);
  });
}

void TeardownDisplay::show(std::optional<std::chrono::milliseconds> waited, autostart::Manager::WaitingFor what) {
  if (!waited) {
    if (shown_ != 0) util::Stderr() << "\r\x1b[K";
    shown_ = 0;
    return;
  }
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(*waited).count();
  if (seconds < 1 || seconds == shown_) return;
  shown_ = seconds;
  const char* waitingFor = what == autostart::Manager::WaitingFor::kTeardown ? "\r等待 launchd 结束原有任务…已等待 "
                                                                             : "\rlaunchd 拒绝了加载，正在重试…已等待 ";
  util::Stderr() << waitingFor << seconds << " 秒\x1b[K";
}

util::Status reportLaunch(const runner::Launched& launch, bool stoppedPrevious, const util::Environment& env,
                          util::Output& out, util::Output& err) {
  // frpc ran on before the verdict: nothing to report is nothing to claim.
  if (!launch.verdict) return {};
  const frpc::StartVerdict& verdict = *launch.verdict;
  util::Output& to = verdict.Up() ? out : err;
  for (const std::string& line : frpc::DescribeVerdict(verdict, launch.expectation)) to << line + "\n";
  if (verdict.Up()) return {};
  warnIfLocalNetworkRefused(launch, err);
  nameOtherFrpc(verdict, launch.expectation, env, err);
  const bool down = !verdict.loggedIn && verdict.outcome != frpc::StartVerdict::Outcome::kUnconfirmed &&
                    verdict.outcome != frpc::StartVerdict::Outcome::kInterrupted;
  if (down && stoppedPrevious) reportTunnelDown(env, err);
  return util::Fail(frpc::DescribeVerdict(verdict, launch.expectation).front());
}

void reportTunnelDown(const util::Environment& env, util::Output& err) {
  std::string text = "之前运行的 frpc 已停止，隧道现已中断。";
  auto current = util::ReadFile(env.ConfigPath);
  // What the stopped frpc ran, when the restart could keep it; else the file deployed before the last.
  const std::string lastGood = frpc::LastGoodPath(env);
  if (auto ran = util::ReadFile(lastGood)) {
    if (current && *current == *ran) {
      text += "它运行的配置（" + util::unicode::Escape(lastGood) + "）与当前配置相同，无法据此恢复。\n";
    } else {
      text += "它运行的配置已保存在 " + util::unicode::Escape(lastGood) + "，用它恢复：\n  cp " + shellQuoted(lastGood) +
              " " + shellQuoted(env.ConfigPath) + "\n  relaydeck -restart\n";
    }
    err << text;
    return;
  }
  const std::string backup = env.ConfigPath + ".bak";
  auto previous = util::ReadFile(backup);
  if (!previous) {
    text += "没有可用的上一份配置（" + util::unicode::Escape(backup) + "），无法自动恢复。\n";
  } else if (current && *current == *previous) {
    text += util::unicode::Escape(backup) + " 与当前配置相同，无法据此恢复。\n";
  } else {
    text += "用上一份配置（" + util::unicode::Escape(backup) + "）恢复：\n  cp " + shellQuoted(backup) + " " +
            shellQuoted(env.ConfigPath) + "\n  relaydeck -restart\n";
  }
  err << text;
}

std::optional<util::Error> refuseAsRoot(util::Output& err) {
  std::optional<util::Error> refused = util::RootRefusal();
  if (refused) err << refused->message() + "\n";
  return refused;
}

util::Status HandleStart(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  util::SignalHold hold;  // the outcome line too is said before a signal ends the program
  runner::Runner runner = runner::New(env);
  LaunchDisplays displays(runner, out);
  auto started = runner.Start();
  displays.wait.End();
  warnIfAutostartUnreadable(runner, err);
  if (started) warnIfPlaceholder(env, err);
  if (started) warnIfHazards(env, err);
  util::Status reported = reportMode(modeOf(started), out, err, "frpc 已启动（模式：", "启动失败：");
  if (!started) warnIfPlaceholder(env, err);  // the likeliest cause of the failure
  if (!started) warnIfServiceCannotRead(env, started.error(), err);
  warnIfManyProxies(env, err);
  if (!reported) return reported;
  return reportLaunch(*started, false, env, out, err);
}

util::Status HandleStop(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  util::SignalHold hold;  // the outcome line too is said before a signal ends the program
  std::optional<util::Error> recordKept;
  runner::Runner runner = runner::New(std::move(env));
  TeardownDisplay teardown;
  teardown.Attach(runner);
  const util::Result<runner::Mode> mode = runner.Stop(&recordKept);
  warnIfAutostartUnreadable(runner, err);
  const util::Status stopped = reportMode(mode, out, err, "frpc 已停止（模式：", "停止失败：");
  // frpc is stopped all the same; only the next look can tidy the record.
  if (stopped && recordKept) err << "警告：未能删除 PID 文件（" + recordKept->message() + "），frpc 确已停止。\n";
  return stopped;
}

util::Status HandleRestart(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  util::SignalHold hold;  // the outcome line too is said before a signal ends the program
  runner::Runner runner = runner::New(env);
  LaunchDisplays displays(runner, out);
  const runner::Restarted restarted = runner.Restart();
  displays.wait.End();
  warnIfAutostartUnreadable(runner, err);
  const util::Result<runner::Launched>& launched = restarted.launched;
  util::Status reported = reportMode(modeOf(launched), out, err, "frpc 已重启（模式：", "重启失败：");
  if (!launched) {
    warnIfPlaceholder(env, err);
    warnIfServiceCannotRead(env, launched.error(), err);
    if (restarted.stoppedPrevious) reportTunnelDown(env, err);
    return reported;
  }
  warnIfHazards(env, err);
  return reportLaunch(*launched, restarted.stoppedPrevious, env, out, err);
}

util::Result<std::vector<frpc::ProxyState>> showProxyStates(util::Result<std::vector<frpc::ProxyState>> states,
                                                            const frpc::Settings& settings, util::Output& out,
                                                            util::Output& err) {
  const StatusPiece piece = ProxyStatesText(states, settings);
  (piece.error ? err : out) << piece.text;
  return states;
}

util::Status HandleStatus(util::Environment env, util::Output& out, util::Output& err, bool json) {
  // launchctl as root answers for the system domain, not for this user's agent.
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  runner::Runner runner = runner::New(env);
  auto facts = runner.Look({.strays = true, .proxies = true, .complete = json, .settleReload = true});
  warnIfAutostartUnreadable(runner, err);
  if (!facts) {
    err << "查询状态失败：" + facts.error().message() + "\n";
    return util::Fail(facts.error());
  }
  if (json) {
    out << StatusJson(*facts, env);
  } else {
    for (const StatusPiece& piece : StatusText(*facts, frpc::Today())) (piece.error ? err : out) << piece.text;
  }
  // The status fails as the query of the proxies did, whichever the wording.
  if (facts->proxies && facts->proxies->asked && !facts->proxies->states) return util::Fail(facts->proxies->states.error());
  return {};
}

}  // namespace relaydeck::menu
