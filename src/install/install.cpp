#include "install/install.h"

#include "frpc/program.h"
#include "install/payload.h"
#include "install/payload_copy.h"
#include "util/fs.h"
#include "util/path.h"

namespace relaydeck::install {

// Through a temporary file, synced and renamed into place: cut short, a file
// at the final path would count as installed from then on and never run.
util::Status WriteFrpcBinary(const std::string& path, std::span<const unsigned char> payload,
                             std::function<util::Status(const std::string& tempPath)> check) {
  auto copy = [payload](int fd, const std::string& tempPath) -> util::Status {
    if (auto written = CopyPayloadTo(fd, payload); !written) return util::FailErrno(written.error(), "write", tempPath);
    return {};
  };
  util::AtomicWriteOptions options;
  options.check = std::move(check);
  options.reduceByUmask = true;  // an executable follows the user's umask like any new file
  return util::AtomicWriteFileFrom(path, 0755, copy, options);
}

const util::Error& ErrUnsupportedPlatform() {
  static const util::Error kError("frpc install only supported on darwin/arm64");
  return kError;
}

util::Result<bool> EnsureFrpcBinary(const util::Environment& env) { return EnsureFrpcBinary(env, FrpcPayload()); }

util::Result<bool> EnsureFrpcBinary(const util::Environment& env, std::span<const unsigned char> payload) {
  if (env.OS != "darwin" || env.Arch != "arm64") return util::Fail(ErrUnsupportedPlatform());
  if (payload.empty()) return util::Fail("embedded frpc binary is empty");

  auto presence = frpc::Inspect(env.BinaryPath);
  if (!presence) return util::Fail(util::Error::Wrap("检查 frpc 目标路径失败: %w", presence.error()));
  if (*presence == frpc::Presence::kRunnable) return false;
  // Something that cannot run is never left looking installed; it is not replaced here either.
  if (*presence != frpc::Presence::kMissing) return util::Fail(frpc::DescribeUnrunnable(*presence, env.BinaryPath));
  if (auto made = util::EnsureDir(util::ParentDir(env.BinaryPath), 0755); !made) {
    return util::Fail(util::Error::Wrap("创建 frpc 目标目录失败: %w", made.error()));
  }
  if (auto written = WriteFrpcBinary(env.BinaryPath, payload); !written) {
    return util::Fail(util::Error::Wrap("写入 frpc 二进制失败: %w", written.error()));
  }
  return true;
}

}  // namespace relaydeck::install
