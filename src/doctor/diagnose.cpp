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

namespace relaydeck::doctor {

namespace {

using Mark = Line::Mark;
using Kind = runner::Record::Kind;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string escaped(std::string_view text) { return util::unicode::Escape(text); }

std::string pid(std::int64_t value) { return "pid=" + std::to_string(value); }

std::string sizeText(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  if (bytes < (1 << 20)) return std::to_string(bytes / 1024) + " KiB";
  const std::uint64_t tenths = bytes * 10 / (1 << 20);
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

// The keys the advice names, as the deployed file's format spells them.
const frpc::KeyNames& keysOf(const Facts& f) {
  if (f.config.settings && *f.config.settings) return frpc::KeysOf(**f.config.settings);
  return frpc::CurrentKeys();
}

std::string key(std::string_view name) { return std::string(name); }

// The proxy the running frpc connects through, when it does.
std::string proxyOf(const Facts& f);

// What to do about an error frpc reported, by its own words.
std::string adviceFor(std::string_view error, const Facts& f) {
  const std::string& config = f.configPath;
  const frpc::KeyNames& keys = keysOf(f);
  const std::string proxy = proxyOf(f);
  // A failed login's words, as frpc ends on them.
  std::string_view words = error;
  if (words.starts_with("login to the server failed: ")) words.remove_prefix(std::string_view("login to the server failed: ").size());
  // The network's words first: a server's name may hold any word.
  if (frpc::IsProxyFailure(words, proxy)) {
    return "确认代理 " + escaped(net::RedactUserinfo(proxy)) + " 在运行并接受连接，且 " + config + " 中的 " + key(keys.proxyURL) + " 正确";
  }
  if (frpc::IsNoAnswer(words)) {
    return "确认 " + config + " 中的 " + key(keys.serverAddr) + " 与 " + key(keys.serverPort) + " 指向 frps（而不是别的服务），且 " +
           key(keys.tcpMux) + "、" + key(keys.tlsEnable) + " 与 frps 的设置一致";
  }
  if (frpc::IsConnectionError(words) || contains(error, "connect to server")) {
    return "确认 frps 在运行，且 " + config + " 中的 " + key(keys.serverAddr) + " 与 " + key(keys.serverPort) + " 正确";
  }
  if (contains(error, "token")) return "编辑 " + config + " 中的 " + key(keys.token) + "，使之与 frps 的一致，再执行 relaydeck -restart";
  if (contains(error, "port unavailable") || contains(error, "port already used")) {
    return "在 " + config + " 中为该代理换一个 " + key(keys.remotePort) + "（或释放 frps 上的这个端口），再执行 relaydeck -restart";
  }
  if (contains(error, "already exists")) {
    return "另一个 frpc 已用同名代理登录同一 frps：在 " + config + " 中给该代理换一个 name，或停止另一个 frpc";
  }
  if (contains(error, "address already in use")) return "结束占用该端口的程序，或在 " + config + " 中换一个端口，再执行 relaydeck -restart";
  return "查看完整日志：relaydeck -logs";
}

std::string printable(const std::string& words) { return frpc::PrintableLine(words); }

bool overUDP(const std::string& protocol) { return protocol == "kcp" || protocol == "quic"; }

// The settings the tunnel's checks judge: what the running frpc was started
// with when the deployed file changed since, else the deployed file's.
const std::optional<util::Result<frpc::Settings>>& tunnelSettings(const Facts& f) {
  if (f.stale && f.stale->settings) return f.stale->settings;
  return f.config.settings;
}

bool settingsRead(const std::optional<util::Result<frpc::Settings>>& settings) { return settings && *settings; }

std::string proxyOf(const Facts& f) {
  const auto& settings = tunnelSettings(f);
  return settingsRead(settings) ? (*settings)->proxyURL : std::string();
}

// What frpc's own log says of the tunnel, over every file it writes to.
TunnelState tunnelState(const Facts& f) {
  std::vector<frpc::Event> events;
  for (const LogFacts& log : f.logs) events.insert(events.end(), log.events.begin(), log.events.end());
  TunnelState state = StillTrue(events);
  // An frpc that still runs did not end: what it printed is no last words.
  const bool runs = f.running && (f.running->record.kind == Kind::kOurs || (f.running->job && f.running->job->pid != 0));
  if (runs) state.fatal.reset();
  return state;
}

// Why the checks that depend on the judged configuration's settings were not
// made: relaydeck could not read them as frpc does. Nothing when they were read.
std::optional<std::string> unread(const Facts& f) {
  const auto& settings = tunnelSettings(f);
  if (!settings || *settings) return std::nullopt;
  return "读不出配置：" + escaped(settings->error().message());
}

class Lines {
 public:
  void ok(std::string text) { lines_.push_back({Mark::kOk, std::move(text), {}}); }
  void warn(std::string text, std::string advice) { lines_.push_back({Mark::kWarning, std::move(text), std::move(advice)}); }
  void fault(std::string text, std::string advice) { lines_.push_back({Mark::kFault, std::move(text), std::move(advice)}); }
  void add(Line line) { lines_.push_back(std::move(line)); }
  std::vector<Line> take() { return std::move(lines_); }

 private:
  std::vector<Line> lines_;
};

void checkBinary(const Facts& f, Lines& out) {
  const BinaryFacts& b = f.binary;
  const std::string& path = f.binaryPath;
  if (!b.presence) return out.fault("frpc：无法检查 " + path + "：" + b.presence.error().message(), "检查该路径及其所在目录的权限");
  const std::string rewrite = "执行 relaydeck -update-binary，重新写入内置版本";
  switch (*b.presence) {
    case frpc::Presence::kMissing: return out.fault("frpc：未安装（" + path + " 不存在）", "执行 relaydeck -install");
    case frpc::Presence::kNotExecutable: return out.fault("frpc：" + path + " 没有执行权限", rewrite);
    case frpc::Presence::kDanglingLink: return out.fault("frpc：" + path + " 是指向不存在文件的符号链接", rewrite);
    case frpc::Presence::kNotAFile: return out.fault("frpc：" + path + " 不是普通文件", rewrite);
    case frpc::Presence::kDirectory:
      return out.fault("frpc：" + path + " 是一个目录", "先移走或删除该目录，再执行 relaydeck -install");
    case frpc::Presence::kRunnable: break;
  }
  if (!b.version) return out.warn("frpc：已安装，但 frpc -v 没有应答", "执行 relaydeck -update-binary，换成内置版本");
  const std::string installed = "frpc：已安装，版本 " + *b.version;
  if (b.builtin == install::Comparison::kDifferent) {
    return out.warn(installed + "，与内置版本不同", "执行 relaydeck -update-binary，换成内置版本");
  }
  if (b.builtin == install::Comparison::kSame) return out.ok(installed + "，与内置版本相同");
  out.ok(installed);
}

void checkConfig(const Facts& f, Lines& out) {
  const ConfigFacts& c = f.config;
  const std::string& path = f.configPath;
  if (!c.present) return out.fault("配置：未找到 " + path, "执行 relaydeck -deploy-config（可用 -config-source 指定来源）");
  if (c.unreadable) return out.fault("配置：无法读取 " + path + "：" + c.unreadable->message(), "检查该文件的权限");
  bool refused = false;
  if (!c.verdict) {
    out.warn("配置：frpc 不可用，未能校验 " + path, "先按上面的提示修复 frpc，再执行 relaydeck -verify");
  } else if (*c.verdict) {
    out.ok("配置：" + path + " 通过 frpc 校验");
  } else if (c.verdict->error().Is(frpc::ErrRefused()) && f.stale) {
    // The running frpc read its configuration before: only its next start fails on this.
    refused = true;
    out.warn("配置：下次启动将失败：" + c.verdict->error().message(), "按 frpc 的提示编辑 " + path + "，再执行 relaydeck -verify");
  } else if (c.verdict->error().Is(frpc::ErrRefused())) {
    refused = true;
    out.fault("配置：" + c.verdict->error().message(), "按 frpc 的提示编辑 " + path + "，再执行 relaydeck -verify");
  } else {
    out.warn("配置：" + c.verdict->error().message(), "执行 relaydeck -verify 查看 frpc 能否运行");
  }
  if (f.stale) {
    const std::string judged = f.stale->path.empty()
                                   ? "启动时的配置没有留存，下面的检查依据新配置，未必反映运行中的隧道"
                                   : "下面对运行中隧道的检查依据它启动时的配置 " + f.stale->path;
    out.warn("配置：frpc 仍在使用旧配置：" + path + " 在 frpc 启动后修改过，" + judged,
             "执行 relaydeck -restart，让 frpc 使用新配置");
  }
  const frpc::KeyNames& keys = keysOf(f);
  if (c.placeholderToken) {
    out.warn("配置：" + key(keys.token) + " 仍是模板的占位令牌", "编辑 " + path + " 中的 " + key(keys.token) + "，填入 frps 的令牌");
  }
  if (c.exposed) {
    out.warn("配置：" + path + " 其他用户也能读取，而其中有 frps 的令牌",
             "执行 chmod 600 " + path + "；下次 relaydeck -deploy-config 或 -start 也会把它改为只有你能读写");
  }
  if (!c.settings) return;
  if (!*c.settings) {
    // frpc's refusal above already says what is wrong with the text.
    if (!refused) {
      out.warn("配置：relaydeck 读不出其中的设置：" + escaped(c.settings->error().message()),
               "依赖这些设置的检查标为“未检查”；frpc 能否读取以 relaydeck -verify 为准");
    }
    return;
  }
  if ((*c.settings)->serverAddr == config::kPlaceholderServer) {
    out.warn("配置：" + key(keys.serverAddr) + " 仍是模板的 " + std::string(config::kPlaceholderServer),
             "编辑 " + path + " 中的 " + key(keys.serverAddr) + "，填入 frps 的地址");
  }
}

// label names the configuration judged, when two are; nextStart: the deployed
// file's server, which only frpc's next start uses.
void checkServer(const Facts& f, const ReachFacts& r, const std::string& label, bool nextStart, const TunnelState& state,
                 Lines& out) {
  const std::string host = escaped(r.host);
  const frpc::KeyNames& keys = keysOf(f);
  const std::string fixName = "检查 " + f.configPath + " 中 " + key(keys.serverAddr) + " 的拼写，以及本机的网络与 DNS 设置";
  auto fault = [&](std::string text, std::string advice) {
    if (nextStart) return out.warn(std::move(text), "下次启动前修正：" + std::move(advice));
    out.fault(std::move(text), std::move(advice));
  };
  if (!r.numeric) {
    if (!r.resolved) {
      return fault("服务器地址：" + host + " 在 " + std::to_string(kResolveTimeout.count()) + " 秒内未能解析" + label, fixName);
    }
    if (!*r.resolved) return fault("服务器地址：无法解析 " + escaped(r.resolved->error().message()) + label, fixName);
    std::string addresses;
    for (const std::string& address : **r.resolved) util::AppendListed(addresses, escaped(address));
    out.ok("服务器地址：" + host + " 解析为 " + addresses + label);
  }
  const std::string where = escaped(net::HostPort(r.host, r.port));
  if (overUDP(r.protocol)) {
    // A TCP dial says nothing of a UDP port, and a UDP one answers nobody but frpc.
    const std::string over = r.protocol + "（UDP）";
    if (!nextStart && state.login && state.login->kind == frpc::Event::Kind::kLoginSuccess) {
      return out.ok("服务器：frpc 经 " + over + "登录了 " + where + "（据 frpc 的日志）" + label);
    }
    return out.warn("服务器：" + where + " 经 " + over + "连接，无法从这里检查它是否应答" + label,
                    "以 frpc 自己的登录结果为准（relaydeck -logs），并确认防火墙放行该 UDP 端口");
  }
  if (!r.connected) return;
  const std::string direct = r.viaProxy ? "（直连检查，未经 " + key(keys.proxyURL) + "）" : "";
  if (*r.connected) return out.ok("服务器：" + where + " 接受 TCP 连接" + direct + label);
  const std::string failed = "服务器：无法连接 " + where + "（" + r.connected->error().message() + "）" + direct + label;
  if (r.viaProxy) return out.warn(failed, "frpc 经 " + key(keys.proxyURL) + " 连接 frps：确认代理可用，直连不通未必是故障");
  fault(failed, "确认 frps 在运行、" + f.configPath + " 中的 " + key(keys.serverAddr) + " 与 " + key(keys.serverPort) +
                    " 正确，且防火墙放行该端口");
}

void checkReach(const Facts& f, const TunnelState& state, Lines& out) {
  if (auto why = unread(f)) return out.warn("服务器：未检查（" + *why + "）", "frpc 是否连上服务器：执行 relaydeck -logs 查看");
  if (!f.stale) {
    if (f.reach) checkServer(f, *f.reach, "", false, state, out);
    return;
  }
  const std::string running = f.stale->path.empty() ? f.configPath : f.stale->path;
  if (f.reach) checkServer(f, *f.reach, "（依据 " + running + "）", false, state, out);
  if (f.stale->nextReach) {
    checkServer(f, *f.stale->nextReach, "（依据 " + f.configPath + "，下次启动时使用）", true, state, out);
  }
}

// frpc processes of this directory's executable that relaydeck did not start:
// never signalled, so the user ends them.
void checkStrays(const runner::Facts& r, Lines& out) {
  if (r.strays.empty()) return;
  std::string pids, kill;
  for (const std::int64_t stray : r.strays) {
    util::AppendListed(pids, pid(stray));
    kill += " " + std::to_string(stray);
  }
  const bool ours = r.record.kind == Kind::kOurs || (r.job && r.job->pid != 0);
  if (ours) {
    return out.fault("运行：本目录另有 frpc 在运行 (" + pids + ")，不是由 relaydeck 启动的，它与 relaydeck 的 frpc 用同样的代理登录 frps",
                     "relaydeck 不会停止它：请自行结束它（kill" + kill + "）");
  }
  out.warn("运行：frpc 在运行 (" + pids + ")，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）",
           "relaydeck 不会停止或重启它：请自行结束它（kill" + kill + "），再执行 relaydeck -start");
}

void checkRunning(const Facts& f, Lines& out) {
  if (!f.running) {
    return out.fault("运行：无法查询 frpc 的状态：" + f.running.error().message(), "执行 relaydeck -status 查看详情");
  }
  const runner::Facts& r = *f.running;
  const runner::Record& record = r.record;
  if (record.kind == Kind::kUnverified) {
    out.fault("运行：无法确认 PID 文件中的进程 " + std::to_string(record.pid) + " 是本目录的 frpc：" +
                  (record.problem ? record.problem->message() : ""),
              "确认该进程是什么；是本目录的 frpc 就结束它，再删除 " + f.pidFilePath);
  }
  checkStrays(r, out);
  if (r.mode == runner::ModeService) {
    const autostart::Job job = r.job.value_or(autostart::Job{});
    // Without a login session the agent waits for it: said once, on the autostart line.
    if (job.noLogin) {
      if (record.kind == Kind::kOurs) out.ok("运行：frpc 以后台进程运行 (" + pid(record.pid) + ")");
      return;
    }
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
      if (auto ended = autostart::LastExitText(job)) text += "（上次退出：" + *ended + "）";
      out.fault(text, "查看日志（relaydeck -logs），修正后执行 relaydeck -restart");
    }
    const std::string keepOne = "执行 relaydeck -restart，只留下自启服务的 frpc";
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
  switch (record.kind) {
    case Kind::kOurs: return out.ok("运行：frpc 以后台进程运行 (" + pid(record.pid) + ")");
    case Kind::kNone: return out.fault("运行：frpc 未运行", "执行 relaydeck -start");
    case Kind::kStale:
      return out.fault("运行：frpc 未运行（PID 文件是遗留记录，" + pid(record.pid) + " 已不是本目录的 frpc）",
                       "执行 relaydeck -start");
    case Kind::kInvalid:
      return out.fault("运行：PID 文件无效：" + (record.problem ? record.problem->message() : ""),
                       "执行 relaydeck -start（会替换它）");
    case Kind::kUnverified: return;
  }
}

void checkAgent(const Facts& f, Lines& out) {
  if (!f.autostartAvailable) return out.warn("自启服务：无法检查（HOME 未设置）", "在设置了 HOME 的终端中运行 relaydeck");
  if (!f.running) return;
  const runner::Facts& r = *f.running;
  if (r.foreignAgent) {
    const std::string program = r.foreignAgent->program.empty() ? "（无法读出它运行的程序）" : escaped(r.foreignAgent->program);
    return out.warn("自启服务：属于另一个目录，运行 " + program,
                    "如要改由本目录自启：先执行 relaydeck -disable-service，再执行 relaydeck -enable-service");
  }
  if (r.mode != runner::ModeService) return out.ok("自启服务：未安装（frpc 不会在登录时启动）");
  const autostart::Job job = r.job.value_or(autostart::Job{});
  std::string text = "自启服务：本目录的自启服务已安装，";
  text += job.loaded ? "已加载" : job.noLogin ? "会在该用户登录这台 Mac 时加载" : "未加载";
  // launchd reports 0 for a job that has not ended yet: worth a word only after a failure or while down.
  if (job.lastExitStatus && (*job.lastExitStatus != 0 || job.pid == 0)) {
    text += "，上次退出：" + autostart::LastExitText(job).value_or("");
  }
  out.ok(text);
  if (f.agentDirectory) {
    const std::string where = f.agentDirectory->empty() ? "没有设置工作目录，frpc 在 / 下启动"
                                                        : "的工作目录是 " + escaped(*f.agentDirectory);
    out.warn("自启服务：代理" + where + "，配置中的相对路径（如 " + key(keysOf(f).logTo) + "）会落到别处",
             "执行 relaydeck -disable-service，再执行 relaydeck -enable-service，重写自启服务");
  }
}

void checkLogFile(const LogFacts& l, bool errors, bool recovered, Lines& out) {
  const std::string path = escaped(l.path);
  if (l.unreadable) return out.warn("日志：无法读取 " + path + "：" + escaped(l.unreadable->message()), "检查该文件的权限");
  if (!l.size) return out.ok("日志：" + path + " 尚不存在");
  if (!errors) {
    out.ok("日志：" + path + "（" + sizeText(*l.size) + "），frpc 最近一次启动后" + (recovered ? "的报错都已恢复" : "没有报错"));
  } else {
    out.ok("日志：" + path + "（" + sizeText(*l.size) + "）");
  }
  if (!l.configured && *l.size > runner::kLogRotateSize) {
    out.warn("日志：" + path + " 已有 " + sizeText(*l.size) + "，超过 " + sizeText(runner::kLogRotateSize),
             "执行 relaydeck -restart，启动前会把它轮转为 " + path.substr(path.rfind('/') + 1) + ".1");
  }
}

// What frpc reported and has not recovered from, each with the remedy for its kind.
void checkLog(const Facts& f, const TunnelState& state, Lines& out) {
  using Kind = frpc::Event::Kind;
  const std::string& config = f.configPath;
  const frpc::KeyNames& keys = keysOf(f);
  const bool loginFailed = state.login && state.login->kind != Kind::kLoginSuccess;
  const bool errors = loginFailed || state.fatal || !state.proxyFailures.empty() || !state.localFailures.empty();
  if (auto why = unread(f); why && !f.logs.empty()) {
    out.warn("日志：" + key(keys.logTo) + " 指向的文件未检查（" + *why + "），下面只检查 " + escaped(f.logs.front().path),
             "frpc 写入的日志文件以配置中的 " + key(keys.logTo) + " 为准");
  }
  for (const LogFacts& log : f.logs) checkLogFile(log, errors, state.recovered, out);
  if (state.fatal) {
    const std::string reason = printable(state.fatal->reason);
    out.fault("日志：frpc 最近一次启动后报错：" + reason, adviceFor(state.fatal->reason, f));
  }
  // Why frpc ended covers the login that failed before it.
  if (state.fatal) return;
  if (loginFailed && state.login->kind == Kind::kLoginFailed) {
    const std::string reason = printable(state.login->reason);
    out.fault("日志：frps 拒绝了 frpc 的登录：" + reason, adviceFor(state.login->reason, f));
  } else if (loginFailed) {
    const std::string& words = state.login->reason;
    const std::string proxy = proxyOf(f);
    std::string text = "日志：frpc 连不上 frps：";
    if (frpc::IsProxyFailure(words, proxy)) {
      text = "日志：frpc 连不上代理 " + escaped(net::RedactUserinfo(proxy)) + "（" + key(keys.proxyURL) + "）：";
    } else if (frpc::IsNoAnswer(words)) {
      text = "日志：frps 没有应答 frpc 的登录：";
    }
    out.fault(text + printable(words), adviceFor(words, f));
  }
  for (const frpc::Event& failed : state.proxyFailures) {
    const std::string reason = printable(failed.reason);
    out.fault("日志：代理 " + printable(failed.proxy) + " 启动失败：" + reason, adviceFor(failed.reason, f));
  }
  for (const frpc::Event& failed : state.localFailures) {
    const std::string name = printable(failed.proxy);
    out.warn("日志：代理 " + name + " 最近一次连接本地服务失败：" + printable(failed.reason),
             "确认代理 " + name + " 的本地服务在运行并接受连接（" + config + " 中它的 " + key(keys.localIP) + " 与 " +
                 key(keys.localPort) + "）；这与 frps 无关");
  }
}

// frpc's own words on a connection it could not make, when they say there was
// no route to an address on the local network (or that it is down): on macOS
// 15 and later, for the agent's frpc most likely Local Network privacy
// holding it back; for a background frpc first a route or a firewall.
void checkLocalNetworkRefusal(const Facts& f, const TunnelState& state, Lines& out) {
  if (!f.localNetworkPrivacy) return;
  std::vector<const frpc::Event*> failures;
  if (state.fatal) failures.push_back(&*state.fatal);
  if (state.login) failures.push_back(&*state.login);
  for (const frpc::Event& failed : state.localFailures) failures.push_back(&failed);
  // Local Network privacy holds back an agent's frpc; one started from
  // Terminal or over SSH is spared it.
  const bool agent = f.running && f.running->mode == runner::ModeService && f.running->record.kind != Kind::kOurs;
  for (const frpc::Event* failed : failures) {
    auto address = autostart::NoRouteToLocalNetwork(failed->reason);
    if (!address) continue;
    const std::string said = "本地网络：frpc 连接 " + escaped(*address) + " 时报 " + autostart::UnreachableSymptom(failed->reason);
    if (agent) return out.warn(said + "，很可能是 macOS 的本地网络权限未允许自启服务中的 frpc", autostart::LocalNetworkAdvice());
    return out.warn(said + "，先要查的是路由和防火墙", autostart::BackgroundUnreachableAdvice(*address));
  }
}

// The admin API hands out the configuration, token included, and changes it:
// only the user, with a password, on this Mac.
void checkAdminApiAccess(const frpc::Settings& settings, const std::string& configPath, const frpc::KeyNames& keys,
                         Lines& out) {
  if (settings.webServerPassword.empty()) {
    out.warn("管理接口：没有设置密码，本机的任何程序（以及借助 DNS 重绑定的网页）都能读出含令牌的配置或修改它",
             "在 " + configPath + " 中设置 " + key(keys.webServerUser) + " 与 " + key(keys.webServerPassword) +
                 "，再执行 relaydeck -restart");
  }
  if (!net::IsLoopbackHost(settings.webServerAddr)) {
    const std::string quote(keys.quote);
    out.warn("管理接口：" + key(keys.webServerAddr) + " 为 " + escaped(settings.webServerAddr) +
                 "，不只在本机回环地址上监听，网络中的其他设备也能访问它",
             "在 " + configPath + " 中把 " + key(keys.webServerAddr) + " 改为 " + quote + "127.0.0.1" + quote +
                 "，再执行 relaydeck -restart");
  }
}

void checkProxies(const Facts& f, Lines& out) {
  const ProxyFacts& p = f.proxies;
  if (auto why = unread(f)) return out.warn("代理：未检查（" + *why + "）", "frpc 的代理是否启动：执行 relaydeck -logs 查看");
  const auto& settings = tunnelSettings(f);
  if (!settingsRead(settings)) return;
  const frpc::KeyNames& keys = keysOf(f);
  if (!p.adminApi) {
    return out.warn("代理：配置未开启 frpc 的管理接口，无法逐个查看代理的状态",
                    "在 " + f.configPath + key(keys.commonPlace) + "加入 " + frpc::AdminApiSettings(keys, "（只有你知道的密码）") +
                        "，再执行 relaydeck -restart");
  }
  checkAdminApiAccess(**settings, f.configPath, keys, out);
  if (!p.states) return;
  if (!*p.states) {
    return out.fault("代理：frpc status 失败：" + escaped(p.states->error().message()),
                     "确认运行中的 frpc 用的是 " + f.configPath + " 的 " + key(keys.webServerSection) +
                         " 设置；改过配置就执行 relaydeck -restart");
  }
  const std::vector<frpc::ProxySettings>& configured = (*settings)->proxies;
  if ((*p.states)->empty() && !configured.empty()) {
    // frpc has proxies to report only once it is logged in.
    std::string names;
    for (const frpc::ProxySettings& proxy : configured) {
      util::AppendListed(names, escaped(proxy.name) + "（" + escaped(proxy.type) + "）");
    }
    return out.fault("代理：frpc 还没有登录 frps，配置中的代理都未启动：" + names, "先按上面的提示让 frpc 登录 frps");
  }
  if ((*p.states)->empty()) return out.warn("代理：frpc 没有报告任何代理", "在 " + f.configPath + " 中加入 [[proxies]]");
  for (const ProxyState& s : **p.states) {
    const std::string name = "代理 " + escaped(s.name) + "（" + escaped(s.type) + "）：" + escaped(s.status);
    if (s.status == "running") {
      out.ok(name + "，" + escaped(s.localAddr) + " → " + escaped(s.remoteAddr));
    } else {
      out.fault(name + (s.error.empty() ? "" : "：" + escaped(s.error)), adviceFor(s.error, f));
    }
  }
}

void checkEnvironment(const Facts& f, Lines& out) {
  const bool viaProxy = f.reach && f.reach->viaProxy;
  if (f.config.settings && *f.config.settings) {
    const std::string missing = autostart::MissingInAgent((*f.config.settings)->envNames);
    if (!missing.empty()) {
      out.warn("环境：配置文件用到环境变量 " + escaped(missing) + "，自启服务中的 frpc 没有这些变量，会把它们读成 <no value>",
               "在 " + f.configPath + " 中直接写出这些值");
    }
  }
  if (!f.proxyVariables.empty() && !viaProxy) {
    out.warn("环境：设置了 " + f.proxyVariables + "，自启服务中的 frpc 不会继承这些环境变量",
             "要让 frpc 始终经代理连接 frps，请在 " + f.configPath + " 中设置 " + key(keysOf(f).proxyURL));
  }
  if (!f.localNetwork.empty()) {
    std::string named;
    for (const std::string& target : f.localNetwork) util::AppendListed(named, target);
    out.warn("环境：" + named +
                 " 可能位于本地网络：macOS 15 起，自启服务中的 frpc 需获得本地网络权限才能连接，从终端启动的后台 frpc "
                 "也可能需要（终端不是“终端”App，或“终端”已关闭时）",
             autostart::LocalNetworkAdvice());
  }
  if (f.privacyFolder) {
    return out.warn("环境：当前目录位于受隐私保护的文件夹 " + *f.privacyFolder + " 中，launchd 启动的 frpc 无法读取其中的文件",
                    "将本目录移到该文件夹之外");
  }
  out.ok("环境：当前目录不在受隐私保护的文件夹中");
}

// No login session at the Mac, in one line: a fault where the agent is
// installed and no frpc runs, for frpc then waits for the login.
void noLoginLine(const Facts& f, Lines& out) {
  const bool agent = f.running && f.running->mode == runner::ModeService;
  const bool background = f.running && f.running->record.kind == Kind::kOurs;
  if (agent && !background) {
    return out.fault("开机自启：自启服务已安装，但" + autostart::NoLoginDescription() + "，frpc 要等该用户登录后才由 launchd 启动",
                     autostart::NoLoginAdvice());
  }
  out.warn("开机自启：" + autostart::NoLoginDescription() + "，现在无法加载自启服务", autostart::NoLoginAdvice());
}

}  // namespace

std::vector<Line> Diagnose(const Facts& facts) {
  Lines out;
  out.ok("平台：" + facts.os + "/" + facts.arch);
  // As root nothing of launchd's or of a running frpc's was asked.
  if (facts.rootRefusal) out.fault("用户：以 root 身份运行", facts.rootRefusal->message());
  if (facts.autostartReady && *facts.autostartReady) {
    out.ok("开机自启：当前用户有图形登录会话，可以使用开机自启");
  } else if (facts.autostartReady && facts.autostartReady->error().Is(autostart::ErrNoLogin())) {
    noLoginLine(facts, out);
  } else if (facts.autostartReady) {
    out.warn("开机自启：" + facts.autostartReady->error().message(), "在这台 Mac 上以该用户登录后，再执行 relaydeck -enable-service");
  }
  const TunnelState state = tunnelState(facts);
  checkBinary(facts, out);
  checkConfig(facts, out);
  checkReach(facts, state, out);
  if (!facts.rootRefusal) {
    checkRunning(facts, out);
    if (auto connection = ConnectionLine(facts)) out.add(std::move(*connection));
    checkAgent(facts, out);
    for (Line& line : OtherFrpcLines(facts)) out.add(std::move(line));
  }
  checkLog(facts, state, out);
  checkLocalNetworkRefusal(facts, state, out);
  checkProxies(facts, out);
  for (Line& line : ProxyReachLines(facts)) out.add(std::move(line));
  checkEnvironment(facts, out);
  return out.take();
}

std::string Render(const std::vector<Line>& lines, bool colour) {
  std::string text;
  int counts[3] = {0, 0, 0};
  for (const Line& line : lines) {
    static constexpr std::string_view kMarks[] = {"✓", "!", "✗"};
    static constexpr std::string_view kColours[] = {"\x1b[32m", "\x1b[33m", "\x1b[31m"};
    const auto index = static_cast<std::size_t>(line.mark);
    ++counts[index];
    text += colour ? std::string(kColours[index]) + std::string(kMarks[index]) + "\x1b[0m" : std::string(kMarks[index]);
    text += " " + line.text + "\n";
    if (line.mark != Mark::kOk) text += "  → " + line.advice + "\n";
  }
  text += "\n共 " + std::to_string(lines.size()) + " 项：" + std::to_string(counts[0]) + " 项正常，" +
          std::to_string(counts[1]) + " 项警告，" + std::to_string(counts[2]) + " 项故障\n";
  return text;
}

bool AnyFault(const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    if (line.mark == Mark::kFault) return true;
  }
  return false;
}

}  // namespace relaydeck::doctor
