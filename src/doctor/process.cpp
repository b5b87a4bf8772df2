// frpc's process, the agent, and frpcs of this directory started by hand.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/launchctl_output.h"
#include "autostart/launchd.h"
#include "autostart/local_network.h"
#include "autostart/manager.h"
#include "config/template.h"
#include "doctor/doctor.h"
#include "frpc/keys.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "net/reach.h"
#include "net/url.h"
#include "util/process.h"
#include "util/output.h"
#include "net/reach.h"
#include "net/redact.h"
#include "util/unicode.h"
#include "doctor/checks.h"

namespace relaydeck::doctor::internal {

namespace {

// frpc processes of this directory's executable that relaydeck did not start:
// never signalled, so the user ends them.
void checkStrays(const runner::Facts& r, Lines& out) {
  // Strays alone trigger a line; with none, checkRunning goes on to the agent and the PID file.
  if (r.strays.empty()) return;
  std::string pids, kill;
  // The same pids are written twice, as a readable list for the finding and as arguments for the
  // advice: strays 12 and 34 make the command "kill 12 34".
  for (const std::int64_t stray : r.strays) {
    util::AppendListed(pids, pid(stray));
    kill += " " + std::to_string(stray);
  }
  // True when relaydeck has an frpc of its own, through the PID file or through launchd. A stray
  // beside it logs in with the same proxies, so that is a fault; a stray on its own gets a
  // warning.
  const bool ours = r.record.kind == Kind::kOurs || (r.job && r.job->pid != 0);
  if (ours) {
    return out.fault("运行：本目录另有 frpc 在运行 (" + pids + ")，不是由 relaydeck 启动的，它与 relaydeck 的 frpc 用同样的代理登录 frps",
                     "relaydeck 不会停止它：请自行结束它（kill" + kill + "）");
  }
  out.warn("运行：frpc 在运行 (" + pids + ")，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）",
           "relaydeck 不会停止或重启它：请自行结束它（kill" + kill + "），再执行 relaydeck -start");
}

}  // namespace

// Whether autostart can be used now. No login session at the Mac is said in
// this one line: a fault where the agent is installed and no frpc runs, for
// frpc then waits for the login.
void checkAutostartReady(const Facts& f, Lines& out) {
  // The optional is empty when readiness has no result, and then nothing is said. Inside it, an
  // error tells why autostart cannot be used.
  if (!f.autostartReady) return;
  if (*f.autostartReady) return out.ok("开机自启：当前用户有图形登录会话，可以使用开机自启");
  if (!f.autostartReady->error().Is(autostart::ErrNoLogin())) {
    return out.warn("开机自启：" + f.autostartReady->error().message(), "在这台 Mac 上以该用户登录后，再执行 relaydeck -enable-service");
  }
  // If the status query failed, both flags are false and the missing login is reported as a
  // warning below, not as a fault.
  const bool agent = f.running && f.running->mode == runner::ModeService;
  const bool background = f.running && f.running->record.kind == Kind::kOurs;
  if (agent && !background) {
    return out.fault("开机自启：自启服务已安装，但" + autostart::NoLoginDescription() + "，frpc 要等该用户登录后才由 launchd 启动",
                     autostart::NoLoginAdvice());
  }
  out.warn("开机自启：" + autostart::NoLoginDescription() + "，现在无法加载自启服务", autostart::NoLoginAdvice());
}

// Goes from the PID file's doubts to strays, then to the agent in service mode or the PID file's
// record otherwise. Each later step relies on what the earlier ones have already said, so their
// order matters.
void checkRunning(const Facts& f, Lines& out) {
  if (!f.running) {
    return out.fault("运行：无法查询 frpc 的状态：" + f.running.error().message(), "执行 relaydeck -status 查看详情");
  }
  const runner::Facts& r = *f.running;
  const runner::Record& record = r.record;
  // This does not return: strays and the agent are still worth reporting. The switch at the end
  // stays silent for this kind because the fault is given here.
  if (record.kind == Kind::kUnverified) {
    out.fault("运行：无法确认 PID 文件中的进程 " + std::to_string(record.pid) + " 是本目录的 frpc：" +
                  (record.problem ? record.problem->message() : ""),
              "确认该进程是什么；是本目录的 frpc 就结束它，再删除 " + f.pidFilePath);
  }
  // Strays come first because later advice refers to the frpc "above" that relaydeck did not
  // start.
  checkStrays(r, out);
  if (r.mode == runner::ModeService) {
    // With no job from launchd, a default one stands in, so the tests below need no check for a
    // missing value.
    const autostart::Job job = r.job.value_or(autostart::Job{});
    // Without a login session the agent waits for it: said once, on the autostart line.
    if (job.noLogin) {
      if (record.kind == Kind::kOurs) out.ok("运行：frpc 以后台进程运行 (" + pid(record.pid) + ")");
      return;
    }
    // The disabled cases are tested before the plain "not loaded" one, so that the user is told to
    // enable the agent before starting it. Where launchdEnable holds a command, that command is
    // the advice; otherwise the switch in System Settings is.
    if (job.pid == 0 && r.switchedOff && f.launchdEnable) {
      out.fault("运行：launchd 已禁用自启服务，frpc 未运行", "执行 " + *f.launchdEnable + "，再执行 relaydeck -start");
    } else if (job.pid == 0 && r.switchedOff) {
      out.fault("运行：自启服务已在 系统设置 › 通用 › 登录项 中被关闭，frpc 未运行",
                "在 系统设置 › 通用 › 登录项 中打开 frpc 的开关，再执行 relaydeck -start");
    } else if (!job.loaded) {
      out.fault("运行：自启服务已安装但未加载，frpc 未运行", "执行 relaydeck -start");
    } else if (job.pid != 0) {
      out.ok("运行：frpc 由自启服务运行 (" + pid(job.pid) + ")");
    } else {
      std::string text = "运行：自启服务已加载，但 frpc 未运行";
      // The last exit is added only when launchd's job has one to describe.
      if (auto ended = autostart::LastExitText(job)) text += "（上次退出：" + *ended + "）";
      out.fault(text, "查看日志（relaydeck -logs），修正后执行 relaydeck -restart");
    }
    const std::string keepOne = "执行 relaydeck -restart，只留下自启服务的 frpc";
    // The PID file is judged after the agent, as both can name an frpc. A job with pid 100 and a
    // record with pid 200 are two running frpcs, a fault; a job with pid 0 leaves the background
    // one alone, a warning.
    if (record.kind == Kind::kOurs && job.pid != 0 && job.pid != record.pid) {
      out.fault("运行：本目录有两个 frpc 在运行（自启服务 " + pid(job.pid) + "，后台 " + pid(record.pid) + "）", keepOne);
    } else if (record.kind == Kind::kOurs) {
      out.warn("运行：自启服务之外还有后台 frpc 在运行 (" + pid(record.pid) + ")", keepOne);
    } else if (record.kind == Kind::kStale) {
      out.warn("运行：PID 文件 " + f.pidFilePath + " 是遗留记录（" + pid(record.pid) + " 已不是本目录的 frpc）",
               "执行 relaydeck -status 清理它");
    }
    return;
  }
  // A hand-started frpc runs: it is named above, not "not running".
  if (!r.strays.empty() && record.kind != Kind::kOurs && record.kind != Kind::kInvalid) return;
  // Reached without the agent, so the PID file's record decides alone.
  switch (record.kind) {
    case Kind::kOurs: return out.ok("运行：frpc 以后台进程运行 (" + pid(record.pid) + ")");
    case Kind::kNone: return out.fault("运行：frpc 未运行", "执行 relaydeck -start");
    case Kind::kStale:
      return out.fault("运行：frpc 未运行（PID 文件是遗留记录，" + pid(record.pid) + " 已不是本目录的 frpc）",
                       "执行 relaydeck -start");
    case Kind::kInvalid:
      // An unreplaceable file must be deleted by the user. Otherwise a start replaces it, but a
      // stray, which the test above lets through for this kind, has to be ended first.
      return out.fault("运行：PID 文件无效：" + (record.problem ? record.problem->message() : ""),
                       record.unreplaceable ? "删除 " + f.pidFilePath + "，再执行 relaydeck -start"
                       : r.strays.empty()   ? "执行 relaydeck -start（会替换它）"
                                            : "先结束上面那个不是由 relaydeck 启动的 frpc，再执行 relaydeck -start（会替换它）");
    case Kind::kUnverified: return;
  }
}

void checkAgent(const Facts& f, Lines& out) {
  if (!f.autostartAvailable) return out.warn("自启服务：无法检查（HOME 未设置）", "在设置了 HOME 的终端中运行 relaydeck");
  // checkRunning reports the failed query, so it is not repeated here.
  if (!f.running) return;
  const runner::Facts& r = *f.running;
  // An agent of another directory ends the check: the states below describe this directory's agent
  // only.
  if (r.foreignAgent) {
    const std::string program = r.foreignAgent->program.empty() ? "（无法读出它运行的程序）" : escaped(r.foreignAgent->program);
    return out.warn("自启服务：属于另一个目录，运行 " + program,
                    "如要改由本目录自启：先执行 relaydeck -disable-service，再执行 relaydeck -enable-service");
  }
  if (r.mode != runner::ModeService) return out.ok("自启服务：未安装（frpc 不会在登录时启动）");
  const autostart::Job job = r.job.value_or(autostart::Job{});
  std::string text = "自启服务：本目录的自启服务已安装，";
  // Loaded is tested first, so a missing login is mentioned only for an agent that is not loaded.
  text += job.loaded ? "已加载" : job.noLogin ? "会在该用户登录这台 Mac 时加载" : "未加载";
  // launchd reports 0 for a job that has not ended yet: worth a word only after a failure or while down.
  if (job.lastExitStatus && (*job.lastExitStatus != 0 || job.pid == 0)) {
    text += "，上次退出：" + autostart::LastExitText(job).value_or("");
  }
  // This line is ok even for an agent that is not loaded: it says what is installed, and
  // checkRunning judges whether frpc runs.
  out.ok(text);
  if (f.agentDirectory) {
    // An empty string here means the agent sets no working directory, and a non-empty one is the
    // directory it names. Either way relative paths in the configuration resolve against that
    // place.
    const std::string where = f.agentDirectory->empty() ? "没有设置工作目录，frpc 在 / 下启动"
                                                        : "的工作目录是 " + escaped(*f.agentDirectory);
    out.warn("自启服务：代理" + where + "，配置中的相对路径（如 " + key(keysOf(f).logTo) + "）会落到别处",
             "执行 relaydeck -disable-service，再执行 relaydeck -enable-service，重写自启服务");
  }
}

}  // namespace relaydeck::doctor::internal
