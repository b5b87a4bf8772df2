#include "menu/dialog.h"

#include "menu/handlers.h"
#include "menu/menu.h"
#include "menu/screen.h"
#include "runner/runner.h"
#include "util/cancel.h"
#include "util/fs.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

constexpr std::string_view kCancelled = "已取消配置部署。\n";

void printSourceScreen() {
  clearScreen();
  util::Stdout() << "配置部署来源选择\n";
  util::Stdout() << "----------------\n";
  util::Stdout() << " 1) 远程 URL（默认）\n";
  util::Stdout() << " 2) 本地模板\n";
  util::Stdout() << " 3) 校验当前配置\n";
  util::Stdout() << " 0) 返回上一层\n";
  util::Stdout() << "\n";
  util::Stdout() << "请选择并回车（直接回车等同选择 1）: ";
}

}  // namespace

util::Status deployConfigInteractive(LineReader& reader, util::Environment env) {
  auto choice = selectConfigSource(reader);
  if (!choice) {
    util::Stdout() << kCancelled;
    return {};
  }
  if (choice->verify) return HandleVerify(std::move(env), util::Stdout(), util::Stderr());
  // Asked only now that something would be written. A failed query is not
  // shown: the dialog goes on as if there were no file.
  auto exists = configExists(env.ConfigPath);
  if (exists && *exists && !confirmOverwrite(reader, env.ConfigPath)) {
    util::Stdout() << kCancelled;
    return {};
  }
  util::Status deployed;
  {
    // Ctrl-C during a slow download gives up the download, not the menu.
    util::InterruptScope interruptible;
    deployed = HandleDeployConfig(interruptible.Token(), env, choice->source, util::Stdout(), util::Stderr());
  }
  if (deployed) offerToApply(reader, env);
  return deployed;
}

void offerToApply(LineReader& reader, const util::Environment& env) {
  auto facts = runner::New(env).Inspect();
  if (!facts) return;
  // Nothing new for frpc: it runs with the text deployed.
  if (!facts->runningConfig || !facts->runningConfig->deployedIsNewer) return;
  if (AdminApiConfigured(env)) {
    if (confirm(reader, "是否现在重新加载配置（frpc 不重启，不中断现有连接）？(y/N): ")) {
      (void)HandleReload(env, util::Stdout(), util::Stderr());
      return;
    }
  } else if (confirm(reader, "是否现在重启 frpc 使新配置生效（会中断经隧道的连接）？(y/N): ")) {
    (void)HandleRestart(env, util::Stdout(), util::Stderr());
    return;
  }
  util::Stdout() << "新配置尚未生效，可稍后在“启动管理”中重新加载或重启 frpc。\n";
}

util::Result<bool> configExists(const std::string& path) {
  if (path.empty()) return false;
  return util::Exists(path);
}

bool confirmOverwrite(LineReader& reader, const std::string& path) {
  return confirm(reader, "检测到已存在配置文件 " + path + "，是否覆盖？(y/N): ");
}

std::optional<SourceChoice> selectConfigSource(LineReader& reader) {
  for (;;) {
    printSourceScreen();
    std::string line;
    // Text that came with a failed read is not acted upon.
    if (!reader.ReadLine(line)) return std::nullopt;
    std::string_view trimmed = util::unicode::TrimSpace(line);
    const std::string choice = util::unicode::ToLowerString(trimmed.empty() ? "1" : trimmed);

    if (choice == "1") {
      // An address cut short by the end of input is not deployed.
      auto url = prompt(reader, "请输入远程配置 URL (回车重新选择): ");
      if (!url) return std::nullopt;
      if (url->empty()) continue;
      return SourceChoice{*url};
    }
    if (choice == "2") {
      util::Stdout() << "将使用内置本地模板。\n";
      return SourceChoice{};
    }
    if (choice == "3") return SourceChoice{{}, true};
    if (choice == "0" || choice == "q" || choice == "quit") return std::nullopt;

    util::Stdout() << "无效选择，请重试。按回车继续...\n";
    std::string ignored;
    (void)reader.ReadLine(ignored);  // any reply, or none, goes back to the screen
  }
}

}  // namespace relaydeck::menu
