/*
 * Has the installed frpc judge the deployed configuration, once the binary is known to be runnable
 * and the file can be statted, then prints the verdict.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "frpc/program.h"
#include "menu/handlers.h"
#include "util/output.h"

namespace relaydeck::menu {

util::Result<std::string> VerifyDeployed(const util::Environment& env) {
  if (auto runnable = frpc::RequireRunnable(env.BinaryPath); !runnable) return util::Fail(runnable.error());
  struct stat st{};
  if (::stat(env.ConfigPath.c_str(), &st) != 0) {
    // Only ENOENT gets the fixed missing-config text; another stat failure, such as EACCES on a
    // parent directory, keeps its errno and path.
    if (errno == ENOENT) return util::Fail(std::string(frpc::kConfigMissing));
    return util::FailErrno(errno, "stat", env.ConfigPath);
  }
  return frpc::Verify(env.BinaryPath, env.ConfigPath);
}

util::Status HandleVerify(util::Environment env, util::Output& out, util::Output& err) {
  auto verdict = VerifyDeployed(env);
  if (!verdict) {
    // A refusal is frpc's verdict and stands as it is; anything else kept it from judging.
    err << (verdict.error().Is(frpc::ErrRefused()) ? "" : "校验失败：") + verdict.error().message() + "\n";
    return util::Fail(verdict.error());
  }
  out << "frpc 校验通过：" + *verdict + "\n";
  // Both warnings follow a pass and leave the returned status a success.
  warnIfHazards(env, err);
  warnIfManyProxies(env, err);
  return {};
}

}  // namespace relaydeck::menu
