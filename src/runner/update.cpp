// Replacing frpc's executable around the frpc that runs on it: the new file
// is written beside the old one, and the running frpc is stopped only once
// that file accepts the deployed configuration, right before it takes the
// old one's place; what was stopped is started again.
#include <optional>
#include <string>

#include "frpc/launch_record.h"
#include "frpc/program.h"
#include "install/install.h"
#include "install/update.h"
#include "runner/runner.h"
#include "runner/runner_internal.h"
#include "util/cancel.h"
#include "util/fs.h"

namespace relaydeck::runner {

namespace {

// What stands at the executable's path, as far as an update goes: a
// directory is the user's to move, and what cannot run is replaced.
util::Result<frpc::Presence> presenceForUpdate(const std::string& path) {
  auto presence = frpc::Inspect(path);
  if (!presence) return util::Fail(util::Error::Wrap("检查 frpc 目标路径失败: %w", presence.error()));
  if (*presence == frpc::Presence::kDirectory) return util::Fail(frpc::DescribeUnrunnable(*presence, path));
  return presence;
}

// The new executable's verdict on the configuration the restarted frpc will
// read: a file it refuses, or a new file that cannot even be asked, would
// leave the tunnel down after the stop.
util::Status acceptedByNewFile(const std::string& newFile, const util::Environment& env) {
  auto exists = util::Exists(env.ConfigPath);
  if (!exists || !*exists) return {};
  auto accepted = frpc::Verify(newFile, env.ConfigPath);
  if (!accepted) return util::Fail(util::Error::Wrap("%w；未替换 frpc，运行中的 frpc 不受影响", accepted.error()));
  return {};
}

}  // namespace

util::Result<Updated> Runner::Update(std::span<const unsigned char> payload) {
  if (payload.empty()) return util::Fail("embedded frpc binary is empty");
  auto presence = presenceForUpdate(env_.BinaryPath);
  if (!presence) return util::Fail(presence.error());
  Updated updated;
  if (*presence == frpc::Presence::kRunnable) {
    auto comparison = install::CompareWithPayload(env_.BinaryPath, payload);
    if (!comparison) return util::Fail(util::Error::Wrap("检查 frpc 目标路径失败: %w", comparison.error()));
    if (*comparison == install::Comparison::kSame) {
      updated.unchanged = true;
      updated.to = frpc::Version(env_.BinaryPath);
      return updated;
    }
  }
  updated.installed = *presence == frpc::Presence::kMissing || *presence == frpc::Presence::kDanglingLink;
  if (!updated.installed) updated.from = frpc::Version(env_.BinaryPath);

  // Stop, replace and start again run whole: frpc runs on the new file or the old one.
  util::SignalHold hold;
  if (auto made = util::EnsureDir(env_.FrpcDir, 0755); !made) return util::Fail(made.error());
  auto lock = RecordLock::Take(env_.PIDFilePath);
  if (!lock) return util::Fail(lock.error());
  auto facts = gather(true);
  if (!facts) return util::Fail(facts.error());
  // Once the file is replaced, a process that cannot be told apart now could never be proven ours.
  if (facts->record.kind == Record::Kind::kUnverified) return util::Fail(internal::Unverified(facts->record));
  const bool service = facts->mode == ModeService && facts->job->pid != 0;
  const bool background = facts->record.kind == Record::Kind::kOurs;
  // What is stopped is started again: never beside an frpc started by hand.
  if (service || background) facts->strays = internal::StrayFrpcs(env_, *facts);
  if (!facts->strays.empty()) return util::Fail(DescribeStrays(facts->strays, false));
  // The restart reads the deployed file: one frpc has not applied yet would
  // replace what it runs, with no way back.
  const std::int64_t running = background ? facts->record.pid : service ? facts->job->pid : 0;
  if ((service || background) && frpc::RunningConfigOf(env_, running).deployedIsNewer) {
    return util::Fail(
        "部署的配置还没有应用到运行中的 frpc：请先执行 relaydeck -restart 应用它（或恢复之前的配置），再更新 frpc；"
        "未替换 frpc，运行中的 frpc 不受影响");
  }

  std::optional<Mode> stopped;
  // Why the step before the rename refused it, said as it is; any other
  // failure of the writer is a failed write.
  std::optional<util::Error> notReplaced;
  auto stopForReplacement = [&](const std::string& newFile) -> util::Status {
    if (!service && !background) return {};
    if (auto accepted = acceptedByNewFile(newFile, env_); !accepted) notReplaced = accepted.error();
    // The way back, should the new frpc not come up: what the one stopped here ran.
    if (!notReplaced) (void)frpc::KeepLastGood(env_, running);
    if (!notReplaced && service) {
      if (auto done = auto_->Stop(); done) {
        stopped = Mode(ModeService);
      } else {
        notReplaced = util::Error::Wrap("停止 frpc 失败: %w", done.error());
      }
    }
    if (!notReplaced && background) {
      if (auto done = stopRecorded(facts->record.pid); done) {
        if (!stopped) stopped = Mode(ModeProcess);
      } else {
        notReplaced = util::Error::Wrap("停止 frpc 失败: %w", done.error());
      }
    }
    if (notReplaced) return util::Fail(*notReplaced);
    return {};
  };
  util::Status written = install::WriteFrpcBinary(env_.BinaryPath, payload, stopForReplacement);
  if (!written) written = util::Fail(notReplaced ? *notReplaced : util::Error::Wrap("写入 frpc 二进制失败: %w", written.error()));
  if (stopped) {
    internal::KeepFilesPrivate(env_);
    util::Status started = *stopped == ModeService ? startService(autostart::Job{}) : startProcess();
    if (written) {
      updated.restarted = started ? util::Result<Launched>(Launched{*stopped, launch_.expectation, launch_.verdict})
                                  : util::Result<Launched>(util::Fail(started.error()));
    }
    if (started && launch_.verdict && launch_.verdict->Up()) (void)frpc::KeepLastGood(env_, std::nullopt);
  }
  if (!written) return util::Fail(written.error());
  updated.to = frpc::Version(env_.BinaryPath);
  return updated;
}

}  // namespace relaydeck::runner
