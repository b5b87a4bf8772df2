#include <cstddef>
#include <string>

#include "frpc/log.h"
#include "menu/handlers.h"
#include "util/output.h"
#include "util/path.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

constexpr std::size_t kShownLines = 50;

// The end of one log under shownPath: its lines, or that it is missing or empty (quiet: nothing then).
util::Status showLog(const std::string& path, const std::string& shownPath, bool quiet, util::Output& out,
                     util::Output& err, const std::string& heading) {
  auto lines = frpc::TailLines(path, kShownLines);
  if (!lines) {
    if (util::IsNotExist(lines.error())) {
      if (!quiet) out << heading + "暂无日志：" + shownPath + " 不存在\n";
      return {};
    }
    std::string message = lines.error().message();
    if (auto at = message.find(path); at != std::string::npos) message.replace(at, path.size(), util::CleanPath(path));
    out << heading;
    err << "读取日志失败：" + util::unicode::Escape(message) + "\n";
    return util::Fail(lines.error());
  }
  if (lines->empty()) {
    if (!quiet) out << heading + "日志为空：" + shownPath + "\n";
    return {};
  }
  std::string text = heading;
  for (const std::string& line : *lines) text += frpc::PrintableLine(line) + "\n";
  out << text;
  return {};
}

}  // namespace

util::Status HandleLogs(util::Environment env, util::Output& out, util::Output& err) {
  const frpc::LogLocation log = frpc::FindLog(env);
  // log.to comes from the configuration, which may have been downloaded; it is shown cleaned.
  const std::string shownPath = util::unicode::Escape(util::CleanPath(log.path));
  if (!log.configured) return showLog(log.path, shownPath, false, out, err, "");
  util::Status shown =
      showLog(log.path, shownPath, false, out, err, "配置的 log.to 指定了 frpc 的日志文件：" + shownPath + "\n");
  // What frpc printed before its logger started, and its fatal errors, stay in its console log.
  const std::string console = util::unicode::Escape(env.LogFilePath);
  util::Status consoleShown =
      showLog(env.LogFilePath, console, true, out, err, "frpc 的控制台输出（启动错误在这里）：" + console + "\n");
  return shown ? consoleShown : shown;
}

}  // namespace relaydeck::menu
