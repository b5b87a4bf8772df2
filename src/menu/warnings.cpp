#include <cstdlib>
#include <string>

#include "autostart/privacy.h"
#include "config/template.h"
#include "menu/handlers.h"
#include "util/fs.h"
#include "util/output.h"

namespace relaydeck::menu {

void warnIfPlaceholder(const util::Environment& env, util::Output& err) {
  // An unreadable configuration is the start's own failure to report.
  auto text = util::ReadFile(env.ConfigPath);
  if (!text || !config::HoldsPlaceholderToken(*text)) return;
  err << "警告：配置文件 " + env.ConfigPath + " 仍含模板的占位令牌，请先编辑其中的服务器地址与令牌。\n";
}

void warnIfPrivacyProtected(const util::Environment& env, util::Output& err) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return;
  auto folder = autostart::PrivacyProtectedFolder(env.BaseDir, home);
  if (!folder) return;
  err << "警告：当前目录位于受隐私保护的文件夹 " + *folder +
             " 中，launchd 启动的 frpc 无法读取其中的文件；请将目录移出该文件夹，或在“系统设置 › 隐私与安全性 › "
             "完全磁盘访问权限”中为 " + env.BinaryPath + " 授权。\n";
}

}  // namespace relaydeck::menu
