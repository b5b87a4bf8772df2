// What the runner knows of frpc, the PID file and the agent, gathered once per call.
#include "runner/runner.h"
#include "runner/runner_internal.h"

#include "autostart/launchd.h"
#include "autostart/wake.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "frpc/connection.h"
#include "frpc/launch_record.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "frpc/settings.h"
#include "util/cancel.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::runner {

namespace {

using Kind = Record::Kind;

std::string pidList(const std::vector<std::int64_t>& pids, std::string_view prefix, std::string_view separator) {
  std::string text;
  for (const std::int64_t pid : pids) text += (text.empty() ? "" : std::string(separator)) + std::string(prefix) + std::to_string(pid);
  return text;
}

}  // namespace

// Why the recorded process could not be told apart is part of the text only:
// a missing frpc behind it must not read as a missing PID file to Restart.
util::Error internal::Unverified(const Record& record) {
  return util::Error("无法确认 PID 文件中的进程 " + std::to_string(record.pid) +
                     " 是本目录的 frpc（未发送信号，PID 文件保留）: " + (record.problem ? record.problem->message() : ""));
}

std::vector<std::int64_t> internal::StrayFrpcs(const util::Environment& env, const Facts& facts) {
  std::vector<std::int64_t> strays;
  auto found = util::ProcessesRunning(env.BinaryPath);
  // Processes that cannot be listed hide no frpc that could be shown.
  if (!found) return strays;
  // Another relaydeck's `frpc verify` or `frpc status` is no frpc of its own.
  // Told apart after the tasks those forked are (a sanitizer's helper as one
  // exits runs frpc's file too): their parent must still be in the list.
  const auto self = util::OwnExecutable();
  for (const std::int64_t pid : IndependentFrpcs(*found, ::getpid())) {
    if (pid == facts.record.pid || (facts.job && pid == facts.job->pid)) continue;
    const auto process = std::find_if(found->begin(), found->end(), [&](const util::ProcessOfFile& p) { return p.pid == pid; });
    if (self && util::ProcessRunsExecutable(process->parent, *self).value_or(false)) continue;
    strays.push_back(pid);
  }
  return strays;
}

std::vector<std::int64_t> IndependentFrpcs(const std::vector<util::ProcessOfFile>& found, std::int64_t self) {
  std::vector<std::int64_t> independent;
  for (const util::ProcessOfFile& process : found) {
    if (process.parent == self) continue;
    const bool forkedByAnother = std::any_of(found.begin(), found.end(), [&](const util::ProcessOfFile& other) {
      return other.pid == process.parent;
    });
    if (!forkedByAnother) independent.push_back(process.pid);
  }
  return independent;
}

std::string DescribeForeignAgent(const autostart::Agent& agent) {
  if (agent.program.empty()) return "自启服务不属于本目录（无法读出它运行的程序）";
  return "自启服务属于另一个目录：" + util::unicode::Escape(agent.program);
}

std::string DescribeStrays(const std::vector<std::int64_t>& strays, bool alone) {
  const std::string pids = pidList(strays, "pid=", "、");
  std::string text = alone ? "frpc 正在运行 (" + pids + ")，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）"
                           : "另有本目录的 frpc 在运行 (" + pids + ")，不是由 relaydeck 启动的";
  return text + "\nrelaydeck 不会停止或重启它：请自行结束它（kill " + pidList(strays, "", " ") + "），再执行 relaydeck -start";
}

Running RunningOf(const Facts& facts) {
  // Our background frpc runs whatever launchd says of the agent beside it.
  if (facts.record.kind == Kind::kOurs) return Running::kYes;
  if (facts.mode == ModeService) {
    if (!facts.job) return Running::kUnknown;
    return facts.job->loaded && facts.job->pid != 0 ? Running::kYes : Running::kNo;
  }
  if (facts.record.kind == Kind::kUnverified || facts.record.kind == Kind::kInvalid) return Running::kUnknown;
  return Running::kNo;
}

std::optional<std::int64_t> OurRunningPid(const Facts& facts) {
  if (RunningOf(facts) != Running::kYes || facts.agentElsewhere) return std::nullopt;
  return RunningPid(facts);
}

std::optional<std::int64_t> RunningPid(const Facts& facts) {
  if (facts.record.kind == Kind::kOurs) return facts.record.pid;
  if (facts.job && facts.job->pid != 0) return facts.job->pid;
  return std::nullopt;
}

Runner::Runner(util::Environment env, std::unique_ptr<autostart::Manager> autostart)
    : env_(std::move(env)), auto_(std::move(autostart)) {}

Runner New(util::Environment env) {
  auto manager = autostart::NewManager(env);
  return Runner(std::move(env), std::move(manager));
}

util::Result<Facts> Runner::gather(bool withJob) {
  Facts facts;
  if (auto_) {
    // An agent that cannot be looked at may run frpc: no mode can be decided.
    auto agent = auto_->InstalledAgent();
    // A HOME that is no directory holds no agent for launchd to load.
    if (!agent && agent.error().errnum() == ENOTDIR) {
      autostartUnreadable_ = agent.error();
      agent = autostart::Agent{};
    }
    if (!agent) return util::Fail(agent.error());
    if (agent->installed) {
      if (agent->ours) {
        facts.mode = Mode(ModeService);
        facts.agentDirectory = agent->workingDirectory;
        facts.agentElsewhere = agent->workingDirectory && !util::SameFile(*agent->workingDirectory, env_.BaseDir);
      } else {
        facts.foreignAgent = *agent;
      }
    }
    facts.job = std::move(agent->job);
    // Kept whatever the job turns out to be: no session is no session for any agent.
    if (facts.job) facts.graphicalSession = !facts.job->noLogin;
  }
  facts.record = ReadRecord(env_);
  // The agent's frpc, its file deleted under it, is the agent's, not a background one.
  if (facts.record.filesDeleted && facts.job && facts.job->pid == facts.record.pid) facts.record = Record{};
  facts.deployed = frpc::ReadDeployedSettings(env_);
  // Another directory's job is none of ours; a service-mode look asks
  // launchd for it, and any keeps what InstalledAgent already said of it.
  if (facts.mode != ModeService) facts.job.reset();
  if (!withJob || facts.mode != ModeService) return facts;
  if (!facts.job) {
    auto job = auto_->Status();
    if (!job) return util::Fail(job.error());
    facts.job = std::move(*job);
    facts.graphicalSession = !facts.job->noLogin;
  }
  // launchd keeps a disabled job loaded on recent macOS: one that does not
  // run may be switched off too.
  if (!facts.job->noLogin && (!facts.job->loaded || facts.job->pid == 0)) {
    auto off = auto_->SwitchedOff();
    if (!off) return util::Fail(off.error());
    facts.switchedOff = *off;
  }
  return facts;
}

void Runner::gatherConnection(Facts& facts) const {
  const auto pid = OurRunningPid(facts);
  if (!pid) return;
  facts.runningConfig = frpc::RunningConfigOf(env_, *pid);
  facts.connection = frpc::ConnectionOf(env_, *pid, *facts.runningConfig);
  facts.connection->wokeAt = autostart::LastWake();
  facts.connection->seenAt = std::chrono::system_clock::now();
}

util::Result<Facts> Runner::InspectAndTidy(bool withStrays) {
  RecordLock lock = RecordLock::TakeIfPossible(env_.PIDFilePath);
  auto facts = gather(true);
  if (!facts) return util::Fail(facts.error());
  // Under the lock: a start's frpc is recorded before anyone looks.
  if (withStrays) facts->strays = internal::StrayFrpcs(env_, *facts);
  facts->startWaiting = StartWaiting::Held(env_.PIDFilePath);
  Record& record = facts->record;
  // Only a removal that happened may be reported as a clean-up.
  if (record.kind == Kind::kStale) record.problem = RemovePIDFile(env_.PIDFilePath);
  if (record.kind == Kind::kUnverified) return util::Fail(internal::Unverified(record));
  // Beside a loaded agent a PID file that names nothing is no frpc to report.
  if (record.kind == Kind::kInvalid && facts->mode == ModeProcess) return util::Fail(*record.problem);
  gatherConnection(*facts);
  if (!RunningPid(*facts) && facts->strays.empty() && !facts->foreignAgent) facts->lastWords = frpc::LastWordsOf(env_);
  return facts;
}

util::Result<Facts> Runner::Look(const LookFor& what) {
  auto facts = InspectAndTidy(what.strays);
  if (!facts) return facts;
  facts->autostartUnreadable = autostartUnreadable_;
  // Settling names what frpc runs with: read again after it.
  if (what.settleReload && facts->runningConfig && facts->runningConfig->reloadUnknown) {
    SettleReload(env_, *facts);
    gatherConnection(*facts);
  }
  facts->installed = frpc::Installed(env_);
  if (what.complete && facts->installed) facts->version = frpc::KnownVersion(env_);
  if (what.complete && facts->foreignAgent && auto_ && !(facts->foreignAgent->job && facts->foreignAgent->job->loaded)) {
    facts->foreignSwitchedOff = auto_->SwitchedOff();
  }
  // Another directory's agent runs with that directory's configuration and log.
  if (what.proxies && OurRunningPid(*facts)) facts->proxies = AskProxies(*facts);
  return facts;
}

util::Result<Facts> Runner::Inspect() {
  RecordLock lock = RecordLock::TakeIfPossible(env_.PIDFilePath);
  auto facts = gather(true);
  if (!facts) return facts;
  facts->strays = internal::StrayFrpcs(env_, *facts);
  gatherConnection(*facts);
  return facts;
}

}  // namespace relaydeck::runner
