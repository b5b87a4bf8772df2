// A reload: the running frpc applies the deployed file's proxies and visitors
// through its admin API, when nothing it reads only at its start has changed.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frpc/admin_api.h"
#include "frpc/events.h"
#include "frpc/follow.h"
#include "frpc/keys.h"
#include "frpc/launch_record.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "runner/runner.h"
#include "util/fs.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::runner {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(100);
// frpc logs its verdict on a reload before it answers the request: a second
// is ample for the line to be written after the answer, or after a request
// that timed out.
constexpr auto kVerdictInLog = std::chrono::seconds(1);

// frpc's verdict on a reload in the lines it logged since logs' offsets:
// kReloaded, kReloadFailed (reason: its words), or nothing within kVerdictInLog.
std::optional<frpc::Event> reloadVerdict(std::vector<frpc::LogFollower>& logs) {
  const auto deadline = Clock::now() + kVerdictInLog;
  for (;;) {
    for (frpc::LogFollower& log : logs) {
      auto lines = log.ReadLines();
      if (!lines) continue;
      for (const std::string& line : *lines) {
        const frpc::Event event = frpc::ClassifyLine(line);
        if (event.kind == frpc::Event::Kind::kReloaded || event.kind == frpc::Event::Kind::kReloadFailed) return event;
      }
    }
    if (Clock::now() >= deadline) return std::nullopt;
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

// Whether what frpc reads only at its start is what it started with (as
// started tells): false when that cannot be known, a refusal naming the
// settings that changed.
util::Result<bool> startSettingsUnchanged(const frpc::RunningConfig& started, const std::string& deployed,
                                          const frpc::ReadContext& context) {
  if (!started.deployedIsNewer) return true;
  if (!started.known) return false;
  auto startedText = util::ReadFile(started.path);
  if (!startedText) return false;
  auto changed = frpc::StartOnlyChanges(*startedText, deployed, context);
  if (!changed) return false;
  if (changed->empty()) return true;
  std::string names;
  for (const std::string& name : *changed) util::AppendListed(names, util::unicode::Escape(name));
  return util::Fail("frpc 启动后修改了重新加载不会应用的设置：" + names + "；执行 relaydeck -restart 应用（会中断经隧道的连接）");
}

// Whether frpc's proxy list is the one settings configure: the same names,
// and for each the same type, local address and remote port where both tell.
bool listsProxiesOf(const std::vector<frpc::ProxyState>& states, const frpc::Settings& settings) {
  if (states.size() != settings.proxies.size()) return false;
  for (const frpc::ProxySettings& proxy : settings.proxies) {
    const auto state = std::find_if(states.begin(), states.end(), [&](const frpc::ProxyState& s) { return s.name == proxy.name; });
    if (state == states.end()) return false;
    if (!state->type.empty() && util::unicode::ToLowerString(state->type) != util::unicode::ToLowerString(proxy.type)) return false;
    if (proxy.localPort && !state->localAddr.empty() &&
        state->localAddr != proxy.localIP + ":" + std::to_string(*proxy.localPort)) {
      return false;
    }
    if (proxy.remotePort && !state->remoteAddr.empty() && !state->remoteAddr.ends_with(":" + std::to_string(*proxy.remotePort))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void SettleReload(const util::Environment& env, const Facts& facts) {
  auto asked = util::ReadFile(frpc::UnknownReloadPath(env));
  if (!asked) return;
  // A start meanwhile records its own copy: never overwritten with this.
  RecordLock lock = RecordLock::TakeIfPossible(env.PIDFilePath);
  const std::optional<std::int64_t> pid = OurRunningPid(facts);
  if (!pid || !frpc::RunningConfigOf(env, *pid).reloadUnknown) return;
  const std::string record = frpc::LaunchRecordPath(env);
  auto kept = util::ReadFile(record);
  if (!kept) return;
  const frpc::ReadContext context = frpc::ProcessContext(env.BaseDir);
  auto before = frpc::ReadSettings(*kept, context);
  auto after = frpc::ReadSettings(*asked, context);
  if (!before || !after) return;
  // frpc re-reads the file it was started with: the API's settings are the copy's.
  auto states = frpc::AskProxyStates(env.BinaryPath, record, frpc::kAdminApiTimeout);
  if (!states) return;
  const bool old = listsProxiesOf(*states, *before), applied = listsProxiesOf(*states, *after);
  // A list both (or neither) configure tells nothing.
  if (old == applied) return;
  (void)frpc::SettleUnknownReload(env, *pid, applied);
}

util::Result<Reloaded> Runner::Reload() {
  Reloaded reloaded;
  auto facts = InspectAndTidy(true);
  if (!facts) return util::Fail(facts.error());
  SettleReload(env_, *facts);
  reloaded.facts = std::move(*facts);
  reloaded.pid = OurRunningPid(reloaded.facts);
  if (!reloaded.pid) return reloaded;
  const std::int64_t pid = *reloaded.pid;

  // frpc's verdict first: a file it refuses is said in its words.
  if (auto runnable = frpc::RequireRunnable(env_.BinaryPath); !runnable) return util::Fail(runnable.error());
  auto exists = util::Exists(env_.ConfigPath);
  if (!exists) return util::Fail(exists.error());
  if (!*exists) return util::Fail(std::string(frpc::kConfigMissing));
  if (auto verdict = frpc::Verify(env_.BinaryPath, env_.ConfigPath); !verdict) return util::Fail(verdict.error());
  auto text = util::ReadFile(env_.ConfigPath);
  if (!text) return util::Fail(text.error());
  const frpc::ReadContext context = frpc::ProcessContext(env_.BaseDir);
  auto settings = frpc::ReadSettings(*text, context);
  if (!settings) {
    return util::Fail("relaydeck 读不出配置中的设置（" + util::unicode::Escape(settings.error().message()) +
                      "），无法确认能否重新加载；执行 relaydeck -restart 应用配置（会中断经隧道的连接）");
  }
  reloaded.settings = std::move(*settings);
  if (!reloaded.settings.webServerPort) {
    const frpc::KeyNames& keys = frpc::KeysOf(reloaded.settings);
    return util::Fail("配置未开启 frpc 的管理接口。在 " + util::unicode::Escape(env_.ConfigPath) +
                      std::string(keys.commonPlace) + "设置 " + frpc::AdminApiSettings(keys) +
                      "，执行一次 relaydeck -restart 后即可重新加载；或者直接执行 relaydeck -restart 应用配置（会中断经隧道的连接）");
  }

  // A reload applies the proxies and visitors only: what frpc reads at its
  // start alone must be what it was started with.
  frpc::RunningConfig started = frpc::RunningConfigOf(env_, pid);
  // After a reload of unknown outcome the copy still holds what frpc read at
  // its start: no reload changes that.
  if (started.reloadUnknown) started = {true, frpc::LaunchRecordPath(env_), true};
  auto unchanged = startSettingsUnchanged(started, *text, context);
  if (!unchanged) return util::Fail(unchanged.error());
  reloaded.startSettingsKnown = *unchanged;

  // frpc re-reads the file it was started with, which is the copy of its
  // start when a failed enable brought it back on what it ran: the copy holds
  // the deployed text while frpc is asked, and its own again unless frpc
  // applied it.
  std::optional<std::string> ranOn;
  if (reloaded.startSettingsKnown && started.deployedIsNewer && started.path == frpc::LaunchRecordPath(env_)) {
    if (auto kept = util::ReadFile(started.path)) ranOn = std::move(*kept);
  }
  if (ranOn) {
    if (auto recorded = frpc::RecordReload(env_, pid); !recorded) reloaded.unrecorded = recorded.error();
  }

  std::vector<frpc::LogFollower> logs = frpc::FollowFrpcLogs(env_);
  reloaded.applied = frpc::AskReload(env_.BinaryPath, env_.ConfigPath, frpc::kAdminApiTimeout);
  // A refusal's reason is only in frpc's log; a request that timed out may
  // have been applied all the same, which frpc's log says too.
  const bool refused = !reloaded.applied && reloaded.applied.error().Is(frpc::ErrReloadRefused());
  const bool timedOut = !reloaded.applied && reloaded.applied.error().Is(util::ErrTimedOut());
  if (refused || timedOut) {
    const std::optional<frpc::Event> verdict = reloadVerdict(logs);
    if (verdict && verdict->kind == frpc::Event::Kind::kReloadFailed) {
      reloaded.refusalReason = frpc::PrintableLine(verdict->reason);
      if (timedOut) reloaded.applied = util::Fail(frpc::ErrReloadRefused());
    } else if (verdict && timedOut) {
      reloaded.applied = {};
    }
  }
  // A request that timed out with nothing in frpc's log may still be applied:
  // neither file is recorded as what frpc runs until its proxy list tells.
  reloaded.outcomeUnknown = timedOut && !reloaded.applied && reloaded.refusalReason.empty();
  if (!reloaded.applied) {
    // What the copy held before is what frpc still runs, or may run; putting
    // it back is all that can be done, and a failure shows as a stale frpc in -doctor.
    if (ranOn && !reloaded.unrecorded) (void)frpc::RestoreRecord(env_, pid, *ranOn);
    if (reloaded.outcomeUnknown) (void)frpc::RecordUnknownReload(env_, pid, *text);
    reloaded.unrecorded.reset();
    return reloaded;
  }
  if (reloaded.startSettingsKnown && !ranOn) {
    if (auto recorded = frpc::RecordReload(env_, pid); !recorded) reloaded.unrecorded = recorded.error();
  }
  // What an earlier reload left unknown is moot: frpc applied the deployed file now.
  if (!reloaded.unrecorded) (void)frpc::SettleUnknownReload(env_, pid, false);
  reloaded.states = settledStates(env_);
  return reloaded;
}

}  // namespace relaydeck::runner
