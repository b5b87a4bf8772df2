#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "frpc/program.h"
#include "menu/handlers.h"
#include "util/output.h"

namespace relaydeck::menu {

util::Status HandleVerify(util::Environment env, util::Output& out, util::Output& err) {
  auto fail = [&err](util::Error error) -> util::Status {
    // A refusal is frpc's verdict and stands as it is; anything else kept it from judging.
    err << (error.Is(frpc::ErrRefused()) ? "" : "校验失败：") + error.message() + "\n";
    return util::Fail(std::move(error));
  };
  if (auto runnable = frpc::RequireRunnable(env.BinaryPath); !runnable) return fail(runnable.error());
  struct stat st{};
  if (::stat(env.ConfigPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return fail(util::Error("未找到配置文件，请先执行 deploy-config"));
    return fail(util::Error::FromErrno(errno, "stat", env.ConfigPath));
  }
  auto verdict = frpc::Verify(env.BinaryPath, env.ConfigPath);
  if (!verdict) return fail(verdict.error());
  out << "frpc 校验通过：" + *verdict + "\n";
  return {};
}

}  // namespace relaydeck::menu
