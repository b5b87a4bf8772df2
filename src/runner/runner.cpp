#include "runner/runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "util/fd.h"
#include "util/fs.h"
#include "util/process.h"

namespace relaydeck::runner {

namespace {

constexpr auto kStopTimeout = std::chrono::seconds(5);
constexpr auto kCloseLook = std::chrono::milliseconds(100);
constexpr auto kCloseLookStep = std::chrono::milliseconds(10);

// Only existence matters here; whether it can be executed shows at the launch.
util::Status requireFile(const std::string& path, const char* missingMessage) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return {};
  if (errno == ENOENT) return util::Fail(missingMessage);
  return util::FailErrno(errno, "stat", path);
}

// Whether pid is a live process that may be our frpc. A process that provably
// runs another program (the id was reused after a crash or a reboot) is not
// ours to report or signal; one we cannot look into is given the benefit.
bool isOurFrpc(std::int64_t pid, const std::string& binaryPath) {
  if (!util::ProcessExists(pid)) return false;
  return util::ProcessRunsExecutable(pid, binaryPath) != util::ExecutableMatch::kDiffers;
}

// frpc normally ends within milliseconds of signal 15: look closely at first,
// so such a stop returns at once, then probe every 200 ms up to the deadline.
bool waitForExit(std::int64_t pid) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  auto pause = milliseconds(1);
  while (steady_clock::now() - start < kCloseLook) {
    if (!util::ProcessExists(pid)) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, kCloseLookStep);
  }
  return util::WaitProcessExit(pid, duration_cast<milliseconds>(start + kStopTimeout - steady_clock::now()));
}

// Removes a PID file that names no frpc of ours. Losing this race or this
// permission changes nothing: the next query finds the same stale file.
void removeStalePIDFile(const std::string& path) { (void)::unlink(path.c_str()); }

// An exclusive lock beside the PID file, held by a start from the "already
// running?" check to the PID write, and by whatever removes the PID file, so
// that two starts cannot both launch and no record of a fresh launch is
// removed. Close-on-exec: frpc must never inherit it.
util::Result<util::UniqueFd> lockPIDFile(const std::string& pidFilePath) {
  const std::string path = pidFilePath + ".lock";
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) return util::FailErrno(errno, "open", path);
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return util::FailErrno(errno, "flock", path);
  }
  return fd;
}

// The same lock for a stop or a clean-up, when it can be had. One that cannot
// be opened (no frpc directory, a read-only one) cannot be held by a start
// either, and a stop must still work there.
util::UniqueFd lockPIDFileIfPossible(const std::string& pidFilePath) {
  if (auto lock = lockPIDFile(pidFilePath)) return std::move(*lock);
  util::UniqueFd fd(::open((pidFilePath + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
  while (fd && ::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return {};
  }
  return fd;
}

}  // namespace

const util::Error& ErrNotRunning() {
  static const util::Error kError("frpc process not running");
  return kError;
}

Runner::Runner(util::Environment env, std::unique_ptr<autostart::Manager> autostart)
    : env_(std::move(env)), auto_(std::move(autostart)) {}

Runner New(util::Environment env) {
  auto manager = autostart::NewManager(env);
  return Runner(std::move(env), std::move(manager));
}

bool Runner::serviceMode() {
  if (!auto_) return false;
  // A failed query means process mode; the failure is not shown on purpose.
  auto installed = auto_->IsInstalled();
  return installed && *installed;
}

util::Result<Mode> Runner::Start() {
  if (auto found = ensureBinaryAndConfig(); !found) return util::Fail(found.error());
  if (serviceMode()) {
    if (auto started = auto_->Start(); !started) return util::Fail(started.error());
    return Mode(ModeService);
  }
  if (auto started = startProcess(); !started) return util::Fail(started.error());
  return Mode(ModeProcess);
}

util::Result<Mode> Runner::Stop() {
  if (serviceMode()) {
    if (auto stopped = auto_->Stop(); !stopped) return util::Fail(stopped.error());
    return Mode(ModeService);
  }
  // Stopping an frpc that is not running is success.
  if (auto stopped = stopProcess(); !stopped && !stopped.error().Is(ErrNotRunning())) {
    return util::Fail(stopped.error());
  }
  return Mode(ModeProcess);
}

util::Result<Mode> Runner::Restart() {
  auto stopped = Stop();
  if (!stopped && !util::IsNotExist(stopped.error()) && !stopped.error().Is(ErrNotRunning())) return stopped;
  return Start();
}

util::Result<std::string> Runner::Status() {
  if (serviceMode()) return auto_->Status();
  auto pid = util::ReadPID(env_.PIDFilePath);
  if (!pid) {
    if (util::IsNotExist(pid.error())) return std::string("frpc 未运行（PID 文件不存在）");
    return util::Fail(pid.error());
  }
  if (isOurFrpc(*pid, env_.BinaryPath)) return "frpc 正在运行 (pid=" + std::to_string(*pid) + ")";
  // A start may have recorded a fresh frpc since the file was read.
  util::UniqueFd lock = lockPIDFileIfPossible(env_.PIDFilePath);
  if (auto now = util::ReadPID(env_.PIDFilePath); now && *now == *pid) removeStalePIDFile(env_.PIDFilePath);
  return std::string("检测到遗留 PID 文件，已清理。frpc 未运行。");
}

util::Status Runner::ensureBinaryAndConfig() {
  if (auto found = requireFile(env_.BinaryPath, "未找到 frpc 可执行文件，请先执行 update-binary"); !found) return found;
  return requireFile(env_.ConfigPath, "未找到配置文件，请先执行 deploy-config");
}

util::Status Runner::startProcess() {
  // The lock lives beside the PID file, so the directory comes first.
  if (auto made = util::EnsureDir(env_.FrpcDir, 0755); !made) return made;
  auto lock = lockPIDFile(env_.PIDFilePath);
  if (!lock) return util::Fail(lock.error());

  // An unreadable or invalid PID file, or one naming no frpc, is replaced below.
  if (auto pid = util::ReadPID(env_.PIDFilePath); pid && isOurFrpc(*pid, env_.BinaryPath)) {
    return util::Fail("检测到 frpc 正在运行 (pid=" + std::to_string(*pid) + ")");
  }

  util::UniqueFd log(::open(env_.LogFilePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!log) {
    return util::Fail(util::Error::Wrap("创建日志文件失败: %w", util::Error::FromErrno(errno, "open", env_.LogFilePath)));
  }

  // A session of its own: closing the terminal or a Ctrl-C must not end the tunnel.
  auto pid = util::StartDetached(env_.BinaryPath, {env_.BinaryPath, "-c", env_.ConfigPath}, log.get());
  if (!pid) return util::Fail(util::Error::Wrap("启动 frpc 进程失败: %w", pid.error()));

  if (auto written = util::WritePID(env_.PIDFilePath, *pid); !written) {
    // Unrecorded, it could never be stopped; the outcome of the kill changes nothing here.
    (void)util::ForceKillProcess(*pid);
    return util::Fail(util::Error::Wrap("写入 PID 文件失败: %w", written.error()));
  }
  return {};
}

util::Status Runner::stopProcess() {
  // Held to the end: a start in between must not have its record removed here.
  util::UniqueFd lock = lockPIDFileIfPossible(env_.PIDFilePath);
  auto pid = util::ReadPID(env_.PIDFilePath);
  if (!pid) {
    if (util::IsNotExist(pid.error())) return util::Fail(ErrNotRunning());
    return util::Fail(pid.error());
  }
  if (!isOurFrpc(*pid, env_.BinaryPath)) {
    removeStalePIDFile(env_.PIDFilePath);
    return util::Fail(ErrNotRunning());
  }

  if (auto sent = util::KillProcess(*pid); !sent) {
    return util::Fail(util::Error::Wrap("发送终止信号失败: %w", sent.error()));
  }
  if (!waitForExit(*pid)) {
    if (auto killed = util::ForceKillProcess(*pid); !killed) {
      return util::Fail(util::Error::Wrap("强制终止进程失败: %w", killed.error()));
    }
  }

  if (::unlink(env_.PIDFilePath.c_str()) != 0) {
    return util::Fail(util::Error::Wrap("删除 PID 文件失败: %w", util::Error::FromErrno(errno, "remove", env_.PIDFilePath)));
  }
  return {};
}

}  // namespace relaydeck::runner
