/*
 * Turns the command line into one decision, then carries it out and maps the result to an exit
 * status. DecideCommandLine only parses and chooses, with no handler called and nothing printed;
 * RunCommandLine prints, checks the platform and starts the menu or the action. Exit status 2
 * means a bad command line, 1 a failed action, no action or another platform, and 0 anything else.
 */
#include "menu/command_line.h"

#include <array>
#include <string_view>

#include "menu/handlers.h"
#include "menu/menu.h"
#include "net/redact.h"
#include "util/environment.h"
#include "util/flags.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

// The action options in priority order: the first that is true runs.
constexpr std::array<std::string_view, 13> kActions{"install", "deploy-config",  "start",           "stop",
                                                    "restart", "status",         "enable-service",  "disable-service",
                                                    "logs",    "verify",         "update-binary",   "doctor",
                                                    "reload"};

// A new action needs an entry here, one in kActions and a branch in runAction. The names must
// match exactly, since the options are looked up by string.
void registerOptions(util::FlagSet& flags) {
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
  flags.Bool("logs", "查看 frpc 日志（最近 50 行）");
  flags.Bool("follow", "与 -logs 一起使用：显示最近的日志后持续显示 frpc 新写入的内容，按 Ctrl-C 结束");
  flags.Bool("json", "与 -status 一起使用：把状态输出为一个 JSON 文档（第 1 版，各字段见 man relaydeck）");
  flags.Bool("verify", "校验已部署的配置文件");
  flags.Bool("update-binary", "将 frpc 更新为内置版本");
  flags.Bool("doctor", "逐项检查隧道为何不通，并给出处理办法");
  flags.Bool("reload", "经 frpc 的管理接口重新加载配置中的代理（不重启 frpc，不中断其他连接）");
}

// Expects an action taken from kActions; the handler's status goes back unchanged for the exit
// code.
util::Status runAction(const CommandLineDecision& decision, const util::Environment& env) {
  const std::string_view action = decision.action;
  const std::string& source = decision.configSource;
  util::Output& out = util::Stdout();
  util::Output& err = util::Stderr();
  if (action == "install") return HandleInstall(env, out, err);
  if (action == "deploy-config") return HandleDeployConfig(util::CancelToken{}, env, source, out, err);
  if (action == "start") return HandleStart(env, out, err);
  if (action == "stop") return HandleStop(env, out, err);
  if (action == "restart") return HandleRestart(env, out, err);
  if (action == "status") return HandleStatus(env, out, err, decision.json);
  if (action == "enable-service") return HandleEnableService(env, out, err);
  if (action == "disable-service") return HandleDisableService(env, out, err);
  if (action == "logs") return decision.follow ? HandleLogsFollow(env, out, err) : HandleLogs(env, out, err);
  if (action == "verify") return HandleVerify(env, out, err);
  if (action == "update-binary") return HandleUpdateBinary(env, out, err);
  if (action == "doctor") return HandleDoctor(env, out, err);
  // Only reload is left by now. A name added to kActions without its own branch above would end up
  // here and reload frpc.
  return HandleReload(env, out, err);
}

}  // namespace

// The order of the checks matters: stray words and misplaced modifiers are refused before the menu
// or an action is chosen, so -menu -follow is an error and opens no menu.
CommandLineDecision DecideCommandLine(const std::string& programName, const std::vector<std::string>& args) {
  using Kind = CommandLineDecision::Kind;
  util::FlagSet flags(programName);
  registerOptions(flags);
  const auto parsed = flags.Parse(args);
  if (parsed.outcome == util::FlagSet::Outcome::kHelp) return {Kind::kHelp, {}, {}, flags.Usage()};
  if (parsed.outcome == util::FlagSet::Outcome::kError) {
    return {Kind::kOptionError, {}, {}, parsed.message + "\n" + flags.Usage()};
  }
  // A word left over is an option whose dash was forgotten, never something to ignore.
  if (!flags.Args().empty()) {
    // A forgotten -config-source leaves a URL here, whose user info may hold a password, so it is
    // redacted before being quoted back.
    return {Kind::kOptionError, {}, {}, "多余的参数 " + util::unicode::Quote(net::RedactUserinfo(flags.Args().front())) + "。使用 -h 查看命令列表。\n"};
  }
  if (flags.GetBool("follow") && !flags.GetBool("logs")) {
    return {Kind::kOptionError, {}, {}, "-follow 只能与 -logs 一起使用。使用 -h 查看命令列表。\n"};
  }
  if (flags.GetBool("json") && !flags.GetBool("status")) {
    return {Kind::kOptionError, {}, {}, "-json 只能与 -status 一起使用。使用 -h 查看命令列表。\n"};
  }
  // The menu wins over actions: -menu -start opens the menu and starts nothing.
  if (flags.GetBool("menu") || flags.NumSet() == 0) return {Kind::kMenu, {}, {}, {}};
  // The order typed does not count: -restart -stop runs stop alone, because kActions lists stop
  // first.
  for (std::string_view action : kActions) {
    if (flags.GetBool(action)) {
      return {Kind::kAction, std::string(action), flags.GetString("config-source"), {}, flags.GetBool("follow"),
              flags.GetBool("json")};
    }
  }
  // Reached when options were given but none names an action, as with -config-source alone.
  return {Kind::kNoAction, {}, {}, {}};
}

int RunCommandLine(int argc, char** argv) {
  using Kind = CommandLineDecision::Kind;
  const std::string programName = argc > 0 ? argv[0] : "relaydeck";
  // With argc 0 there is no program name to skip, and the range is empty.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const CommandLineDecision decision = DecideCommandLine(programName, args);
  // Help and option errors end the run before anything else, on every platform.
  if (decision.kind == Kind::kHelp || decision.kind == Kind::kOptionError) {
    util::Stderr() << decision.errorText;
    // Help was asked for, so it succeeds, though its text also goes to stderr.
    return decision.kind == Kind::kHelp ? 0 : 2;
  }

  const util::Environment env = util::DetectEnvironment();
  if (env.OS != "darwin" || env.Arch != "arm64") {
    util::Stderr() << "当前工具仅支持在 macOS arm64 环境运行。\n";
    return 1;
  }
  switch (decision.kind) {
    case Kind::kMenu:
      Run(env);
      return 0;
    case Kind::kAction:
      // The handler has printed the outcome; a script sees it in the status.
      return runAction(decision, env) ? 0 : 1;
    default:
      util::Stderr() << "未指定有效操作。使用 -h 查看命令列表。\n";
      return 1;
  }
}

}  // namespace relaydeck::menu
