#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "frpc/follow.h"
#include "frpc/launch_record.h"
#include "frpc/log.h"
#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/output.h"
#include "util/cancel.h"
#include "util/path.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

constexpr std::size_t kShownLines = 50;

// A failed read of path, its name shown cleaned.
std::string readFailure(const util::Error& error, const std::string& path) {
  std::string message = error.message();
  if (auto at = message.find(path); at != std::string::npos) message.replace(at, path.size(), util::CleanPath(path));
  return "读取日志失败：" + util::unicode::Escape(message) + "\n";
}

// The end of one log under shownPath: its lines, or that it is missing or empty (quiet: nothing then).
util::Status showLog(const std::string& path, const std::string& shownPath, bool quiet, util::Output& out,
                     util::Output& err, const std::string& heading) {
  auto lines = frpc::TailLines(path, kShownLines);
  if (!lines) {
    if (util::IsNotExist(lines.error())) {
      if (!quiet) out << heading + "暂无日志：" + shownPath + " 不存在\n";
      return {};
    }
    out << heading;
    err << readFailure(lines.error(), path);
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

// The end of each of frpc's logs under env, the log.to file first.
util::Status showLogs(const util::Environment& env, util::Output& out, util::Output& err) {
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

// The environment whose logs are the running frpc's: what it was started
// with names them, which is the copy of its start when the deployed file
// changed since. env as it is when no frpc of ours runs, or that is unknown.
util::Environment runningLogs(const util::Environment& env) {
  util::Environment running = env;
  auto facts = runner::New(env).Inspect();
  if (!facts) return running;
  const std::optional<std::int64_t> pid = runner::OurRunningPid(*facts);
  if (!pid) return running;
  const frpc::RunningConfig started = frpc::RunningConfigOf(env, *pid);
  if (started.deployedIsNewer && started.known) running.ConfigPath = started.path;
  return running;
}

}  // namespace

util::Status HandleLogs(util::Environment env, util::Output& out, util::Output& err) {
  const util::Environment deployed = env;
  env = runningLogs(env);
  util::Status shown = showLogs(env, out, err);
  const frpc::LogLocation next = frpc::FindLog(deployed);
  if (next.path != frpc::FindLog(env).path) {
    out << "已部署的配置把 frpc 的日志写到 " + util::unicode::Escape(util::CleanPath(next.path)) + "，下次启动 frpc 后生效\n";
  }
  return shown;
}

util::Status FollowLogs(const util::Environment& env, util::Output& out, util::Output& err, bool showTail,
                        std::string_view intro, const FollowStop& stop) {
  // From where each file ends before its last lines are read: nothing written meanwhile is missed.
  std::vector<frpc::LogFollower> logs = frpc::FollowFrpcLogs(runningLogs(env));
  if (showTail) {
    if (auto shown = HandleLogs(env, out, err); !shown) return shown;
  }
  out << intro;
  // With two files, each run of lines is headed by the file it comes from.
  std::size_t last = logs.size();
  for (;;) {
    for (std::size_t i = 0; i < logs.size(); ++i) {
      auto lines = logs[i].ReadLines();
      if (!lines) {
        err << readFailure(lines.error(), logs[i].path());
        return util::Fail(lines.error());
      }
      if (lines->empty()) continue;
      std::string text;
      if (logs.size() > 1 && last != i) text += "—— " + util::unicode::Escape(util::CleanPath(logs[i].path())) + " ——\n";
      last = i;
      for (const std::string& line : *lines) text += frpc::PrintableLine(line) + "\n";
      out << text;
    }
    auto stopped = stop();
    if (!stopped) return util::Fail(stopped.error());
    if (*stopped) return {};
  }
}

util::Status HandleLogsFollow(util::Environment env, util::Output& out, util::Output& err) {
  util::InterruptScope interruptible;
  const util::CancelToken token = interruptible.Token();
  return FollowLogs(env, out, err, true, "—— 持续显示 frpc 新写入的日志，按 Ctrl-C 结束 ——\n", [&]() -> util::Result<bool> {
    std::this_thread::sleep_for(kFollowPoll);
    return token.Requested();
  });
}

}  // namespace relaydeck::menu
