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

}  // namespace

util::Status HandleLogs(util::Environment env, util::Output& out, util::Output& err) {
  const frpc::LogLocation log = frpc::FindLog(env);
  // log.to comes from the configuration, which may have been downloaded; it is shown cleaned.
  const std::string shownPath = util::unicode::Escape(util::CleanPath(log.path));
  if (log.configured) out << "配置的 log.to 指定了 frpc 的日志文件：" + shownPath + "\n";
  auto lines = frpc::TailLines(log.path, kShownLines);
  if (!lines) {
    if (util::IsNotExist(lines.error())) {
      out << "暂无日志：" + shownPath + " 不存在\n";
      return {};
    }
    std::string message = lines.error().message();
    if (auto at = message.find(log.path); at != std::string::npos) message.replace(at, log.path.size(), util::CleanPath(log.path));
    err << "读取日志失败：" + util::unicode::Escape(message) + "\n";
    return util::Fail(lines.error());
  }
  if (lines->empty()) {
    out << "日志为空：" + shownPath + "\n";
    return {};
  }
  std::string text;
  for (const std::string& line : *lines) text += frpc::PrintableLine(line) + "\n";
  out << text;
  return {};
}

}  // namespace relaydeck::menu
