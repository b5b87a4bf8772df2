#include "menu/menu.h"

#include <unistd.h>

#include "frpc/program.h"
#include "install/update.h"
#include "menu/dialog.h"
#include "menu/handlers.h"
#include "menu/screen.h"
#include "menu/summary.h"
#include "util/cancel.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

// Reads a sub-menu reply: lower case first, then trimmed. Nothing when the
// read failed, whatever text came with it.
std::optional<std::string> readSubMenuChoice(LineReader& reader) {
  std::string line;
  if (!reader.ReadLine(line)) return std::nullopt;
  return std::string(util::unicode::TrimSpace(util::unicode::ToLowerString(line)));
}

bool isLeave(const std::string& choice) { return choice == "0" || choice == "q" || choice == "quit"; }

void printRuntimeMenu(const FrpcSummary& frpc) {
  util::Stdout() << "==================== 启动管理 =====================\n";
  util::Stdout() << "当前状态: " + formatFrpcStatus(frpc) + "\n\n";
  util::Stdout() << " 1) 启动 frpc\n";
  util::Stdout() << " 2) 停止 frpc\n";
  util::Stdout() << " 3) 重启 frpc\n";
  util::Stdout() << " 4) 查看运行状态\n";
  util::Stdout() << " 5) 查看日志（最近 50 行）\n";
  util::Stdout() << " 6) 诊断隧道问题\n";
  util::Stdout() << " 7) 重新加载配置\n";
  util::Stdout() << " 0) 返回上一级\n";
  util::Stdout() << "\n";
  util::Stdout() << "请选择并回车: ";
}

void printAutostartMenu(std::string_view status) {
  util::Stdout() << "==================== 开机自启 =====================\n";
  util::Stdout() << "当前状态: " + formatAutostartStatus(status) + "\n\n";
  util::Stdout() << " 1) 开启开机自启\n";
  util::Stdout() << " 2) 关闭开机自启\n";
  util::Stdout() << " 0) 返回上一级\n";
  util::Stdout() << "\n";
  util::Stdout() << "请选择并回车: ";
}

// Whether the update would mend what the install found: an frpc that differs
// from the embedded one, or a file that cannot run (never a directory).
bool updateMends(bool installed, const util::Environment& env) {
  if (installed) {
    auto comparison = install::CompareWithPayload(env.BinaryPath);
    return comparison && *comparison == install::Comparison::kDifferent;
  }
  auto presence = frpc::Inspect(env.BinaryPath);
  return presence && (*presence == frpc::Presence::kNotExecutable || *presence == frpc::Presence::kDanglingLink ||
                      *presence == frpc::Presence::kNotAFile);
}

// Installs; where the update would mend what it found, offers the update.
void installOrUpdate(LineReader& reader, const util::Environment& env) {
  const bool installed = HandleInstall(env, util::Stdout(), util::Stderr()).has_value();
  if (!updateMends(installed, env)) return;
  // No, or input ended before an answer: nothing is replaced, and the user is told.
  if (!confirm(reader, "是否现在更新为内置版本？(y/N): ")) {
    util::Stdout() << "已取消更新。\n";
    return;
  }
  (void)HandleUpdateBinary(env, util::Stdout(), util::Stderr());
}

// Follows frpc's logs until Ctrl-C, "q" and Enter, or the end of input; the
// program stays, and so does the menu.
void followLogs(LineReader& reader, const util::Environment& env) {
  util::InterruptScope interruptible;
  const util::CancelToken token = interruptible.Token();
  const FollowStop stop = [&]() -> util::Result<bool> {
    if (token.Requested()) return true;
    auto line = reader.ReadLineWithin(kFollowPoll);
    if (!line) return true;  // input ended, or cannot be read: nothing could end it later
    if (*line && isLeave(std::string(util::unicode::TrimSpace(util::unicode::ToLowerString(**line))))) return true;
    return token.Requested();
  };
  (void)FollowLogs(env, util::Stdout(), util::Stderr(), false,
                   "—— 持续显示 frpc 新写入的日志，按 Ctrl-C 或输入 q 并回车返回菜单 ——\n", stop);
  util::Stdout() << "已停止显示日志。\n";
}

}  // namespace

void Run(util::Environment env) {
  LineReader reader(STDIN_FILENO);
  for (;;) {
    // Fetched before clearing, so the previous screen stays up while they run.
    const FrpcSummary frpc = fetchStatusSummary(env);
    const std::string autostartStatus = fetchAutostartSummary(env);
    clearScreen();
    printHeader(frpc, autostartStatus);
    printMainMenu();
    util::Stdout() << "请选择操作编号并回车: ";

    std::string line;
    if (auto read = reader.ReadLine(line); !read) {
      util::Stderr() << "读取输入失败：" + read.error().message() + "\n";
      return;
    }
    const std::string_view choice = util::unicode::TrimSpace(line);
    if (choice.empty()) continue;
    if (choice == "5" || choice == "0" || choice == "q" || choice == "Q") {
      util::Stdout() << "已退出。\n";
      return;
    }
    if (choice == "1") {
      installOrUpdate(reader, env);
    } else if (choice == "2") {
      (void)deployConfigInteractive(reader, env);
    } else if (choice == "3") {
      manageRuntime(reader, env);
      continue;
    } else if (choice == "4") {
      manageAutostart(reader, env);
      continue;
    } else {
      util::Stdout() << "未知选项，请重新选择。\n";
    }
    waitForEnter(reader);
  }
}

void manageRuntime(LineReader& reader, util::Environment env) {
  for (;;) {
    clearScreen();
    printRuntimeMenu(fetchStatusSummary(env));
    const auto choice = readSubMenuChoice(reader);
    if (!choice || isLeave(*choice)) return;
    if (*choice == "1") {
      (void)HandleStart(env, util::Stdout(), util::Stderr());
    } else if (*choice == "2") {
      (void)HandleStop(env, util::Stdout(), util::Stderr());
    } else if (*choice == "3") {
      (void)HandleRestart(env, util::Stdout(), util::Stderr());
    } else if (*choice == "4") {
      (void)HandleStatus(env, util::Stdout(), util::Stderr());
    } else if (*choice == "5") {
      if (HandleLogs(env, util::Stdout(), util::Stderr()) && confirm(reader, "是否持续显示新写入的日志？(y/N): ")) {
        followLogs(reader, env);
      }
    } else if (*choice == "6") {
      (void)HandleDoctor(env, util::Stdout(), util::Stderr());
    } else if (*choice == "7") {
      (void)HandleReload(env, util::Stdout(), util::Stderr());
    } else {
      util::Stdout() << "无效选择，请重试。\n";
    }
    waitForEnter(reader);
  }
}

void manageAutostart(LineReader& reader, util::Environment env) {
  for (;;) {
    clearScreen();
    printAutostartMenu(fetchAutostartSummary(env));
    const auto choice = readSubMenuChoice(reader);
    if (!choice || isLeave(*choice)) return;
    if (*choice == "1" || *choice == "2") {
      const auto handled = *choice == "1" ? HandleEnableService(env, util::Stdout(), util::Stderr())
                                          : HandleDisableService(env, util::Stdout(), util::Stderr());
      // The handler has printed a failure; the fresh state is shown only after a success.
      if (handled) util::Stdout() << "当前状态：" + formatAutostartStatus(fetchAutostartSummary(env)) + "\n";
    } else {
      util::Stdout() << "无效选择，请重试。\n";
    }
    waitForEnter(reader);
  }
}

bool confirm(LineReader& reader, std::string_view question) {
  const auto reply = prompt(reader, question);
  if (!reply) return false;
  const std::string lower = util::unicode::ToLowerString(*reply);
  return lower == "y" || lower == "yes";
}

std::optional<std::string> prompt(LineReader& reader, std::string_view message) {
  util::Stdout() << message;
  std::string line;
  if (!reader.ReadLine(line)) return std::nullopt;
  return std::string(util::unicode::TrimSpace(line));
}

void waitForEnter(LineReader& reader) {
  util::Stdout() << "\n按回车继续...\n";
  std::string ignored;
  (void)reader.ReadLine(ignored);  // a failed read ends the pause all the same
}

}  // namespace relaydeck::menu
