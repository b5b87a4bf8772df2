#include "install/install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "install/payload.h"
#include "install/payload_copy.h"
#include "util/fd.h"
#include "util/fs.h"
#include "util/path.h"

namespace relaydeck::install {

namespace {

util::Status writePayload(const std::string& path, std::span<const unsigned char> payload) {
  util::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
  if (!fd) return util::FailErrno(errno, "open", path);
  // Cut short, the file would count as installed from then on and never run.
  if (auto written = CopyPayloadTo(fd.get(), payload); !written) {
    (void)::unlink(path.c_str());
    return util::FailErrno(written.error(), "write", path);
  }
  if (fd.Close() != 0) {
    const int saved = errno;
    (void)::unlink(path.c_str());
    return util::FailErrno(saved, "close", path);
  }
  return {};
}

}  // namespace

const util::Error& ErrUnsupportedPlatform() {
  static const util::Error kError("frpc install only supported on darwin/arm64");
  return kError;
}

util::Result<bool> EnsureFrpcBinary(const util::Environment& env) { return EnsureFrpcBinary(env, FrpcPayload()); }

util::Result<bool> EnsureFrpcBinary(const util::Environment& env, std::span<const unsigned char> payload) {
  if (env.OS != "darwin" || env.Arch != "arm64") return util::Fail(ErrUnsupportedPlatform());
  if (payload.empty()) return util::Fail("embedded frpc binary is empty");

  struct stat st{};
  if (stat(env.BinaryPath.c_str(), &st) == 0) return false;
  if (errno != ENOENT) {
    return util::Fail(util::Error::Wrap("检查 frpc 目标路径失败: %w", util::Error::FromErrno(errno, "stat", env.BinaryPath)));
  }
  if (auto made = util::EnsureDir(util::ParentDir(env.BinaryPath), 0755); !made) {
    return util::Fail(util::Error::Wrap("创建 frpc 目标目录失败: %w", made.error()));
  }
  if (auto written = writePayload(env.BinaryPath, payload); !written) {
    return util::Fail(util::Error::Wrap("写入 frpc 二进制失败: %w", written.error()));
  }
  return true;
}

}  // namespace relaydeck::install
