#pragma once

#include <string>

// The menu's screens as the terminal receives them, spelled out byte for byte
// for the pseudo-terminal tests.
namespace relaydeck::testing::screens {

inline const std::string kClear = "\x1b[H\x1b[2J";
inline const std::string kGreenRunning = "\x1b[32m运行中\x1b[0m";
inline const std::string kGreenEnabled = "\x1b[32m已启用\x1b[0m";
inline const std::string kYellowUnknown = "\x1b[33m未知\x1b[0m";
inline const std::string kNotRunning = "未运行";
inline const std::string kNotEnabled = "未启用";
inline const std::string kPause = "\n按回车继续...\n";

inline std::string Main(const std::string& frpc, const std::string& autostart) {
  return kClear +
         "===================== 服务状态 ======================\n"
         "    frpc: " + frpc + " | 自启: " + autostart + "\n"
         "==================== frpc + 管理 ====================\n"
         " 1) 立即安装\n"
         " 2) 配置设置\n"
         " 3) 启动管理\n"
         " 4) 开机自启\n"
         " 5) 退出菜单\n"
         "\n"
         "请选择操作编号并回车: ";
}

// Nothing installed, nothing running.
inline std::string FreshMain() { return Main(kNotRunning, kNotEnabled); }

inline std::string Runtime(const std::string& frpc) {
  return kClear +
         "==================== 启动管理 =====================\n"
         "当前状态: " + frpc + "\n\n"
         " 1) 启动 frpc\n"
         " 2) 停止 frpc\n"
         " 3) 重启 frpc\n"
         " 4) 查看运行状态\n"
         " 5) 查看日志（最近 50 行）\n"
         " 6) 诊断隧道问题\n"
         " 7) 重新加载配置\n"
         " 0) 返回上一级\n"
         "\n"
         "请选择并回车: ";
}

inline std::string Autostart(const std::string& autostart) {
  return kClear +
         "==================== 开机自启 =====================\n"
         "当前状态: " + autostart + "\n\n"
         " 1) 开启开机自启\n"
         " 2) 关闭开机自启\n"
         " 0) 返回上一级\n"
         "\n"
         "请选择并回车: ";
}

inline std::string Source() {
  return kClear +
         "配置部署来源选择\n"
         "----------------\n"
         " 1) 远程 URL（默认）\n"
         " 2) 本地模板\n"
         " 3) 校验当前配置\n"
         " 0) 返回上一层\n"
         "\n"
         "请选择并回车（直接回车等同选择 1）: ";
}

inline const std::string kURLPrompt = "请输入远程配置 URL (回车重新选择): ";
inline const std::string kCancelled = "已取消配置部署。\n";

}  // namespace relaydeck::testing::screens
