#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frpc/admin_api.h"
#include "frpc/events.h"
#include "frpc/follow.h"
#include "frpc/keys.h"
#include "frpc/launch_record.h"
#include "frpc/log.h"
#include "frpc/settings.h"
#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/fs.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(100);

// frpc's reason for refusing a reload, from the lines it logged since logs'
// offsets: it logs the reason before it answers, and its answer carries none.
std::string refusalReason(std::vector<frpc::LogFollower>& logs) {
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    for (frpc::LogFollower& log : logs) {
      auto lines = log.ReadLines();
      if (!lines) continue;
      for (const std::string& line : *lines) {
        const frpc::Event event = frpc::ClassifyLine(line);
        if (event.kind == frpc::Event::Kind::kReloadFailed) return frpc::PrintableLine(event.reason);
      }
    }
    if (Clock::now() >= deadline) return "";
    std::this_thread::sleep_for(kPoll);
  }
}

// Each proxy's state once frps has answered for every proxy the reload
// started, or at kReloadSettleTime.
util::Result<std::vector<frpc::ProxyState>> settledStates(const util::Environment& env) {
  const auto deadline = Clock::now() + frpc::kReloadSettleTime;
  for (;;) {
    auto states = frpc::AskProxyStates(env.BinaryPath, env.ConfigPath, frpc::kAdminApiTimeout);
    if (!states || std::none_of(states->begin(), states->end(), frpc::Starting) || Clock::now() >= deadline) {
      return states;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

util::Status HandleReload(util::Environment env, util::Output& out, util::Output& err) {
  auto fail = [&err](const std::string& why) -> util::Status {
    err << "重新加载失败：" + why + "\n";
    return util::Fail(why);
  };
  // launchctl as root answers for the system domain, not for this user's agent.
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  auto facts = runner::New(env).Query(true);
  if (!facts) return fail(facts.error().message());
  const std::optional<std::int64_t> pid = runner::OurRunningPid(*facts);
  if (!pid) {
    if (!facts->strays.empty()) return fail(runner::FormatStatus(*facts));
    if (facts->agentElsewhere) {
      return fail("运行中的 frpc 属于另一个目录（" + util::unicode::Escape(*facts->agentDirectory) +
                  "）的自启服务，用的是那里的配置；请在那个目录中执行 relaydeck -reload");
    }
    return fail("frpc 未运行；执行 relaydeck -start 启动 frpc（启动时即使用当前配置）");
  }

  auto verdict = VerifyDeployed(env);
  if (!verdict) return fail(verdict.error().message());
  auto text = util::ReadFile(env.ConfigPath);
  if (!text) return fail(text.error().message());
  const frpc::ReadContext context = frpc::ProcessContext(env.BaseDir);
  auto settings = frpc::ReadSettings(*text, context);
  if (!settings) {
    return fail("relaydeck 读不出配置中的设置（" + util::unicode::Escape(settings.error().message()) +
                "），无法确认能否重新加载；执行 relaydeck -restart 应用配置（会中断经隧道的连接）");
  }
  if (!settings->webServerPort) {
    const frpc::KeyNames& keys = frpc::KeysOf(*settings);
    return fail("配置未开启 frpc 的管理接口。在 " + util::unicode::Escape(env.ConfigPath) + std::string(keys.commonPlace) +
                "设置 " + frpc::AdminApiSettings(keys) +
                "，执行一次 relaydeck -restart 后即可重新加载；或者直接执行 relaydeck -restart 应用配置（会中断经隧道的连接）");
  }

  // A reload applies the proxies and visitors only: what frpc reads at its
  // start alone must be what it was started with.
  const frpc::RunningConfig started = frpc::RunningConfigOf(env, *pid);
  bool startKnown = !started.deployedIsNewer;
  if (started.deployedIsNewer && started.known) {
    auto startedText = util::ReadFile(started.path);
    auto changed = startedText ? frpc::StartOnlyChanges(*startedText, *text, context)
                               : util::Result<std::vector<std::string>>(util::Fail(startedText.error()));
    if (changed && !changed->empty()) {
      std::string names;
      for (const std::string& name : *changed) util::AppendListed(names, util::unicode::Escape(name));
      return fail("frpc 启动后修改了重新加载不会应用的设置：" + names +
                  "；执行 relaydeck -restart 应用（会中断经隧道的连接）");
    }
    startKnown = changed.has_value();
  }
  if (!startKnown) {
    err << "警告：无法得知运行中的 frpc 启动时的配置，不能确认服务器、认证、传输、日志与管理接口的设置没有改过；"
           "重新加载只应用代理与访问者，这些设置改过的话请执行 relaydeck -restart\n";
  }

  std::vector<frpc::LogFollower> logs = frpc::FollowFrpcLogs(env);
  if (auto reloaded = frpc::AskReload(env.BinaryPath, env.ConfigPath, frpc::kAdminApiTimeout); !reloaded) {
    if (reloaded.error().Is(frpc::ErrReloadRefused())) {
      const std::string said = reloaded.error().message();
      const std::string reason = refusalReason(logs);
      return fail(reason.empty() ? "frpc 没有接受新配置（" + util::unicode::Escape(util::unicode::TrimSpace(said)) +
                                       "），原因见 frpc 的日志（relaydeck -logs）"
                                 : "frpc 没有接受新配置：" + reason);
    }
    return fail(frpc::DescribeAdminApiFailure(reloaded.error(), *settings));
  }
  if (startKnown) {
    if (auto recorded = frpc::RecordReload(env, *pid); !recorded) {
      err << "警告：未能记下重新加载后的配置（" + recorded.error().message() + "），-doctor 可能仍说 frpc 在用旧配置\n";
    }
  }
  out << "frpc 已重新加载配置（pid=" + std::to_string(*pid) + "，进程未重启，未改动的代理上的连接不受影响）\n";

  auto states = showProxyStates(settledStates(env), *settings, out, err);
  if (!states) return util::Fail(states.error());
  std::string failed;
  for (const frpc::ProxyState& proxy : *states) {
    if (proxy.status == "running") continue;
    const std::string why = frpc::Starting(proxy) ? std::to_string(frpc::kReloadSettleTime.count()) + " 秒内没有结果"
                                                  : util::unicode::Escape(proxy.error.empty() ? proxy.status : proxy.error);
    util::AppendListed(failed, util::unicode::Escape(proxy.name) + "（" + why + "）");
  }
  if (failed.empty()) return {};
  const std::string line = "代理启动失败：" + failed + "；frpc 仍在运行，会定时重试启动这些代理";
  err << line + "\n";
  return util::Fail(line);
}

}  // namespace relaydeck::menu
