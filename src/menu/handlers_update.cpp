#include <functional>
#include <optional>
#include <string>

#include "frpc/program.h"
#include "install/install.h"
#include "install/payload.h"
#include "install/update.h"
#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/cancel.h"
#include "util/output.h"

namespace relaydeck::menu {

namespace {

std::string shownVersion(const std::optional<std::string>& version) { return version ? *version : "未知"; }

}  // namespace

std::string InstalledVersion(const std::string& path) { return shownVersion(frpc::Version(path)); }

util::Status HandleUpdateBinary(util::Environment env, util::Output& out, util::Output& err) {
  auto fail = [&err](util::Error error) -> util::Status {
    err << "更新 frpc 失败：" + error.message() + "\n";
    return util::Fail(std::move(error));
  };
  if (env.OS != "darwin" || env.Arch != "arm64") {
    err << "当前仅支持在 macOS arm64 上安装 frpc。\n";
    return util::Fail(install::ErrUnsupportedPlatform());
  }
  // It stops and starts a running frpc, and a file written as root would be root's.
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  const auto payload = install::FrpcPayload();
  if (payload.empty()) return fail(util::Error("embedded frpc binary is empty"));

  auto presence = frpc::Inspect(env.BinaryPath);
  if (!presence) return fail(util::Error::Wrap("检查 frpc 目标路径失败: %w", presence.error()));
  // What the user keeps there is theirs to move; every other thing that cannot run is replaced.
  if (*presence == frpc::Presence::kDirectory) return fail(util::Error(frpc::DescribeUnrunnable(*presence, env.BinaryPath)));
  if (*presence == frpc::Presence::kRunnable) {
    auto comparison = install::CompareWithPayload(env.BinaryPath, payload);
    if (!comparison) return fail(util::Error::Wrap("检查 frpc 目标路径失败: %w", comparison.error()));
    if (*comparison == install::Comparison::kSame) {
      out << "frpc 已是内置版本（" + InstalledVersion(env.BinaryPath) + "），无需更新：" + env.BinaryPath + "\n";
      return {};
    }
  }
  const bool missing = *presence == frpc::Presence::kMissing || *presence == frpc::Presence::kDanglingLink;
  const std::optional<std::string> oldVersion = missing ? std::nullopt : frpc::Version(env.BinaryPath);

  // A running frpc is stopped only once the new file is complete, right before it takes the old one's place.
  bool written = false;
  auto replace = [&](const std::function<util::Status()>& stopFrpc) -> util::Status {
    std::optional<util::Error> stopFailure;
    auto done = install::WriteFrpcBinary(env.BinaryPath, payload, [&](const std::string&) -> util::Status {
      auto stopped = stopFrpc();
      if (!stopped) stopFailure = util::Error::Wrap("停止 frpc 失败: %w", stopped.error());
      if (stopFailure) return util::Fail(*stopFailure);
      return {};
    });
    written = done.has_value();
    if (done) return {};
    return util::Fail(stopFailure ? *stopFailure : util::Error::Wrap("写入 frpc 二进制失败: %w", done.error()));
  };
  // Stop, replace and start again run whole, and the outcome is said, before a signal ends the program.
  util::SignalHold hold;
  runner::Runner runner = runner::New(env);
  WaitDisplay display(out);
  display.Attach(runner);
  TeardownDisplay teardown;
  teardown.Attach(runner);
  auto restarted = runner.ReplaceExecutable(replace);
  display.End();
  // Unwritten: the old file stays, and whatever was stopped for it runs again.
  if (!written) return fail(restarted.error());
  const std::string versions = "（版本：" + (missing ? "" : shownVersion(oldVersion) + " → ") +
                               InstalledVersion(env.BinaryPath) + "）";
  if (!restarted) {
    err << "frpc 已更新" + versions + "，但重新启动失败：" + restarted.error().message() + "\n";
    return util::Fail(restarted.error());
  }
  if (missing) {
    out << "frpc 已安装到：" + env.BinaryPath + versions + "\n";
  } else if (!*restarted) {
    out << "frpc 已更新：" + env.BinaryPath + versions + "\n";
  } else {
    out << "frpc 已更新并重新启动（模式：" + (*restarted)->mode + "）：" + env.BinaryPath + versions + "\n";
    return reportLaunch(**restarted, false, env, out, err);
  }
  return {};
}

}  // namespace relaydeck::menu
