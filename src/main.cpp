// relaydeck: installs, configures, runs and supervises frpc on macOS arm64.
#include <cstdio>
#include <iostream>
#include <stop_token>
#include <string>
#include <vector>

#include "menu/handlers.h"
#include "menu/menu.h"
#include "util/environment.h"
#include "util/flags.h"

namespace {

using relaydeck::util::FlagSet;

void registerOptions(FlagSet& flags) {
  flags.Bool("install", "安装内置 frpc 客户端");
  flags.Bool("deploy-config", "部署配置文件（使用本地模板或指定来源）");
  flags.Bool("start", "启动 frpc");
  flags.Bool("stop", "停止 frpc");
  flags.Bool("restart", "重启 frpc");
  flags.Bool("status", "查看 frpc 运行状态");
  flags.Bool("enable-service", "安装并启用自启服务");
  flags.Bool("disable-service", "卸载自启服务");
  flags.Bool("menu", "进入交互式终端菜单");
  flags.String("config-source", "配置来源（本地路径或 HTTP/HTTPS URL）");
}

// Runs the first action option that is true, in priority order; false when none is.
bool dispatch(const FlagSet& flags, const relaydeck::util::Environment& env) {
  namespace menu = relaydeck::menu;
  std::stop_token background;  // never cancelled
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
  if (flags.GetBool("install")) {
    (void)menu::HandleInstall(env, out, err);
  } else if (flags.GetBool("deploy-config")) {
    (void)menu::HandleDeployConfig(background, env, flags.GetString("config-source"), out, err);
  } else if (flags.GetBool("start")) {
    (void)menu::HandleStart(background, env, out, err);
  } else if (flags.GetBool("stop")) {
    (void)menu::HandleStop(background, env, out, err);
  } else if (flags.GetBool("restart")) {
    (void)menu::HandleRestart(background, env, out, err);
  } else if (flags.GetBool("status")) {
    (void)menu::HandleStatus(background, env, out, err);
  } else if (flags.GetBool("enable-service")) {
    (void)menu::HandleEnableService(background, env, out, err);
  } else if (flags.GetBool("disable-service")) {
    (void)menu::HandleDisableService(background, env, out, err);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Every line reaches the terminal when written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::cout << std::unitbuf;

  FlagSet flags(argc > 0 ? argv[0] : "relaydeck");
  registerOptions(flags);
  const auto parsed = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == FlagSet::Outcome::kHelp) {
    std::cerr << flags.Usage();
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::kError) {
    std::cerr << parsed.message << "\n" << flags.Usage();
    return 2;
  }

  const relaydeck::util::Environment env = relaydeck::util::DetectEnvironment();
  if (env.OS != "darwin" || env.Arch != "arm64") {
    std::cerr << "当前工具仅支持在 macOS arm64 环境运行。\n";
    return 1;
  }

  if (flags.GetBool("menu") || flags.NumSet() == 0) {
    relaydeck::menu::Run(std::stop_token{}, env);
    return 0;
  }
  if (!dispatch(flags, env)) {
    std::cerr << "未指定有效操作。使用 -h 查看命令列表。\n";
    return 1;
  }
  return 0;
}
