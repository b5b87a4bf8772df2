#include "install/install.h"
#include "install/update.h"
#include "menu/handlers.h"
#include "util/output.h"

namespace relaydeck::menu {

util::Status HandleInstall(util::Environment env, util::Output& out, util::Output& err) {
  auto created = install::EnsureFrpcBinary(env);
  if (!created) {
    if (created.error().Is(install::ErrUnsupportedPlatform())) {
      err << "当前仅支持在 macOS arm64 上安装 frpc。\n";
    } else {
      err << "安装 frpc 失败：" << created.error().message() << "\n";
    }
    return util::Fail(created.error());
  }
  if (*created) {
    out << "frpc 已安装到：" + env.BinaryPath + "（版本：" + InstalledVersion(env.BinaryPath) + "）\n";
    return {};
  }
  out << "检测到已存在 frpc，可执行路径：" << env.BinaryPath << "\n";
  // A file that cannot be compared is no reason to fail an installation that found it.
  if (auto same = install::CompareWithPayload(env.BinaryPath); same && *same == install::Comparison::kDifferent) {
    out << kDiffersFromEmbedded;
  }
  return {};
}

}  // namespace relaydeck::menu
