/*
 * Turns the facts a runner gathered into the Chinese sentences of -status. FormatStatus takes one
 * of two paths, the installed service or the background process, and joins its sentences with line
 * feeds, leaving the last one open. StatusText closes that text with a line feed and then appends
 * the connection and proxy pieces, each only when the facts hold it.
 */
#include "menu/status_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/launchctl_output.h"
#include "autostart/launchd.h"
#include "frpc/connection.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

using Kind = runner::Record::Kind;

constexpr std::string_view kStartWaitingLine = "另一个 relaydeck 已启动 frpc，正在等待它登录服务器的结果";
constexpr std::string_view kFilesDeletedLine =
    "它的可执行文件与 PID 文件已被删除（本目录被删除过），它仍在运行；执行 relaydeck -stop 可停止它";

}  // namespace

std::string FormatStatus(const runner::Facts& facts) {
  std::string text;
  if (facts.mode == runner::ModeService) {
    // Without a job in the facts a default-constructed Job stands in, so the branches below need
    // no empty case.
    const autostart::Job job = facts.job.value_or(autostart::Job{});
    // The order decides: noLogin wins over the other fields, and switchedOff counts only without a
    // pid, so a job that runs is reported as running even when switched off. The last branch is
    // left with a loaded job that has no process.
    if (job.noLogin) {
      text = "frpc 未运行（自启服务已安装，会在该用户登录这台 Mac 时由 launchd 加载；" + autostart::NoLoginDescription() + "）";
    } else if (job.pid == 0 && facts.switchedOff) {
      text = "frpc 未运行（" + autostart::SwitchedOffDescription() + "）";
    } else if (!job.loaded) {
      text = "frpc 未运行（自启服务未加载）";
    } else if (job.pid != 0) {
      // Process mode's sentence first; launchd's listing for those who read it.
      text = "frpc 正在运行 (pid=" + std::to_string(job.pid) + ")\n" + util::unicode::EscapeLines(job.listing);
    } else {
      // launchd restarts a failing job after its throttle: show why it ended.
      text = "frpc 未运行（自启服务已加载";
      if (auto ended = autostart::LastExitText(job)) text += "，上次退出：" + *ended + "，可用 -logs 查看日志";
      text += "）";
      if (facts.lastWords) text += "\n" + frpc::DescribeLastWords(*facts.lastWords);
      text += "\n" + util::unicode::EscapeLines(job.listing);
    }
    // Independent of the branch above: a recorded background process can run beside the service,
    // even when the job itself does not, so its pid comes from the record.
    if (facts.record.kind == Kind::kOurs) {
      text += "\n另有后台 frpc 正在运行 (pid=" + std::to_string(facts.record.pid) + ")，停止时会一并停止";
      if (facts.record.filesDeleted) text += "\n" + std::string(kFilesDeletedLine);
    }
    if (!facts.strays.empty()) text += "\n" + runner::DescribeStrays(facts.strays, false);
    if (facts.startWaiting) text += "\n" + std::string(kStartWaitingLine);
    return text;
  }
  switch (facts.record.kind) {
    case Kind::kOurs:
      text = "frpc 正在运行 (pid=" + std::to_string(facts.record.pid) + ")";
      if (facts.record.filesDeleted) text += "\n" + std::string(kFilesDeletedLine);
      break;
    case Kind::kStale:
      text = facts.record.problem ? "检测到遗留 PID 文件，但未能删除（" + facts.record.problem->message() + "）。frpc 未运行。"
                                  : "检测到遗留 PID 文件，已清理。frpc 未运行。";
      break;
    // With strays the sentence stays empty, because saying that frpc is not running would
    // contradict them. Their description then becomes the first line: the last words are skipped
    // and no line feed precedes it.
    default: text = facts.strays.empty() ? "frpc 未运行（PID 文件不存在）" : "";
  }
  if (facts.lastWords && !text.empty()) text += "\n" + frpc::DescribeLastWords(*facts.lastWords);
  if (!facts.strays.empty()) text += (text.empty() ? "" : "\n") + runner::DescribeStrays(facts.strays, facts.record.kind != Kind::kOurs);
  if (facts.foreignAgent) text += "\n" + runner::DescribeForeignAgent(*facts.foreignAgent);
  if (facts.startWaiting) text += "\n" + std::string(kStartWaitingLine);
  return text;
}

std::vector<StatusPiece> StatusText(const runner::Facts& facts, std::string_view today) {
  std::vector<StatusPiece> pieces{{false, FormatStatus(facts) + "\n"}};
  if (facts.connection) pieces.push_back({false, frpc::DescribeConnection(*facts.connection, today) + "\n"});
  if (facts.proxies && facts.proxies->asked) pieces.push_back(ProxyStatesText(facts.proxies->states, facts.proxies->settings));
  if (facts.proxies && facts.proxies->adminApiChanged) pieces.push_back({false, kAdminApiChangedLine});
  return pieces;
}

StatusPiece ProxyStatesText(const util::Result<std::vector<frpc::ProxyState>>& states, const frpc::Settings& settings) {
  if (!states) return {true, "查询代理状态失败：" + frpc::DescribeAdminApiFailure(states.error(), settings) + "\n"};
  if (states->empty()) return {false, "代理：frpc 没有报告任何代理\n"};
  // Passed on unchanged: unlike the two cases above, no line feed is added here.
  return {false, frpc::DescribeProxyStates(*states)};
}

}  // namespace relaydeck::menu
