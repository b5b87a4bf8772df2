/*
 * Follows frpc's logs while it starts, decides from their lines whether the login and the proxies
 * succeeded, and words the result for the user. ExpectationOf reduces the settings to what the
 * decision needs. WatchStart polls the logs and passes each line through ClassifyLine to a
 * StartJudge, which gathers the facts; after each look the loop weighs the judge's verdict against
 * process exit, interruption and the time limits. DescribeVerdict turns the verdict into text and
 * needs the same expectation the watch was given.
 */
#include "frpc/watch.h"

#include <algorithm>
#include <thread>

#include "frpc/keys.h"
#include "frpc/log.h"
#include "net/url.h"
#include "util/output.h"
#include "net/redact.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

using namespace std::chrono;
using Outcome = StartVerdict::Outcome;

// Fine steps while a loopback login may come at any moment, coarser later.
constexpr auto kFineStep = milliseconds(5);
constexpr auto kCoarseStep = milliseconds(25);
constexpr auto kFineTime = seconds(2);
constexpr auto kTick = milliseconds(100);
// A configuration that could not be read leaves the proxies to frpc's
// "proxy added" line, written right after the login when there are any.
constexpr auto kProxyListWait = milliseconds(200);

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool containsProxy(const std::vector<std::pair<std::string, std::string>>& failed, const std::string& name) {
  return std::any_of(failed.begin(), failed.end(), [&](const auto& f) { return f.first == name; });
}

// What is left of frpc's "proxy added" list once the answered names are taken out.
std::string unanswered(std::string_view list, const std::vector<std::string>& started,
                       const std::vector<std::pair<std::string, std::string>>& failed) {
  // A name is taken out only as a whole word: removing "web" from "web2 web" passes over the hit
  // at 0, where a '2' follows, and erases the one at 5, leaving "web2".
  std::string rest(list);
  auto remove = [&rest](const std::string& name) {
    for (std::size_t at = rest.find(name); at != std::string::npos; at = rest.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      if ((at == 0 || rest[at - 1] == ' ') && (end == rest.size() || rest[end] == ' ')) {
        rest.erase(at, end < rest.size() ? name.size() + 1 : name.size());
        if (!rest.empty() && rest.back() == ' ') rest.pop_back();
        return;
      }
    }
  };
  for (const std::string& name : started) remove(name);
  for (const auto& [name, why] : failed) remove(name);
  return rest;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) util::AppendListed(text, util::unicode::Escape(name));
  return text;
}

std::string serverName(const StartExpectation& expectation) {
  return expectation.server.empty() ? "frps" : util::unicode::Escape(expectation.server);
}

// Rounds to the nearest tenth and leaves out a zero tenth: 1250 ms makes 13 tenths, "1.3 秒", and
// 2000 ms gives "2 秒". From here on this function hides chrono's seconds in this namespace.
std::string seconds(milliseconds ms) {
  const auto tenths = (ms.count() + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " 秒";
}

// What frpc could not reach, by its words: the proxy it connects through, a
// server that took the connection and never answered, or the server.
std::string unreachable(std::string_view reason, const StartExpectation& expectation) {
  const std::string_view words = util::unicode::TrimSpace(reason);
  // The proxy is tested first, since behind one a failed connection may say nothing about the
  // server. A proxy URL can hold a user name and password, hence RedactUserinfo before it is
  // shown.
  if (IsProxyFailure(words, expectation.proxyURL)) {
    return "无法经代理 " + util::unicode::Escape(net::RedactUserinfo(expectation.proxyURL)) +
           "（" + expectation.proxyKey + "）连接服务器，代理没有接通";
  }
  if (IsNoAnswer(words)) return "服务器 " + serverName(expectation) + " 接受了连接，但没有应答登录";
  return "无法连接服务器 " + serverName(expectation);
}

}  // namespace

// Settings that could not be read leave proxies unset, which differs from an empty list: with an
// empty list the login alone completes the start, while unset makes the judge learn the names from
// the log.
StartExpectation ExpectationOf(const std::optional<Settings>& settings) {
  StartExpectation expectation;
  if (!settings) return expectation;
  expectation.server = net::HostPort(settings->serverAddr, settings->serverPort);
  std::vector<std::string> names;
  for (const ProxySettings& proxy : settings->proxies) names.push_back(proxy.name);
  expectation.proxies = std::move(names);
  expectation.loginFailExit = settings->loginFailExit;
  const std::string level = util::unicode::ToLowerString(settings->logLevel);
  // frpc takes an unknown level as info.
  expectation.loginLogged = level != "warn" && level != "error";
  expectation.logLevel = level;
  expectation.proxyURL = settings->proxyURL;
  expectation.proxyKey = KeysOf(*settings).proxyURL;
  return expectation;
}

StartJudge::StartJudge(StartExpectation expectation) : expectation_(std::move(expectation)) {}

// The order of events matters. A login wipes earlier login failures and later ones no longer
// count; a started proxy leaves failed_ and cannot return to it, so a name is never in both lists.
// Of repeated proxy failures or fatal lines the first reason is kept.
void StartJudge::Feed(const Event& event) {
  using Kind = Event::Kind;
  switch (event.kind) {
    case Kind::kLoginSuccess:
      loggedIn_ = true;
      runId_ = event.runId;
      loginFailure_.reset();
      break;
    case Kind::kProxiesAdded: proxyList_ = event.proxyList; break;
    case Kind::kProxyStarted:
      if (!contains(started_, event.proxy)) started_.push_back(event.proxy);
      std::erase_if(failed_, [&](const auto& f) { return f.first == event.proxy; });
      break;
    case Kind::kProxyFailed:
      if (!contains(started_, event.proxy) && !containsProxy(failed_, event.proxy)) {
        failed_.emplace_back(event.proxy, event.reason);
      }
      break;
    case Kind::kLoginFailed:
    case Kind::kConnectFailed:
      // frps's refusal is logged twice, as an error and as the retry's warning: the first says it.
      if (!loggedIn_ && !(loginFailure_ && loginFailure_->kind == Kind::kLoginFailed)) loginFailure_ = event;
      break;
    case Kind::kFatal:
      if (!fatal_) fatal_ = event.reason;
      break;
    default: break;
  }
}

// True when frpc is expected to exit by itself: a fatal line, or a failed login with loginFailExit
// set. Decided then gives nothing, and WatchStart waits for the exit or for its time limit.
bool StartJudge::Ending() const {
  // After a login, frpc's verdict is in its proxies' results.
  return !loggedIn_ && (fatal_.has_value() || (loginFailure_ && expectation_.loginFailExit));
}

std::optional<std::vector<std::string>> StartJudge::expectedNames() const {
  if (expectation_.proxies) return expectation_.proxies;
  if (!proxyList_) return std::nullopt;
  // Without the configuration, the names come from each proxy's own line,
  // complete once they make up frpc's list.
  std::vector<std::string> answered = started_;
  for (const auto& [name, why] : failed_) answered.push_back(name);
  if (ListsExactly(*proxyList_, answered)) return answered;
  return std::nullopt;
}

// A snapshot of the facts so far under the outcome the caller picks; whether the two agree is up
// to the caller.
StartVerdict StartJudge::Partial(Outcome outcome) const {
  StartVerdict verdict;
  verdict.outcome = outcome;
  verdict.loggedIn = loggedIn_;
  verdict.runId = runId_;
  verdict.started = started_;
  verdict.failed = failed_;
  if (const auto expected = expectedNames()) {
    for (const std::string& name : *expected) {
      if (!contains(started_, name) && !containsProxy(failed_, name)) verdict.pending.push_back(name);
    }
  } else if (proxyList_) {
    // One entry that can hold several names: with the list "a b c" and a started, it is "b c".
    verdict.pending.push_back(unanswered(*proxyList_, started_, failed_));
  }
  if (fatal_) {
    verdict.reason = *fatal_;
  } else if (loginFailure_) {
    verdict.reason = loginFailure_->reason;
  }
  return verdict;
}

// No value means keep watching. After a login that lasts until each expected name has a result,
// even when some have already failed.
std::optional<StartVerdict> StartJudge::Decided() const {
  if (Ending()) return std::nullopt;  // frpc ends on it: its end is the verdict
  if (loggedIn_) {
    if (!expectedNames()) return std::nullopt;
    StartVerdict verdict = Partial(Outcome::kUp);
    if (!verdict.pending.empty()) return std::nullopt;
    if (!verdict.failed.empty()) verdict.outcome = Outcome::kProxiesFailed;
    return verdict;
  }
  // Reached only with loginFailExit off, since Ending has taken the other case: frpc goes on
  // retrying while this is reported.
  if (loginFailure_) {
    return Partial(loginFailure_->kind == Event::Kind::kLoginFailed ? Outcome::kLoginRefused : Outcome::kUnreachable);
  }
  return std::nullopt;
}

// Returns at the first of these, tested in this order on each look: frpc's exit, an interruption,
// a login failure that frpc survives, a login that has settled, silence from a log that does not
// record logins, and the time limit.
StartVerdict WatchStart(std::vector<LogFollower> logs, const StartExpectation& expectation,
                        const WatchOptions& options) {
  StartJudge judge(expectation);
  const std::vector<std::string> names = expectation.proxies.value_or(std::vector<std::string>{});
  std::vector<std::string> lastLines(logs.size());
  auto take = [&](std::size_t i, const std::string& line) {
    const std::string text = DropColours(line);
    if (!util::unicode::TrimSpace(text).empty()) lastLines[i] = text;
    judge.Feed(ClassifyLine(text, names));
  };
  // Everything written so far; a file that cannot be read now may be readable at the next look.
  auto readAll = [&]() {
    for (std::size_t i = 0; i < logs.size(); ++i) {
      for (;;) {
        auto lines = logs[i].ReadLines();
        if (!lines || lines->empty()) break;
        for (const std::string& line : *lines) take(i, line);
      }
    }
  };
  auto finish = [&](StartVerdict verdict, milliseconds waited) {
    verdict.waited = waited;
    verdict.bound = options.bound;
    // The first log in the caller's order that had any text supplies the line, which need not be
    // the latest one written.
    for (const std::string& line : lastLines) {
      if (!line.empty()) {
        verdict.lastLine = line;
        break;
      }
    }
    return verdict;
  };

  const auto start = steady_clock::now();
  auto nextTick = kTick;
  std::optional<milliseconds> loggedInAt;
  std::optional<milliseconds> decidedAt;
  for (;;) {
    // Asked before the read: every line written before an end is then read.
    const bool running = !options.running || options.running();
    readAll();
    const auto waited = duration_cast<milliseconds>(steady_clock::now() - start);
    if (!running) {
      // frpc may end in the middle of a line; no newline will follow, so the unfinished text is
      // judged as it stands.
      for (std::size_t i = 0; i < logs.size(); ++i) {
        if (const std::string rest = logs[i].TakePartial(); !rest.empty()) take(i, rest);
      }
      // An exit overrides what was learnt before: even with all proxies started the outcome is
      // kExited.
      StartVerdict verdict = judge.Partial(Outcome::kExited);
      verdict.running = false;
      return finish(std::move(verdict), waited);
    }
    // A Ctrl-C already pending ends the wait whatever frpc has logged, so
    // one pressed before the wait began always ends it.
    if (options.giveUp && options.giveUp()) return finish(judge.Partial(Outcome::kInterrupted), waited);
    if (judge.LoggedIn() && !loggedInAt) loggedInAt = waited;
    std::optional<StartVerdict> decided = judge.Decided();
    // No list: a configuration without proxies. A list waits for each name's line.
    if (!decided && !judge.Ending() && loggedInAt && !expectation.proxies && !judge.ProxiesListed() &&
        waited - *loggedInAt >= kProxyListWait) {
      decided = judge.Partial(Outcome::kUp);
      if (!decided->failed.empty()) decided->outcome = Outcome::kProxiesFailed;
    }
    // A login failure is reported at once, with no settle time.
    if (decided && !decided->loggedIn) return finish(std::move(*decided), waited);
    // Logged in: the verdict stands once frpc has stayed up for the settle time.
    if (decided && !decidedAt) decidedAt = waited;
    // decided is worked out afresh on each look, so a proxy that recovers meanwhile still changes
    // the result. With a settle time of 300 ms and a first decision at 120 ms, the return comes at
    // the first look from 420 ms on.
    if (decided && waited - *decidedAt >= options.settle) return finish(std::move(*decided), waited);
    // At a level that hides the login line, silence is all there is to go on: no failure within
    // options.quiet gives kUnconfirmed, not success.
    if (!decided && !judge.Ending() && !expectation.loginLogged && waited >= options.quiet && !judge.LoggedIn()) {
      return finish(judge.Partial(Outcome::kUnconfirmed), waited);
    }
    // The limit applies only while undecided; a decision in its settle time may run past it. After
    // a login it is proxy results that are missing, hence kProxiesFailed with the unanswered names
    // in pending.
    if (!decided && waited >= options.bound) {
      StartVerdict verdict = judge.Partial(judge.LoggedIn() ? Outcome::kProxiesFailed : Outcome::kTimedOut);
      return finish(std::move(verdict), waited);
    }
    if (options.waiting && waited >= nextTick) {
      options.waiting(waited);
      // Counted from this look, not from the planned tick, so a slow look does not bring several
      // calls in a row: a call at 130 ms sets the next to 230 ms.
      nextTick = waited + kTick;
    }
    std::this_thread::sleep_for(waited < kFineTime ? kFineStep : kCoarseStep);
  }
}

std::vector<std::string> DescribeVerdict(const StartVerdict& verdict, const StartExpectation& expectation) {
  const std::string server = serverName(expectation);
  const std::string reason = PrintableLine(util::unicode::TrimSpace(verdict.reason));
  // Holds for both outcomes that use it, since Decided gives kLoginRefused and kUnreachable only
  // when loginFailExit is off.
  const std::string retrying = "frpc 仍在运行，会继续重试登录（loginFailExit = false）；隧道尚未建立";
  std::vector<std::string> lines;
  switch (verdict.outcome) {
    case Outcome::kUp:
      // No started proxy under kUp means the configuration has none: a failed or pending one would
      // have led to another outcome.
      lines.push_back("已登录服务器 " + server +
                      (verdict.started.empty() ? "（配置中没有代理）" : "，代理已启动：" + joined(verdict.started)));
      break;
    case Outcome::kProxiesFailed: {
      lines.push_back("已登录服务器 " + server +
                      (verdict.started.empty() ? "，没有代理启动成功" : "，代理已启动：" + joined(verdict.started)));
      std::string failed;
      for (const auto& [name, why] : verdict.failed) {
        util::AppendListed(failed, util::unicode::Escape(name) + "（" + PrintableLine(why) + "）");
      }
      // Under this outcome names are pending only when the time limit ran out, so the bound is the
      // time to show.
      for (const std::string& name : verdict.pending) {
        util::AppendListed(failed, util::unicode::Escape(name) + "（" + seconds(verdict.bound) + "内没有结果）");
      }
      lines.push_back("代理启动失败：" + failed + "；frpc 仍在运行，会定时重试启动这些代理");
      break;
    }
    case Outcome::kLoginRefused:
      lines.push_back("服务器 " + server + " 拒绝登录：" + reason);
      lines.push_back(retrying);
      break;
    case Outcome::kUnreachable:
      // unreachable gets the raw reason because it matches frpc's own words; the printable form is
      // for display.
      lines.push_back(unreachable(verdict.reason, expectation) + "：" + reason);
      lines.push_back(retrying);
      break;
    case Outcome::kTimedOut:
      lines.push_back("等待 " + seconds(verdict.bound) + "（frpc 的连接超时 " + seconds(kDialTimeout) +
                      "加余量）仍未登录服务器 " + server + (reason.empty() ? "" : "，最后的错误：" + reason));
      lines.push_back(verdict.running ? "frpc 仍在运行，隧道尚未建立" : "frpc 已退出");
      break;
    case Outcome::kUnconfirmed:
      if (!expectation.logNotFile.empty()) {
        lines.push_back("frpc 的日志 " + expectation.logNotFile + " 不是普通文件，读不出登录结果：已运行 " + seconds(kQuietTime) +
                        "未报错，但无法确认已登录服务器 " + server);
        break;
      }
      lines.push_back("日志级别为 " + util::unicode::Escape(expectation.logLevel) + "，frpc 不记录登录结果：已运行 " +
                      seconds(kQuietTime) + "未报错，但无法确认已登录服务器 " + server);
      break;
    case Outcome::kInterrupted:
      lines.push_back("没有等到 frpc 登录服务器 " + server + " 的结果（等待被中断）；frpc 仍在运行");
      break;
    case Outcome::kExited:
      // Without a fatal line or a login failure there is no reason to give, and the sentence
      // stands alone.
      lines.push_back("frpc 已退出" + (reason.empty() ? std::string() : "：" + reason));
      break;
  }
  return lines;
}

}  // namespace relaydeck::frpc
