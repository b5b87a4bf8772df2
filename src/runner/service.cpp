// Handing frpc over between the background process and the launchd agent.
#include "runner/runner.h"
#include "runner/runner_internal.h"

#include "autostart/launchd.h"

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

}  // namespace

util::Result<Launched> Runner::EnableService() {
  // The background frpc is never stopped without the agent's taking over or
  // it running again: the caller holds the ending signals (see runner.h).
  if (!auto_) return util::Fail("不支持的自启平台");
  if (auto found = ensureBinaryAndConfig(); !found) return util::Fail(found.error());
  // Everything that can refuse the agent does so before anything changes:
  // a configuration frpc refuses would have launchd restart it for ever.
  if (auto accepted = checkConfiguration(); !accepted) return util::Fail(accepted.error());
  if (auto carried = auto_->CheckEnable(); !carried) return util::Fail(carried.error());
  auto agent = auto_->InstalledAgent();
  if (!agent) return util::Fail(agent.error());
  if (agent->installed && !agent->ours) {
    return util::Fail(DescribeForeignAgent(*agent) + "；如要改由本目录自启，请先执行 -disable-service");
  }
  // A lock that cannot be had here cannot be held by a start either.
  RecordLock lock = RecordLock::TakeIfPossible(env_.PIDFilePath);
  auto job = auto_->Status();
  if (!job) return util::Fail(job.error());
  const Record record = ReadRecord(env_);
  if (record.kind == Kind::kUnverified) return util::Fail(internal::Unverified(record));
  Facts found;
  found.record = record;
  found.job = std::move(*job);
  found.strays = internal::StrayFrpcs(env_, found);
  if (!found.strays.empty()) return util::Fail(DescribeStrays(found.strays, !RunningPid(found)));

  // One frpc per directory: the agent's replaces the background one.
  const bool handedOver = record.kind == Kind::kOurs;
  // What it runs on, kept before this enable records its own start: a
  // failed enable brings it back as it ran.
  std::optional<std::string> ranOn;
  if (handedOver) {
    if (const frpc::RunningConfig ran = frpc::RunningConfigOf(env_, record.pid); ran.deployedIsNewer && ran.known) {
      if (auto text = util::ReadFile(ran.path)) ranOn = std::move(*text);
    }
    if (auto stopped = stopRecorded(record.pid); !stopped) return util::Fail(stopped.error());
  }
  const bool agentWasThere = agent->installed;
  internal::KeepFilesPrivate(env_);
  std::vector<frpc::LogFollower> logs = followLogs();
  (void)frpc::RecordLaunch(env_);
  auto enabled = auto_->Enable();
  // Watched as a start is: an agent whose frpc ends is no autostart.
  if (enabled) {
    enabled = watchService(std::move(logs), 0);
    // One launchd has yet to start stays: it runs frpc, alone, once launchd does.
    if (!enabled && enabled.error().Is(ErrNotSpawned())) return util::Fail(enabled.error());
    // The agent goes again, unless it was there before this enable: then it
    // stays, unloaded. What cannot be undone shows in the next status.
    if (!enabled) (void)(agentWasThere ? auto_->Stop() : auto_->Disable());
  }
  if (enabled) {
    launch_.mode = Mode(ModeService);
    return launch_;
  }
  if (!handedOver) return util::Fail(enabled.error());
  // A failed enable leaves frpc running as it found it, on what it ran.
  if (auto restarted = restartAsItRan(ranOn); !restarted) {
    return util::Fail(enabled.error().message() + "；后台 frpc 已停止，重新启动失败: " + restarted.error().message());
  }
  const std::string pid = std::to_string(ReadRecord(env_).pid);
  return util::Fail(util::Error::Wrap(
      "%w；之前运行的后台 frpc 已" + std::string(ranOn ? "按它原来的配置" : "") + "重新启动 (pid=" + pid + ")", enabled.error()));
}

// The background frpc again, on the text it ran when that is not the
// deployed file's: from the copy of its start, rewritten, so that the copy
// speaks for this start.
util::Status Runner::restartAsItRan(const std::optional<std::string>& ranOn) {
  if (!ranOn) return startProcess();
  util::Environment previous = env_;
  previous.ConfigPath = frpc::LaunchRecordPath(env_);
  if (auto kept = util::AtomicWriteFile(previous.ConfigPath, *ranOn, 0600); !kept) return kept;
  return startProcess(previous);
}

util::Result<Runner::Disabled> Runner::DisableService() {
  if (!auto_) return util::Fail("不支持的自启平台");
  auto agent = auto_->InstalledAgent();
  if (!agent) return util::Fail(agent.error());
  Disabled done;
  if (!agent->installed) return done;
  if (!agent->ours) {
    // Only an agent whose frpc is gone with its directory is anybody's to remove.
    auto present = agent->program.empty() ? util::Result<bool>(true) : util::Exists(agent->program);
    if (!present || *present) {
      return util::Fail(DescribeForeignAgent(*agent) + "；如要卸载，请在该目录中执行 -disable-service");
    }
    done.formerOwner = agent->program;
  }
  const bool running = agent->job && agent->job->loaded && agent->job->pid != 0;
  if (auto disabled = auto_->Disable(); !disabled) return util::Fail(disabled.error());
  done.removed = true;
  done.stoppedFrpc = running;
  done.noLogin = agent->job && agent->job->noLogin;
  return done;
}

}  // namespace relaydeck::runner
