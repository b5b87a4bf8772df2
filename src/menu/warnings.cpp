/*
 * Writes advisory warnings to err about a configuration or directory that may keep frpc from
 * working. The checks return nothing, so a caller goes on either way, and they stay silent when
 * the configuration, HOME or the autostart manager cannot be had. warnIfServiceCannotRead differs
 * in starting from a failure that already happened: it decides whether warnIfPrivacyProtected is
 * worth running.
 */
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "autostart/local_network.h"
#include "autostart/manager.h"
#include "autostart/privacy.h"
#include "config/template.h"
#include "frpc/connection.h"
#include "frpc/explain.h"
#include "frpc/program.h"
#include "frpc/settings.h"
#include "menu/handlers.h"
#include "util/fs.h"
#include "util/output.h"

namespace relaydeck::menu {

namespace {

// Where Full Disk Access is granted, quoted, as the running macOS names it.
std::string fullDiskAccessSettings(std::optional<int> major) {
  const std::string modern = "“系统设置 › 隐私与安全性 › 完全磁盘访问权限”";
  const std::string older = "“系统偏好设置 › 安全性与隐私 › 隐私 › 完全磁盘访问权限”";
  // An unknown version gets both names, the modern one first; otherwise 13 selects the modern name
  // and 12 the older.
  if (!major) return modern + "（macOS 12 及更早为" + older + "）";
  return *major >= 13 ? modern : older;
}

}  // namespace

void warnIfPlaceholder(const util::Environment& env, util::Output& err) {
  // An unreadable configuration is the start's own failure to report.
  auto text = util::ReadFile(env.ConfigPath);
  if (!text || !config::HoldsPlaceholderToken(*text)) return;
  err << "警告：配置文件 " + env.ConfigPath + " 仍含模板的占位令牌，请先编辑其中的服务器地址与令牌。\n";
}

void warnIfManyProxies(const util::Environment& env, util::Output& err) {
  // A configuration that cannot be read is the caller's own failure to report.
  auto settings = frpc::ReadDeployedSettings(env);
  // The limit itself is still allowed: a count equal to kReconnectProxyLimit stays silent, one
  // more warns.
  if (!settings || settings->proxies.size() <= frpc::kReconnectProxyLimit) return;
  const std::string limit = std::to_string(frpc::kReconnectProxyLimit);
  err << "警告：配置有 " + std::to_string(settings->proxies.size()) + " 个代理，超过 " + limit +
             " 个：frpc 0.65.0 第一次断线后就不再重连（relaydeck -status 能看出这种情况，relaydeck -restart 可以恢复）；"
             "把代理减到 " + limit + " 个以内，或分到两份配置，可以避免。\n";
}

void warnIfHazards(const util::Environment& env, util::Output& err) {
  err << frpc::WarningLines(frpc::HazardsOf(env.ConfigPath));
}

void warnIfPrivacyProtected(const util::Environment& env, util::Output& err) {
  const char* home = std::getenv("HOME");
  // getenv returns null when HOME is unset; the check gives up rather than pass that on.
  if (home == nullptr) return;
  auto folder = autostart::PrivacyProtectedFolder(env.BaseDir, home);
  if (!folder) return;
  // The trailing slash matters: /Volumes/Disk counts as a volume, /VolumesOld does not. A volume
  // changes the noun and adds the note that it may not be mounted at login.
  const bool volume = folder->starts_with("/Volumes/");
  err << "警告：当前目录位于受隐私保护的" + std::string(volume ? "卷宗 " : "文件夹 ") + *folder + " 中" +
             (volume ? "（外置或网络卷宗，登录时可能尚未挂载）" : "") +
             "，launchd 启动的 frpc 无法读取其中的文件；请将目录移到别处。在" +
             fullDiskAccessSettings(autostart::MacOSMajorVersion()) + "中为 " + env.BinaryPath +
             " 授权不能长久：frpc 为临时签名，授权只认这份文件的内容，每次 -update-binary 后即失效。\n";
}

void warnIfLocalNetwork(const util::Environment& env, util::Output& err) {
  // Tested first, so that systems without this permission neither read the configuration nor look
  // for targets.
  if (!autostart::LocalNetworkPrivacyApplies()) return;
  // A configuration that cannot be read is the start's own failure to report.
  auto settings = frpc::ReadDeployedSettings(env);
  if (!settings) return;
  const std::vector<std::string> targets = autostart::LocalNetworkTargets(*settings, autostart::SystemResolver());
  if (targets.empty()) return;
  std::string named;
  // Gathered into one string, so that several targets give a single warning.
  for (const std::string& target : targets) util::AppendListed(named, target);
  err << "警告：" + named +
             " 可能位于本地网络。macOS 15 起，自启服务中的 frpc 连接本地网络需经用户允许（本地网络权限），未允许时连接失败"
             "（no route to host）：" + autostart::LocalNetworkAdvice() + "。\n";
}

void warnIfServiceCannotRead(const util::Environment& env, const util::Error& failure, util::Output& err) {
  // frpc's own verdict on the configuration is no matter of access.
  if (failure.Is(frpc::ErrRefused())) return;
  auto manager = autostart::NewManager(env);
  // A null manager means autostart is not supported here, so no service could have failed to read
  // anything.
  if (!manager) return;
  auto agent = manager->InstalledAgent();
  // A failed query, no installed agent and an agent that is not ours all end silently: the advice
  // concerns only files that our own service has to read.
  if (!agent || !agent->installed || !agent->ours) return;
  warnIfPrivacyProtected(env, err);
}

}  // namespace relaydeck::menu
