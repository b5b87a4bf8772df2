#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "autostart/launchd.h"
#include "doctor/doctor.h"
#include "frpc/program.h"

namespace relaydeck::doctor {
namespace {

using Mark = Line::Mark;
using Kind = runner::Record::Kind;

const std::string kConfig = "/w/frpc/frpc.toml";
const std::string kLocalNetworkAdvice =
    "在 系统设置 › 隐私与安全性 › 本地网络 中允许 frpc（每次 -update-binary 后 macOS 可能再次询问）；列表中没有 frpc 时，"
    "可执行 relaydeck -disable-service，再在“终端”App 中执行 relaydeck -start 并保持“终端”打开";

// A directory where everything works, in process mode.
Facts healthy() {
  Facts f;
  f.os = "darwin";
  f.arch = "arm64";
  f.binaryPath = "/w/frpc/frpc";
  f.configPath = kConfig;
  f.pidFilePath = "/w/frpc/frpc.pid";
  f.binary = {frpc::Presence::kRunnable, install::Comparison::kSame, "0.65.0"};
  f.config.present = true;
  f.config.verdict = std::string("frpc: the configuration file /w/frpc/frpc.toml syntax is ok");
  frpc::Settings settings;
  settings.serverAddr = "frps.example.net";
  settings.webServerPort = 7400;
  settings.webServerUser = "admin";
  settings.webServerPassword = "adminSECRET";
  settings.proxies = {{"ssh", "tcp", "127.0.0.1", 22, 6000}};
  f.config.settings = settings;
  ReachFacts reach;
  reach.host = "frps.example.net";
  reach.port = 7000;
  reach.resolved = std::vector<std::string>{"192.0.2.7"};
  reach.connected = util::Status{};
  f.reach = reach;
  f.running = runner::Facts{std::string(runner::ModeProcess), {Kind::kOurs, 4242, std::nullopt}, std::nullopt, std::nullopt};
  f.logs = {{"/w/frpc/frpc.log", false, 2048, std::nullopt, {}}};
  f.proxies.adminApi = true;
  f.proxies.states = std::vector<ProxyState>{{"ssh", "tcp", "running", "127.0.0.1:22", "192.0.2.7:6000", ""}};
  return f;
}

TEST(Diagnose, HealthyDirectoryIsAllTicks) {
  const std::vector<Line> expected = {
      {Mark::kOk, "平台：darwin/arm64", ""},
      {Mark::kOk, "frpc：已安装，版本 0.65.0，与内置版本相同", ""},
      {Mark::kOk, "配置：/w/frpc/frpc.toml 通过 frpc 校验", ""},
      {Mark::kOk, "服务器地址：frps.example.net 解析为 192.0.2.7", ""},
      {Mark::kOk, "服务器：frps.example.net:7000 接受 TCP 连接", ""},
      {Mark::kOk, "运行：frpc 以后台进程运行 (pid=4242)", ""},
      {Mark::kOk, "自启服务：未安装（frpc 不会在登录时启动）", ""},
      {Mark::kOk, "日志：/w/frpc/frpc.log（2 KiB），frpc 最近一次启动后没有报错", ""},
      {Mark::kOk, "代理 ssh（tcp）：running，127.0.0.1:22 → 192.0.2.7:6000", ""},
      {Mark::kOk, "环境：当前目录不在受隐私保护的文件夹中", ""},
  };
  const std::vector<Line> lines = Diagnose(healthy());
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(AnyFault(lines));
}

struct Case {
  const char* name;
  std::function<void(Facts&)> change;
  std::vector<Line> expected;  // each appears exactly so, in this order
  std::vector<std::string> absent = {};  // no line starts with these
};

const std::string kRestart = "，再执行 relaydeck -restart";

std::vector<Case> cases() {
  return {
      {"nothing installed points to -install",
       [](Facts& f) {
         f.binary = {frpc::Presence::kMissing};
         f.config = {};
         f.reach.reset();
         f.running = runner::Facts{};
         f.logs = {{"/w/frpc/frpc.log", false, std::nullopt, std::nullopt, {}}};
         f.proxies = {};
       },
       {{Mark::kFault, "frpc：未安装（/w/frpc/frpc 不存在）", "执行 relaydeck -install"},
        {Mark::kFault, "配置：未找到 /w/frpc/frpc.toml", "执行 relaydeck -deploy-config（可用 -config-source 指定来源）"},
        {Mark::kFault, "运行：frpc 未运行", "执行 relaydeck -start"},
        {Mark::kOk, "日志：/w/frpc/frpc.log 尚不存在", ""}},
       {"服务器"}},
      {"a non-executable frpc",
       [](Facts& f) {
         f.binary = {frpc::Presence::kNotExecutable};
         f.config.verdict.reset();
       },
       {{Mark::kFault, "frpc：/w/frpc/frpc 没有执行权限", "执行 relaydeck -update-binary，重新写入内置版本"},
        {Mark::kWarning, "配置：frpc 不可用，未能校验 /w/frpc/frpc.toml", "先按上面的提示修复 frpc，再执行 relaydeck -verify"}}},
      {"a dangling link in frpc's place",
       [](Facts& f) { f.binary = {frpc::Presence::kDanglingLink}; },
       {{Mark::kFault, "frpc：/w/frpc/frpc 是指向不存在文件的符号链接", "执行 relaydeck -update-binary，重新写入内置版本"}}},
      {"a directory in frpc's place",
       [](Facts& f) { f.binary = {frpc::Presence::kDirectory}; },
       {{Mark::kFault, "frpc：/w/frpc/frpc 是一个目录", "先移走或删除该目录，再执行 relaydeck -install"}}},
      {"frpc's place cannot be looked at",
       [](Facts& f) { f.binary = {util::Fail(util::Error::FromErrno(EACCES, "stat", "/w/frpc/frpc"))}; },
       {{Mark::kFault, "frpc：无法检查 /w/frpc/frpc：stat /w/frpc/frpc: permission denied", "检查该路径及其所在目录的权限"}}},
      {"as root nothing of launchd's is asked",
       [](Facts& f) {
         f.rootRefusal = util::Error("请勿以 root 身份执行此操作。");
         f.running = runner::Facts{};
         f.proxies.states.reset();
       },
       {{Mark::kOk, "平台：darwin/arm64", ""}, {Mark::kFault, "用户：以 root 身份运行", "请勿以 root 身份执行此操作。"}},
       {"运行：", "自启服务：", "代理 "}},
      {"another version",
       [](Facts& f) {
         f.binary.builtin = install::Comparison::kDifferent;
         f.binary.version = "0.64.0";
       },
       {{Mark::kWarning, "frpc：已安装，版本 0.64.0，与内置版本不同", "执行 relaydeck -update-binary，换成内置版本"}}},
      {"frpc refuses the configuration",
       [](Facts& f) { f.config.verdict = util::Fail(util::Error::Wrap("%w：json: unknown field \"bogus\"", frpc::ErrRefused())); },
       {{Mark::kFault, "配置：frpc 校验未通过：json: unknown field \"bogus\"",
         "按 frpc 的提示编辑 /w/frpc/frpc.toml，再执行 relaydeck -verify"}}},
      {"relaydeck's lines under frpc's refusal, set in",
       [](Facts& f) {
         f.config.verdict = util::Fail(util::Error::Wrap(
             "%w：json: unknown field \"bogus\"\n第 3 行：frpc 不认识 bogus；请删除这一项，或改成 frpc 的配置项", frpc::ErrRefused()));
       },
       {{Mark::kFault, "配置：frpc 校验未通过：json: unknown field \"bogus\"\n  第 3 行：frpc 不认识 bogus；请删除这一项，或改成 frpc 的配置项",
         "按 frpc 的提示编辑 /w/frpc/frpc.toml，再执行 relaydeck -verify"}}},
      {"what frpc accepts and the tunnel does not survive is a fault each",
       [](Facts& f) {
         f.config.hazards = {"第 2 行和第 7 行：两个代理都叫 ssh，frpc 只会运行其中一个；请给其中一个改名",
                             "第 1 行：tcp 代理 ssh 既没有 localPort 也没有 plugin：frpc 接受，但隧道接不到本地服务；请写上 localPort"};
       },
       {{Mark::kOk, "配置：/w/frpc/frpc.toml 通过 frpc 校验", ""},
        {Mark::kFault, "配置：第 2 行和第 7 行：两个代理都叫 ssh，frpc 只会运行其中一个；请给其中一个改名",
         "编辑 /w/frpc/frpc.toml，再执行 relaydeck -verify"},
        {Mark::kFault, "配置：第 1 行：tcp 代理 ssh 既没有 localPort 也没有 plugin：frpc 接受，但隧道接不到本地服务；请写上 localPort",
         "编辑 /w/frpc/frpc.toml，再执行 relaydeck -verify"}}},
      {"the template's token and server",
       [](Facts& f) {
         f.config.placeholderToken = true;
         (*f.config.settings)->serverAddr = "frps.example.com";
       },
       {{Mark::kWarning, "配置：auth.token 仍是模板的占位令牌", "编辑 /w/frpc/frpc.toml 中的 auth.token，填入 frps 的令牌"},
        {Mark::kWarning, "配置：serverAddr 仍是模板的 frps.example.com",
         "编辑 /w/frpc/frpc.toml 中的 serverAddr，填入 frps 的地址"}}},
      {"a name that does not resolve in time",
       [](Facts& f) {
         f.reach->resolved.reset();
         f.reach->connected.reset();
       },
       {{Mark::kFault, "服务器地址：frps.example.net 在 3 秒内未能解析",
         "检查 /w/frpc/frpc.toml 中 serverAddr 的拼写，以及本机的网络与 DNS 设置"}},
       {"服务器："}},
      {"frps refuses the connection",
       [](Facts& f) {
         f.reach->host = "127.0.0.1";
         f.reach->numeric = true;
         f.reach->port = 17000;
         f.reach->connected = util::Fail(util::Error::FromErrno(ECONNREFUSED));
       },
       {{Mark::kFault, "服务器：无法连接 127.0.0.1:17000（connection refused）",
         "确认 frps 在运行、/w/frpc/frpc.toml 中的 serverAddr 与 serverPort 正确，且防火墙放行该端口"}},
       {"服务器地址"}},
      {"an IPv6 address is bracketed",
       [](Facts& f) {
         f.reach->host = "::1";
         f.reach->numeric = true;
       },
       {{Mark::kOk, "服务器：[::1]:7000 接受 TCP 连接", ""}}},
      {"through a proxy the check went direct",
       [](Facts& f) {
         f.reach->viaProxy = true;
         f.reach->connected = util::Fail("3 秒内没有应答");
       },
       {{Mark::kWarning, "服务器：无法连接 frps.example.net:7000（3 秒内没有应答）（直连检查，未经 transport.proxyURL）",
         "frpc 经 transport.proxyURL 连接 frps：确认代理可用，直连不通未必是故障"}}},
      {"a stale PID file",
       [](Facts& f) { f.running->record = {Kind::kStale, 77, std::nullopt}; },
       {{Mark::kFault, "运行：frpc 未运行（PID 文件是遗留记录，pid=77 已不是本目录的 frpc）", "执行 relaydeck -start"}}},
      {"another directory's agent",
       [](Facts& f) { f.running->foreignAgent = autostart::Agent{true, "/elsewhere/frpc/frpc", false}; },
       {{Mark::kWarning, "自启服务：属于另一个目录，运行 /elsewhere/frpc/frpc",
         "如要改由本目录自启：先执行 relaydeck -disable-service，再执行 relaydeck -enable-service"}}},
      {"the agent runs frpc",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 501, 15, ""}, std::nullopt};
       },
       {{Mark::kOk, "运行：frpc 由自启服务运行 (pid=501)", ""},
        {Mark::kOk, "自启服务：本目录的自启服务已安装，已加载，上次退出：signal: terminated", ""}}},
      {"a running job's exit status 0 says nothing",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 501, 0, ""}, std::nullopt};
       },
       {{Mark::kOk, "自启服务：本目录的自启服务已安装，已加载", ""}}},
      {"the agent's frpc keeps ending",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 0, 256, ""}, std::nullopt};
       },
       {{Mark::kFault, "运行：自启服务已加载，但 frpc 未运行（上次退出：exit status 1）",
         "查看日志（relaydeck -logs），修正后执行 relaydeck -restart"}}},
      {"an agent switched off in Login Items",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{}, std::nullopt, true};
       },
       {{Mark::kFault, "运行：自启服务已在 系统设置 › 通用 › 登录项 中被关闭，frpc 未运行",
         "在 系统设置 › 通用 › 登录项 中打开 frpc 的开关，再执行 relaydeck -start"}}},
      // macOS 11 and 12 have no Login Items switch for agents: launchd's override is what holds it.
      {"an agent disabled in launchd on macOS 12",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{}, std::nullopt, true};
         f.launchdEnable = "launchctl enable gui/501/com.frpc.client";
       },
       {{Mark::kFault, "运行：launchd 已禁用自启服务，frpc 未运行",
         "执行 launchctl enable gui/501/com.frpc.client，再执行 relaydeck -start"}},
       {"运行：自启服务已在 系统设置"}},
      {"a configuration others can read",
       [](Facts& f) { f.config.exposed = true; },
       {{Mark::kWarning, "配置：/w/frpc/frpc.toml 其他用户也能读取，而其中有 frps 的令牌",
         "执行 chmod 600 /w/frpc/frpc.toml；下次 relaydeck -deploy-config 或 -start 也会把它改为只有你能读写"}}},
      {"an agent that starts frpc elsewhere",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 501, 0, ""}, std::nullopt};
         f.agentDirectory = "";
       },
       {{Mark::kOk, "自启服务：本目录的自启服务已安装，已加载", ""},
        {Mark::kWarning, "自启服务：代理没有设置工作目录，frpc 在 / 下启动，配置中的相对路径（如 log.to）会落到别处",
         "执行 relaydeck -disable-service，再执行 relaydeck -enable-service，重写自启服务"}}},
      {"autostart that cannot be checked",
       [](Facts& f) { f.autostartReady = util::Status(util::Fail("launchctl print 失败: exit status 1")); },
       {{Mark::kWarning, "开机自启：launchctl print 失败: exit status 1",
         "在这台 Mac 上以该用户登录后，再执行 relaydeck -enable-service"}}},
      // Nobody logged in at the Mac: one line, whatever else would speak of the agent.
      {"no graphical login, frpc in the background",
       [](Facts& f) { f.autostartReady = util::Status(util::Fail(autostart::NoLoginRefusal(false))); },
       {{Mark::kWarning, "开机自启：" + autostart::NoLoginDescription() + "，现在无法加载自启服务", autostart::NoLoginAdvice()},
        {Mark::kOk, "运行：frpc 以后台进程运行 (pid=4242)", ""}}},
      {"no graphical login, the agent waits for it",
       [](Facts& f) {
         f.autostartReady = util::Status(util::Fail(autostart::NoLoginRefusal(false)));
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{.noLogin = true}, std::nullopt};
       },
       {{Mark::kFault, "开机自启：自启服务已安装，但" + autostart::NoLoginDescription() + "，frpc 要等该用户登录后才由 launchd 启动",
         autostart::NoLoginAdvice()},
        {Mark::kOk, "自启服务：本目录的自启服务已安装，会在该用户登录这台 Mac 时加载", ""}},
       {"运行："}},
      // Recent macOS keeps a disabled job loaded.
      {"a loaded job switched off in Login Items",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 0, 15, ""}, std::nullopt, true};
       },
       {{Mark::kFault, "运行：自启服务已在 系统设置 › 通用 › 登录项 中被关闭，frpc 未运行",
         "在 系统设置 › 通用 › 登录项 中打开 frpc 的开关，再执行 relaydeck -start"}}},
      // launchd lists both exits of a job that ran several times, without saying which came last.
      {"both exit lines",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {},
                                   autostart::Job{.loaded = true, .lastExitStatus = 256, .otherExitStatus = 9}, std::nullopt};
       },
       {{Mark::kFault, "运行：自启服务已加载，但 frpc 未运行（上次退出：exit status 1 或 signal: killed（launchd 同时列出了这两项））",
         "查看日志（relaydeck -logs），修正后执行 relaydeck -restart"}}},
      {"a graphical session",
       [](Facts& f) { f.autostartReady = util::Status{}; },
       {{Mark::kOk, "开机自启：当前用户有图形登录会话，可以使用开机自启", ""}}},
      {"proxy variables an agent will not get",
       [](Facts& f) { f.proxyVariables = "https_proxy、ALL_PROXY"; },
       {{Mark::kWarning, "环境：设置了 https_proxy、ALL_PROXY，自启服务中的 frpc 不会继承这些环境变量",
         "要让 frpc 始终经代理连接 frps，请在 /w/frpc/frpc.toml 中设置 transport.proxyURL"}}},
      {"proxy variables beside transport.proxyURL say nothing",
       [](Facts& f) {
         f.proxyVariables = "https_proxy";
         f.reach->viaProxy = true;
       },
       {},
       {"环境：设置了"}},
      {"a leftover background frpc beside the agent",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {Kind::kOurs, 600, std::nullopt},
                                   autostart::Job{true, 501, std::nullopt, ""}, std::nullopt};
       },
       {{Mark::kFault, "运行：本目录有两个 frpc 在运行（自启服务 pid=501，后台 pid=600）",
         "执行 relaydeck -restart，只留下自启服务的 frpc"}}},
      {"the log's last error: a refused login",
       [](Facts& f) {
         f.running->record = {};
         f.proxies.states.reset();
         f.logs[0].events = {{frpc::Event::Kind::kLoginFailed, "", {}, "token in login doesn't match token from configuration", ""},
                             {frpc::Event::Kind::kFatal, "", {},
                              "login to the server failed: token in login doesn't match token from configuration. With "
                              "loginFailExit enabled, no additional retries will be attempted",
                              ""}};
       },
       {{Mark::kFault,
         "日志：frpc 最近一次启动后报错：login to the server failed: token in login doesn't match token from "
         "configuration. With loginFailExit enabled, no additional retries will be attempted",
         "编辑 /w/frpc/frpc.toml 中的 auth.token，使之与 frps 的一致" + kRestart}}},
      {"a log past the rotation size",
       [](Facts& f) { f.logs[0].size = std::uint64_t{11} << 20; },
       {{Mark::kWarning, "日志：/w/frpc/frpc.log 已有 11.0 MiB，超过 10.0 MiB",
         "执行 relaydeck -restart，启动前会把它轮转为 frpc.log.1"}}},
      {"a proxy whose remote port is taken",
       [](Facts& f) {
         f.proxies.states = std::vector<ProxyState>{{"web", "tcp", "running", "127.0.0.1:80", "192.0.2.7:6001", ""},
                                                    {"taken", "tcp", "start error", "127.0.0.1:22", "", "port unavailable"}};
       },
       {{Mark::kOk, "代理 web（tcp）：running，127.0.0.1:80 → 192.0.2.7:6001", ""},
        {Mark::kFault, "代理 taken（tcp）：start error：port unavailable",
         "在 /w/frpc/frpc.toml 中为该代理换一个 remotePort（或释放 frps 上的这个端口）" + kRestart}}},
      {"a proxy name another frpc holds on the same frps",
       [](Facts& f) {
         f.proxies.states = std::vector<ProxyState>{{"ssh", "tcp", "start error", "127.0.0.1:22", "", "proxy [ssh] already exists"}};
       },
       {{Mark::kFault, "代理 ssh（tcp）：start error：proxy [ssh] already exists",
         "另一个 frpc 已用同名代理登录同一 frps：在 /w/frpc/frpc.toml 中给该代理换一个 name，或停止另一个 frpc"}}},
      {"outside words are escaped",
       [](Facts& f) {
         f.proxies.states = std::vector<ProxyState>{{"a\x1b[2Jb", "tcp", "closed", "", "", "x\ny"}};
       },
       {{Mark::kFault, "代理 a\\x1b[2Jb（tcp）：closed：x\\ny", "查看完整日志：relaydeck -logs"}}},
      {"without the admin API",
       [](Facts& f) {
         f.proxies = {};
       },
       {{Mark::kWarning, "代理：配置未开启 frpc 的管理接口，无法逐个查看代理的状态",
         "在 /w/frpc/frpc.toml 中加入 webServer.addr = \"127.0.0.1\"、webServer.port = 7400、webServer.user 与 webServer.password（只有你知道的密码）" + kRestart}}},
      {"an admin API without a password, open to the network",
       [](Facts& f) {
         (*f.config.settings)->webServerPassword.clear();
         (*f.config.settings)->webServerAddr = "0.0.0.0";
       },
       {{Mark::kWarning, "管理接口：没有设置密码，本机的任何程序（以及借助 DNS 重绑定的网页）都能读出含令牌的配置或修改它",
         "在 /w/frpc/frpc.toml 中设置 webServer.user 与 webServer.password" + kRestart},
        {Mark::kWarning, "管理接口：webServer.addr 为 0.0.0.0，不只在本机回环地址上监听，网络中的其他设备也能访问它",
         "在 /w/frpc/frpc.toml 中把 webServer.addr 改为 \"127.0.0.1\"" + kRestart}}},
      {"an admin API on an address of this Mac's network, its name escaped",
       [](Facts& f) { (*f.config.settings)->webServerAddr = "192.0.2.1\x1b[2J"; },
       {{Mark::kWarning, "管理接口：webServer.addr 为 192.0.2.1\\x1b[2J，不只在本机回环地址上监听，网络中的其他设备也能访问它",
         "在 /w/frpc/frpc.toml 中把 webServer.addr 改为 \"127.0.0.1\"" + kRestart}},
       {"管理接口：没有设置密码"}},
      {"the agent's frpc ended cleanly and is down: how it ended is said",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 0, 0, ""}, std::nullopt};
       },
       {{Mark::kFault, "运行：自启服务已加载，但 frpc 未运行（上次退出：exit status 0）",
         "查看日志（relaydeck -logs），修正后执行 relaydeck -restart"},
        {Mark::kOk, "自启服务：本目录的自启服务已安装，已加载，上次退出：exit status 0", ""}}},
      {"an frpc started by hand, and none of ours",
       [](Facts& f) {
         f.running->record = {};
         f.running->strays = {9001, 9002};
       },
       {{Mark::kWarning, "运行：frpc 在运行 (pid=9001、pid=9002)，但不是由 relaydeck 启动的（没有 PID 文件，也不属于自启服务）",
         "relaydeck 不会停止或重启它：请自行结束它（kill 9001 9002），再执行 relaydeck -start"}},
       {"运行：frpc 未运行"}},
      {"an frpc started by hand beside ours",
       [](Facts& f) { f.running->strays = {9001}; },
       {{Mark::kFault, "运行：本目录另有 frpc 在运行 (pid=9001)，不是由 relaydeck 启动的，它与 relaydeck 的 frpc 用同样的代理登录 frps",
         "relaydeck 不会停止它：请自行结束它（kill 9001）"},
        {Mark::kOk, "运行：frpc 以后台进程运行 (pid=4242)", ""}}},
      {"kcp runs over UDP: no TCP dial, and what cannot be checked is said",
       [](Facts& f) {
         f.reach->protocol = "kcp";
         f.reach->connected.reset();
       },
       {{Mark::kWarning, "服务器：frps.example.net:7000 经 kcp（UDP）连接，无法从这里检查它是否应答",
         "以 frpc 自己的登录结果为准（relaydeck -logs），并确认防火墙放行该 UDP 端口"}}},
      {"quic with frpc logged in, by its log",
       [](Facts& f) {
         f.reach->protocol = "quic";
         f.reach->connected.reset();
         f.logs[0].events = {{frpc::Event::Kind::kLoginSuccess, "", {}, "", ""}};
       },
       {{Mark::kOk, "服务器：frpc 经 quic（UDP）登录了 frps.example.net:7000（据 frpc 的日志）", ""}}},
      {"not logged in, frpc reports no proxy: the configuration's are listed",
       [](Facts& f) {
         f.proxies.states = std::vector<ProxyState>{};
         (*f.config.settings)->proxies.push_back({"web", "http", "127.0.0.1", 80, std::nullopt});
       },
       {{Mark::kFault, "代理：frpc 还没有登录 frps，配置中的代理都未启动：ssh（tcp）、web（http）",
         "先按上面的提示让 frpc 登录 frps"}},
       {"代理：frpc 没有报告任何代理"}},
      {"no proxy configured and none reported",
       [](Facts& f) {
         f.proxies.states = std::vector<ProxyState>{};
         (*f.config.settings)->proxies.clear();
       },
       {{Mark::kWarning, "代理：frpc 没有报告任何代理", "在 /w/frpc/frpc.toml 中加入 [[proxies]]"}}},
      // frpc accepts it, relaydeck cannot follow it: what depends on it is not judged, in either direction.
      {"settings relaydeck cannot read",
       [](Facts& f) {
         f.config.settings = util::Result<frpc::Settings>(util::Fail("模板 {{ env \"A\" }} 不是 {{ .Envs.名称 }}"));
         f.reach.reset();
         f.proxies.adminApi = false;
         f.proxies.states.reset();
       },
       {{Mark::kWarning, "配置：relaydeck 读不出其中的设置：模板 {{ env \"A\" }} 不是 {{ .Envs.名称 }}",
         "依赖这些设置的检查标为“未检查”；frpc 能否读取以 relaydeck -verify 为准"},
        {Mark::kWarning, "服务器：未检查（读不出配置：模板 {{ env \"A\" }} 不是 {{ .Envs.名称 }}）",
         "frpc 是否连上服务器：执行 relaydeck -logs 查看"},
        {Mark::kWarning,
         "日志：log.to 指向的文件未检查（读不出配置：模板 {{ env \"A\" }} 不是 {{ .Envs.名称 }}），下面只检查 /w/frpc/frpc.log",
         "frpc 写入的日志文件以配置中的 log.to 为准"},
        {Mark::kWarning, "代理：未检查（读不出配置：模板 {{ env \"A\" }} 不是 {{ .Envs.名称 }}）",
         "frpc 的代理是否启动：执行 relaydeck -logs 查看"}},
       {"服务器地址：", "代理 ", "代理：配置未开启"}},
      {"environment names an agent will not have",
       [](Facts& f) { (*f.config.settings)->envNames = {"FRP_SERVER_ADDR", "HOME", "FRP_TOKEN"}; },
       {{Mark::kWarning, "环境：配置文件用到环境变量 FRP_SERVER_ADDR、FRP_TOKEN，自启服务中的 frpc 没有这些变量，会把它们读成 <no value>",
         "在 /w/frpc/frpc.toml 中直接写出这些值"}}},
      {"environment names an agent has say nothing",
       [](Facts& f) { (*f.config.settings)->envNames = {"HOME", "USER"}; },
       {},
       {"环境：配置文件用到"}},
      {"a privacy-protected folder",
       [](Facts& f) { f.privacyFolder = "/Users/u/Desktop"; },
       {{Mark::kWarning, "环境：当前目录位于受隐私保护的文件夹 /Users/u/Desktop 中，launchd 启动的 frpc 无法读取其中的文件",
         "将本目录移到该文件夹之外"}}},
  };
}

// The diagnosis of healthy facts after change, once it is checked to hold
// each expected line in that order; anyAdvice: an expected line without
// advice stands for a line with any.
std::vector<Line> diagnosedInOrder(const std::function<void(Facts&)>& change, const std::vector<Line>& expected,
                                   bool anyAdvice) {
  Facts facts = healthy();
  change(facts);
  const std::vector<Line> lines = Diagnose(facts);
  auto at = lines.begin();
  for (const Line& want : expected) {
    at = std::find_if(at, lines.end(), [&](const Line& line) {
      return line.mark == want.mark && line.text == want.text &&
             (line.advice == want.advice || (anyAdvice && want.advice.empty()));
    });
    EXPECT_NE(at, lines.end()) << "missing: " << want.text << " / " << want.advice << "\nin:\n" << Render(lines, false);
    if (at == lines.end()) break;
  }
  return lines;
}

TEST(Diagnose, EachFactGivesItsLine) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::vector<Line> lines = diagnosedInOrder(c.change, c.expected, false);
    for (const std::string& prefix : c.absent) {
      for (const Line& line : lines) EXPECT_FALSE(line.text.starts_with(prefix)) << line.text;
    }
    bool fault = false;
    for (const Line& want : c.expected) fault = fault || want.mark == Mark::kFault;
    if (fault) {
      EXPECT_TRUE(AnyFault(lines));
    }
  }
}

// Each kind of error gets its own remedy; what frpc recovered from is no fault.
TEST(Diagnose, TheLogSaysOnlyWhatIsStillTrue) {
  using Kind = frpc::Event::Kind;
  const frpc::Event login{Kind::kLoginSuccess, "", {}, "", ""};
  const frpc::Event refused{Kind::kConnectFailed, "", {}, "dial tcp 192.0.2.7:7000: connect: connection refused", ""};
  const frpc::Event token{Kind::kLoginFailed, "", {}, "token in login doesn't match token from configuration", ""};
  const frpc::Event taken{Kind::kProxyFailed, "ssh", {}, "port unavailable", ""};
  const frpc::Event up{Kind::kProxyStarted, "ssh", {}, "", ""};
  const frpc::Event local{Kind::kLocalServiceFailed, "ssh", {}, "dial tcp 127.0.0.1:22: connect: connection refused", ""};
  const std::string size = "日志：/w/frpc/frpc.log（2 KiB）";
  struct Case {
    const char* name;
    std::vector<frpc::Event> events;
    std::vector<Line> expected;  // every line about the log, in order
  };
  const std::vector<Case> cases = {
      {"what a running frpc printed is not why it ended", {{Kind::kFatal, "", {}, "the option is deprecated", ""}, login, up},
       {{Mark::kOk, size + "，frpc 最近一次启动后没有报错", ""}}},
      {"a remote port taken, then freed", {login, taken, up},
       {{Mark::kOk, size + "，frpc 最近一次启动后的报错都已恢复", ""}}},
      {"a login after failed reconnects", {login, up, refused, refused, login, up},
       {{Mark::kOk, size + "，frpc 最近一次启动后的报错都已恢复", ""}}},
      {"reconnects still failing", {login, up, refused},
       {{Mark::kOk, size, ""},
        {Mark::kFault, "日志：frpc 连不上 frps：dial tcp 192.0.2.7:7000: connect: connection refused",
         "确认 frps 在运行，且 /w/frpc/frpc.toml 中的 serverAddr 与 serverPort 正确"}}},
      {"a refused login", {token},
       {{Mark::kOk, size, ""},
        {Mark::kFault, "日志：frps 拒绝了 frpc 的登录：token in login doesn't match token from configuration",
         "编辑 /w/frpc/frpc.toml 中的 auth.token，使之与 frps 的一致，再执行 relaydeck -restart"}}},
      {"a remote port still taken", {login, taken},
       {{Mark::kOk, size, ""},
        {Mark::kFault, "日志：代理 ssh 启动失败：port unavailable",
         "在 /w/frpc/frpc.toml 中为该代理换一个 remotePort（或释放 frps 上的这个端口），再执行 relaydeck -restart"}}},
      // A server that took the connection and never answered (yamux's words) refused nothing.
      {"a server that never answered", {{Kind::kConnectFailed, "", {}, "connection write timeout", ""}},
       {{Mark::kOk, size, ""},
        {Mark::kFault, "日志：frps 没有应答 frpc 的登录：connection write timeout",
         "确认 /w/frpc/frpc.toml 中的 serverAddr 与 serverPort 指向 frps（而不是别的服务），且 transport.tcpMux、"
         "transport.tls.enable 与 frps 的设置一致"}}},
      {"the local service not answering is about the local service", {login, up, local},
       {{Mark::kOk, size, ""},
        {Mark::kWarning, "日志：代理 ssh 最近一次连接本地服务失败：dial tcp 127.0.0.1:22: connect: connection refused",
         "确认代理 ssh 的本地服务在运行并接受连接（/w/frpc/frpc.toml 中它的 localIP 与 localPort）；这与 frps 无关"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Facts facts = healthy();
    facts.logs[0].events = c.events;
    const std::vector<Line> lines = Diagnose(facts);
    std::vector<Line> logLines;
    for (const Line& line : lines) {
      if (line.text.starts_with("日志：")) logLines.push_back(line);
    }
    EXPECT_EQ(logLines, c.expected);
    bool fault = false;
    for (const Line& want : c.expected) fault = fault || want.mark == Mark::kFault;
    EXPECT_EQ(AnyFault(lines), fault);
  }
}

// frpc's proxy is named, not the server, when frpc's words are about it.
TEST(Diagnose, AProxyThatFailsIsNamedAsTheProxy) {
  Facts facts = healthy();
  (*facts.config.settings)->viaProxy = true;
  (*facts.config.settings)->proxyURL = "http://u:secret@127.0.0.1:3128";
  facts.logs[0].events = {{frpc::Event::Kind::kConnectFailed, "", {}, "dial tcp 127.0.0.1:3128: connect: connection refused", ""}};
  const std::vector<Line> lines = Diagnose(facts);
  const Line expected{Mark::kFault,
                      "日志：frpc 连不上代理 http://u:***@127.0.0.1:3128（transport.proxyURL）：dial tcp 127.0.0.1:3128: "
                      "connect: connection refused",
                      "确认代理 http://u:***@127.0.0.1:3128 在运行并接受连接，且 /w/frpc/frpc.toml 中的 transport.proxyURL 正确"};
  EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << Render(lines, false);
}

// Every advice that names a key names it as the file's own format spells it:
// frpc reads nothing else (INI has keys of its own; TOML, YAML and JSON share theirs).
TEST(Diagnose, AdviceNamesTheKeysOfTheFilesFormat) {
  using Kind = frpc::Event::Kind;
  auto stopped = [](Facts& f) {
    f.running = runner::Facts{std::string(runner::ModeProcess), {runner::Record::Kind::kNone, 0, std::nullopt}, std::nullopt, std::nullopt};
    f.proxies.states.reset();
  };
  auto logged = [](std::vector<frpc::Event> events) { return [events](Facts& f) { f.logs[0].events = events; }; };
  struct Case {
    const char* name;
    std::function<void(Facts&)> change;
    std::vector<std::string> current, ini;  // the keys the advice names, per format
  };
  const std::vector<Case> cases = {
      {"placeholder token", [](Facts& f) { f.config.placeholderToken = true; }, {"auth.token"}, {"token"}},
      {"placeholder server", [](Facts& f) { (*f.config.settings)->serverAddr = "frps.example.com"; }, {"serverAddr"},
       {"server_addr"}},
      {"a name that does not resolve",
       [](Facts& f) { f.reach->resolved = util::Result<std::vector<std::string>>(util::Fail("lookup x: no such host")); },
       {"serverAddr"}, {"server_addr"}},
      {"a server that refuses TCP", [](Facts& f) { f.reach->connected = util::Status(util::Fail("connection refused")); },
       {"serverAddr", "serverPort"}, {"server_addr", "server_port"}},
      {"a direct check past a proxy",
       [](Facts& f) {
         f.reach->viaProxy = true;
         f.reach->connected = util::Status(util::Fail("connection refused"));
       },
       {"transport.proxyURL"}, {"http_proxy"}},
      {"an agent elsewhere",
       [](Facts& f) {
         f.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 501, 0, ""}, std::nullopt};
         f.agentDirectory = "";
       },
       {"log.to"}, {"log_file"}},
      {"a refused token", logged({{Kind::kLoginFailed, "", {}, "token in login doesn't match token from configuration", ""}}),
       {"auth.token"}, {"token"}},
      {"frpc ended on a refused token",
       [&](Facts& f) {
         stopped(f);
         f.logs[0].events = {{Kind::kFatal, "", {}, "login to the server failed: token in login doesn't match token from "
                                                     "configuration. With loginFailExit enabled, no additional retries will be attempted", ""}};
       },
       {"auth.token"}, {"token"}},
      {"frps not reached", logged({{Kind::kConnectFailed, "", {}, "dial tcp 127.0.0.1:7000: connect: connection refused", ""}}),
       {"serverAddr", "serverPort"}, {"server_addr", "server_port"}},
      {"frps silent", logged({{Kind::kConnectFailed, "", {}, "i/o deadline reached", ""}}),
       {"serverAddr", "serverPort", "transport.tcpMux", "transport.tls.enable"},
       {"server_addr", "server_port", "tcp_mux", "tls_enable"}},
      {"the proxy not reached",
       [](Facts& f) {
         (*f.config.settings)->proxyURL = "http://127.0.0.1:3128";
         f.logs[0].events = {{Kind::kConnectFailed, "", {}, "dial tcp 127.0.0.1:3128: connect: connection refused", ""}};
       },
       {"transport.proxyURL"}, {"http_proxy"}},
      {"a remote port taken", logged({{Kind::kLoginSuccess, "", {}, "", ""}, {Kind::kProxyFailed, "ssh", {}, "port unavailable", ""}}),
       {"remotePort"}, {"remote_port"}},
      {"a local service down",
       logged({{Kind::kLocalServiceFailed, "ssh", {}, "dial tcp 127.0.0.1:22: connect: connection refused", ""}}),
       {"localIP", "localPort"}, {"local_ip", "local_port"}},
      {"an admin API without a password", [](Facts& f) { (*f.config.settings)->webServerPassword = ""; },
       {"webServer.user", "webServer.password"}, {"admin_user", "admin_pwd"}},
      {"an admin API on every address", [](Facts& f) { (*f.config.settings)->webServerAddr = "0.0.0.0"; },
       {"webServer.addr 改为 \"127.0.0.1\""}, {"admin_addr 改为 127.0.0.1"}},
      {"no admin API",
       [](Facts& f) {
         (*f.config.settings)->webServerPort.reset();
         f.proxies = {};
       },
       {"在 /w/frpc/frpc.toml 中加入 webServer.addr = \"127.0.0.1\"、webServer.port = 7400、webServer.user 与 webServer.password"},
       {"在 /w/frpc/frpc.toml 的 [common] 节中加入 admin_addr = 127.0.0.1、admin_port = 7400、admin_user 与 admin_pwd"}},
      {"the admin API refused",
       [](Facts& f) { f.proxies.states = util::Result<std::vector<ProxyState>>(util::Fail("HTTP 401")); },
       {"的 webServer 设置"}, {"的 admin_* 设置"}},
      {"proxy variables an agent lacks", [](Facts& f) { f.proxyVariables = "https_proxy"; }, {"transport.proxyURL"},
       {"http_proxy"}},
  };
  // The keys of each format that the other does not have.
  const std::vector<std::string> currentOnly = {"auth.token", "serverAddr", "serverPort", "transport.", "webServer",
                                                "remotePort", "localIP", "localPort", "log.to"};
  const std::vector<std::string> iniOnly = {"server_addr", "server_port", "http_proxy", "tcp_mux", "tls_enable", "admin_",
                                            "remote_port", "local_ip", "local_port", "log_file", "[common]"};
  for (const Case& c : cases) {
    for (const bool ini : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ini ? " (INI)" : " (TOML)"));
      Facts facts = healthy();
      (*facts.config.settings)->legacyIni = ini;
      c.change(facts);
      std::string advice;
      for (const Line& line : Diagnose(facts)) {
        if (line.mark != Mark::kOk) advice += line.text + " → " + line.advice + "\n";
      }
      for (const std::string& key : ini ? c.ini : c.current) EXPECT_NE(advice.find(key), std::string::npos) << key << "\n" << advice;
      for (const std::string& other : ini ? currentOnly : iniOnly) EXPECT_EQ(advice.find(other), std::string::npos) << other << "\n" << advice;
    }
  }
}

// The deployed file changed after frpc started: the tunnel's checks judge the
// copy kept at the start, and what only the new file gets wrong is about the next start.
TEST(Diagnose, ANewerConfigurationIsAboutTheNextStart) {
  Facts f = healthy();
  f.config.verdict = util::Fail(util::Error::Wrap("%w：json: unknown field \"bogus\"", frpc::ErrRefused()));
  f.stale = StaleFacts{"/w/frpc/frpc.started.toml", f.config.settings, std::nullopt};
  ReachFacts next;
  next.host = "127.0.0.1";
  next.numeric = true;
  next.port = 7001;
  next.connected = util::Fail(util::Error::FromErrno(ECONNREFUSED));
  f.stale->nextReach = next;
  const std::vector<Line> expected = {
      {Mark::kOk, "平台：darwin/arm64", ""},
      {Mark::kOk, "frpc：已安装，版本 0.65.0，与内置版本相同", ""},
      {Mark::kWarning, "配置：下次启动将失败：frpc 校验未通过：json: unknown field \"bogus\"",
       "按 frpc 的提示编辑 /w/frpc/frpc.toml，再执行 relaydeck -verify"},
      {Mark::kWarning,
       "配置：frpc 仍在使用旧配置：/w/frpc/frpc.toml 在 frpc 启动后修改过，下面对运行中隧道的检查依据它启动时的配置 "
       "/w/frpc/frpc.started.toml",
       "执行 relaydeck -restart，让 frpc 使用新配置"},
      {Mark::kOk, "服务器地址：frps.example.net 解析为 192.0.2.7（依据 /w/frpc/frpc.started.toml）", ""},
      {Mark::kOk, "服务器：frps.example.net:7000 接受 TCP 连接（依据 /w/frpc/frpc.started.toml）", ""},
      {Mark::kWarning, "服务器：无法连接 127.0.0.1:7001（connection refused）（依据 /w/frpc/frpc.toml，下次启动时使用）",
       "下次启动前修正：确认 frps 在运行、/w/frpc/frpc.toml 中的 serverAddr 与 serverPort 正确，且防火墙放行该端口"},
      {Mark::kOk, "运行：frpc 以后台进程运行 (pid=4242)", ""},
      {Mark::kOk, "自启服务：未安装（frpc 不会在登录时启动）", ""},
      {Mark::kOk, "日志：/w/frpc/frpc.log（2 KiB），frpc 最近一次启动后没有报错", ""},
      {Mark::kOk, "代理 ssh（tcp）：running，127.0.0.1:22 → 192.0.2.7:6000", ""},
      {Mark::kOk, "环境：当前目录不在受隐私保护的文件夹中", ""},
  };
  const std::vector<Line> lines = Diagnose(f);
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(AnyFault(lines));

  // Nothing kept from the start: the checks judge the new file, and say so.
  f.stale = StaleFacts{};
  const std::vector<Line> unknown = Diagnose(f);
  EXPECT_NE(std::find(unknown.begin(), unknown.end(),
                      Line{Mark::kWarning,
                           "配置：frpc 仍在使用旧配置：/w/frpc/frpc.toml 在 frpc 启动后修改过，启动时的配置没有留存，"
                           "下面的检查依据新配置，未必反映运行中的隧道",
                           "执行 relaydeck -restart，让 frpc 使用新配置"}),
            unknown.end());
}

TEST(Diagnose, SettingsThatCannotBeReadAreNoFault) {
  Facts facts = healthy();
  facts.config.settings = util::Result<frpc::Settings>(util::Fail("YAML：第 2 行：did not find expected key"));
  facts.reach.reset();
  facts.proxies = {};
  EXPECT_FALSE(AnyFault(Diagnose(facts)));
}

TEST(Diagnose, LocalNetworkAddressesAreNamedTogether) {
  Facts facts = healthy();
  facts.localNetwork = {"serverAddr 192.168.0.2", "代理 nas 的 localIP nas.local"};
  const std::vector<Line> lines = Diagnose(facts);
  const Line want{Mark::kWarning,
                  "环境：serverAddr 192.168.0.2、代理 nas 的 localIP nas.local 可能位于本地网络：macOS 15 "
                  "起，自启服务中的 frpc 需获得本地网络权限才能连接，从终端启动的后台 frpc 也可能需要（终端不是“终端”App，或“终端”已关闭时）",
                  kLocalNetworkAdvice};
  EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end());
}

// frpc's own words, "no route to host" (or "host is down") to an address on
// the local network, name Local Network privacy as the likely cause for the
// agent's frpc on macOS 15 and later only, whether frpc logged them on its
// login, on a local service or as it ended; for a background frpc, started
// from a terminal, the route and the firewall come first.
TEST(Diagnose, NoRouteToALocalAddressNamesLocalNetworkPrivacy) {
  using Kind = frpc::Event::Kind;
  const std::string noRoute = "dial tcp 192.168.1.2:7000: connect: no route to host";
  const Line agentLine{Mark::kWarning,
                       "本地网络：frpc 连接 192.168.1.2 时报 no route to host，很可能是 macOS 的本地网络权限未允许自启服务中的 frpc",
                       kLocalNetworkAdvice};
  const Line backgroundLine{Mark::kWarning, "本地网络：frpc 连接 192.168.1.2 时报 no route to host，先要查的是路由和防火墙",
                            "先检查这台 Mac 到 192.168.1.2 的路由和防火墙（如 ping 192.168.1.2）；从“终端”或 SSH "
                            "启动的程序不受 macOS 本地网络权限限制，只有从其他终端 App 启动的后台 frpc 才可能被它拦下，可改在“终端”中执行 "
                            "relaydeck -restart"};
  const struct {
    const char* name;
    std::vector<frpc::Event> events;
    bool privacy;
    bool agent;
    std::optional<Line> want;
  } cases[] = {
      {"login, macOS 15", {{Kind::kConnectFailed, "", {}, noRoute, ""}}, true, true, agentLine},
      {"login, background", {{Kind::kConnectFailed, "", {}, noRoute, ""}}, true, false, backgroundLine},
      {"login, macOS 14", {{Kind::kConnectFailed, "", {}, noRoute, ""}}, false, true, std::nullopt},
      {"last words", {{Kind::kFatal, "", {}, "login to the server failed: " + noRoute + ". With loginFailExit enabled", ""}}, true, true, agentLine},
      {"local service", {{Kind::kLocalServiceFailed, "nas", {}, "connect to local service [192.168.1.2:445] error: " + noRoute, ""}}, true, true, agentLine},
      {"host is down",
       {{Kind::kConnectFailed, "", {}, "dial tcp 192.168.1.2:7000: connect: host is down", ""}},
       true,
       true,
       Line{Mark::kWarning, "本地网络：frpc 连接 192.168.1.2 时报 host is down，很可能是 macOS 的本地网络权限未允许自启服务中的 frpc",
            kLocalNetworkAdvice}},
      {"kcp", {{Kind::kConnectFailed, "", {}, "write udp [::]:50123->192.168.1.2:7000: sendto: no route to host", ""}}, true, true, agentLine},
      {"a public address", {{Kind::kConnectFailed, "", {}, "dial tcp 203.0.113.5:7000: connect: no route to host", ""}}, true, true, std::nullopt},
      {"refused", {{Kind::kConnectFailed, "", {}, "dial tcp 192.168.1.2:7000: connect: connection refused", ""}}, true, true, std::nullopt},
      {"recovered", {{Kind::kConnectFailed, "", {}, noRoute, ""}, {Kind::kLoginSuccess, "", {}, "", ""}}, true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    Facts facts = healthy();
    facts.localNetworkPrivacy = c.privacy;
    facts.logs[0].events = c.events;
    if (c.agent) facts.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 501, 0, ""}, std::nullopt};
    // Last words are frpc's only once it has ended.
    if (c.events.front().kind == Kind::kFatal) {
      facts.running = runner::Facts{std::string(runner::ModeService), {}, autostart::Job{true, 0, 256, ""}, std::nullopt};
    }
    const std::vector<Line> lines = Diagnose(facts);
    std::optional<Line> found;
    for (const Line& line : lines) {
      if (line.text.starts_with("本地网络：")) found = line;
    }
    EXPECT_EQ(found, c.want) << c.name;
  }
}

// The running tunnel from outside its process: frpc's connection now, other
// frpcs of this user, and each proxy tried through frps.
TEST(Diagnose, TheTunnelAsTheNetworkSeesIt) {
  using State = frpc::Connection::State;
  const auto connection = [](State state, const char* since, const char* error = "") {
    frpc::Connection c;
    c.state = state;
    c.server = "frps.example.net:7000";
    c.since = since;
    c.lastError = error;
    return c;
  };
  const std::string retry =
      "它会继续自动重试（第一次立即重试，之后约隔 2、4、9、19 秒，此后每 20 秒一次），frps 可达后自动重新登录；合盖睡眠或换网络后常见，通常等一会儿即可。"
      "要立刻重连：执行 relaydeck -restart（重启后 frpc 换一个新的 run id，frps 察觉旧连接已断开之前，可能暂时以 already "
      "exists 拒绝这些代理，稍候再查看）";
  const auto other = [](std::int64_t pid, std::optional<util::Result<frpc::Settings>> settings,
                        std::vector<std::string> common = {}) {
    runner::OtherFrpc o;
    o.pid = pid;
    o.executable = "/opt/homebrew/bin/frpc";
    o.configPath = o.configFile = "/opt/homebrew/etc/frp/frpc.toml";
    o.settings = std::move(settings);
    o.commonProxies = std::move(common);
    o.compared = o.settings && *o.settings;
    return o;
  };
  frpc::Settings theirs;
  theirs.serverAddr = "frps.example.net";
  theirs.proxies = {{"ssh", "tcp", "127.0.0.1", 22, 6001}};
  const std::string who = "其他 frpc：pid=77（/opt/homebrew/bin/frpc，配置 /opt/homebrew/etc/frp/frpc.toml）";
  const auto reach = [](const char* name, const char* type, int port, std::optional<net::Carried> carried, bool checkable = true) {
    ProxyReachFacts r;
    r.name = name;
    r.type = type;
    r.host = "frps.example.net";
    r.port = port;
    r.checkable = checkable;
    r.carried = std::move(carried);
    r.localIP = "127.0.0.1";
    r.localPort = 22;
    return r;
  };
  using Outcome = net::Carried::Outcome;
  const std::vector<Case> tunnel = {
      {"Connected",
       [&](Facts& f) {
         f.connection = connection(State::kConnected, "2026-12-18 09:41:07.120");
         f.today = "2026-12-18";
       },
       {{Mark::kOk, "运行：frpc 以后台进程运行 (pid=4242)", ""},
        {Mark::kOk, "连接：已连接到 frps frps.example.net:7000（自 09:41:07 起）", ""}}},
      {"LostMinutesAgo",
       [&](Facts& f) {
         f.connection = connection(State::kLost, "2026-12-18 09:41:07.120", "dial tcp 192.0.2.7:7000: i/o timeout");
         f.connectionAge = std::chrono::seconds(95);
         f.today = "2026-12-18";
       },
       {{Mark::kWarning,
         "连接：与 frps frps.example.net:7000 的连接自 09:41:07 起中断，frpc 正在重试；最近的错误：dial tcp 192.0.2.7:7000: i/o timeout",
         "frpc 已重试 1 分 35 秒，" + retry}}},
      {"LostLongAgo",
       [&](Facts& f) {
         f.connection = connection(State::kLost, "2026-12-17 22:00:00.000");
         f.connectionAge = std::chrono::hours(11) + std::chrono::minutes(41);
         f.today = "2026-12-18";
       },
       {{Mark::kFault, "连接：与 frps frps.example.net:7000 的连接自 2026-12-17 22:00:00 起中断，frpc 正在重试",
         "frpc 已重试 11 小时 41 分，" + retry}}},
      {"NeverLoggedIn",
       [&](Facts& f) {
         f.connection = connection(State::kNeverLoggedIn, "2026-12-18 09:41:07.120", "EOF");
         f.today = "2026-12-18";
       },
       {{Mark::kFault, "连接：frpc 自 09:41:07 启动以来没有登录过 frps frps.example.net:7000；最近的错误：EOF",
         "原因见 frpc 的日志（relaydeck -logs）；修正后执行 relaydeck -restart"}}},
      {"LevelHidesTheLogin",
       [&](Facts& f) {
         frpc::StartExpectation quiet;
         quiet.loginLogged = false;
         quiet.logLevel = "error";
         f.connection = frpc::JudgeConnection({}, true, quiet);
       },
       {{Mark::kWarning, "连接：无法判断（frpc 的日志级别为 error，不记录登录）",
         "要让 relaydeck 看出 frpc 是否连着 frps：在 " + kConfig + " 中把 log.level 设为 info，再执行 relaydeck -restart"}}},
      {"AnotherFrpcWithOurProxy",
       [&](Facts& f) {
         f.otherFrpcs = std::vector<runner::OtherFrpc>{other(77, theirs, {"ssh"})};
       },
       {{Mark::kFault, who + " 也以代理 ssh 登录 frps frps.example.net:7000",
         "frps 只接受同名代理中先登录的一个。relaydeck 不会结束它：不需要它就结束它（kill 77），或在 " + kConfig +
             " 中给这些代理换一个 name，再执行 relaydeck -restart"}}},
      {"AnotherFrpcElsewhere",
       [&](Facts& f) { f.otherFrpcs = std::vector<runner::OtherFrpc>{other(77, theirs)}; },
       {{Mark::kOk, who + "，没有与本目录同名的代理登录同一 frps", ""}}},
      // Without our own configuration nothing is claimed about theirs.
      {"AnotherFrpcBesideAnUnreadableConfiguration",
       [&](Facts& f) {
         runner::OtherFrpc unknown = other(77, theirs);
         unknown.compared = false;
         f.otherFrpcs = std::vector<runner::OtherFrpc>{unknown};
       },
       {{Mark::kWarning, who + "，本目录的配置读不出，无法比较两者的代理", "先解决上面配置一项，再执行 relaydeck -doctor"}}},
      {"AnotherFrpcUnreadable",
       [&](Facts& f) {
         f.otherFrpcs = std::vector<runner::OtherFrpc>{other(77, util::Result<frpc::Settings>(util::Fail("permission denied")))};
       },
       {{Mark::kWarning, who + "，读不了它的配置（permission denied）",
         "relaydeck 不会结束它：确认它是否以同名代理登录同一 frps；是的话结束它，或给代理换一个 name"}}},
      // frps's refusal of our proxy as existing makes the unreadable one a suspect.
      {"AnotherFrpcUnreadableAndOurProxyRefused",
       [&](Facts& f) {
         f.otherFrpcs = std::vector<runner::OtherFrpc>{other(77, util::Result<frpc::Settings>(util::Fail("permission denied")))};
         f.logs[0].events = {{frpc::Event::Kind::kProxyFailed, "ssh", {}, "proxy [ssh] already exists", ""}};
       },
       {{Mark::kFault, who + "，读不了它的配置（permission denied），而 frps 报告本目录的代理已存在",
         "relaydeck 不会结束它：确认它是否以同名代理登录同一 frps；是的话结束它，或给代理换一个 name"}}},
      {"HomebrewsAgentRunsTheClash",
       [&](Facts& f) {
         f.otherFrpcs = std::vector<runner::OtherFrpc>{other(77, theirs, {"ssh"})};
         f.homebrewAgents = {{"gui/501", autostart::Job{.loaded = true, .pid = 77}}};
       },
       {{Mark::kFault, who + " 也以代理 ssh 登录 frps frps.example.net:7000", ""},
        {Mark::kFault, "其他 frpc：Homebrew 的自启服务 homebrew.mxcl.frpc 已加载（pid=77）",
         "它由 launchd 在登录时启动并保持运行，结束进程后会被再次启动：不需要它就执行 brew services stop frpc"}}},
      // brew over SSH loads into user/UID, sudo brew into system.
      {"HomebrewsAgentInEveryDomain",
       [&](Facts& f) {
         f.homebrewAgents = {{"user/501", autostart::Job{.loaded = true, .pid = 78}},
                             {"system", autostart::Job{.loaded = true}}};
       },
       {{Mark::kWarning, "其他 frpc：Homebrew 的自启服务 homebrew.mxcl.frpc 已加载在 launchd 的 user/501 中（brew 经 SSH 启动）（pid=78）",
         "它由 launchd 保持运行，结束进程后会被再次启动：不需要它就执行 brew services stop frpc"},
        {Mark::kWarning, "其他 frpc：Homebrew 以 root 运行的服务 system/homebrew.mxcl.frpc 已加载",
         "它由 launchd 在开机时以 root 启动并保持运行，结束进程后会被再次启动：不需要它就执行 sudo brew services stop frpc"}}},
      // Arguments that could not be read name no configuration.
      {"AnotherFrpcWhoseArgumentsCannotBeRead",
       [&](Facts& f) {
         runner::OtherFrpc gone;
         gone.pid = 79;
         gone.executable = "/opt/homebrew/bin/frpc";
         gone.settings = util::Result<frpc::Settings>(util::Fail("读不到它的命令行参数（进程可能正在退出），不知道它用的是哪个配置"));
         f.otherFrpcs = std::vector<runner::OtherFrpc>{gone};
       },
       {{Mark::kWarning, "其他 frpc：pid=79（/opt/homebrew/bin/frpc，配置未知），读不到它的命令行参数（进程可能正在退出），不知道它用的是哪个配置",
         "relaydeck 不会结束它：确认它是否以同名代理登录同一 frps；是的话结束它，或给代理换一个 name"}}},
      {"EachProxyThroughFrps",
       [&](Facts& f) {
         f.proxyReach = {reach("a", "tcp", 6000, net::Carried{Outcome::kAnswered, ""}),
                         reach("b", "tcp", 6001, net::Carried{Outcome::kHeld, ""}),
                         reach("c", "tcp", 6002, net::Carried{Outcome::kRefused, "connection refused"}),
                         reach("d", "tcp", 6003, net::Carried{Outcome::kNoAnswer, ""}),
                         reach("e", "tcp", 6004, net::Carried{Outcome::kClosed, ""}),
                         reach("f", "stcp", 0, std::nullopt, false),
                         reach("g", "https", 0, std::nullopt, false)};
       },
       {{Mark::kOk, "代理 a：经 frps frps.example.net:6000 连通，收到了本地服务的应答", ""},
        {Mark::kWarning, "代理 b：frps 接受了 frps.example.net:6001 上的连接，但 1 秒内既没有本地服务的应答，也不见 frpc 连接本地服务 127.0.0.1:22",
         "frps 或 frpc 没有把连接转给本地服务（frps 可能被挂起或卡住，或 frpc 已与 frps 断开）：先看上面的连接一项；frps 正常时执行 relaydeck -restart"},
        {Mark::kFault, "frps 没有在 frps.example.net:6002 上为代理 c 接受连接",
         "确认 frpc 已登录且该代理启动成功（relaydeck -status、relaydeck -logs）；frps 在运行时，再确认 frps 所在机器的防火墙放行端口 6002"},
        {Mark::kWarning, "代理 d：连接 frps.example.net:6003 在 3 秒内没有应答",
         "frps 所在机器或途中的防火墙可能丢弃了发往端口 6003 的连接：放行该端口"},
        {Mark::kWarning, "代理 e：frps 接受了 frps.example.net:6004 上的连接，但随即关闭",
         "frpc 多半连不上该代理的本地服务：确认它的 localIP 与 localPort 上的服务在运行"},
        {Mark::kWarning, "代理 f（stcp）：这类代理无法从这里检查", "以 frpc 的报告为准（relaydeck -status）"},
        {Mark::kWarning, "代理 g（https）：不知道 frps 的 vhost 端口，无法从外部检查", "用浏览器访问该代理的域名确认"}}},
      // Proven by frpc's own connection to the local service; a proxy frpc did not start is not ours to answer.
      {"ProvenOrNotStarted",
       [&](Facts& f) {
         f.proxyReach = {reach("a", "tcp", 6000, net::Carried{Outcome::kCarriedOn, ""}),
                         reach("b", "tcp", 6001, net::Carried{Outcome::kAnswered, ""}),
                         reach("c", "tcp", 6002, net::Carried{Outcome::kRefused, "connection refused"})};
         f.proxyReach[1].notStarted = "port already used";
         f.proxyReach[2].notStarted = "port already used";
       },
       {{Mark::kOk, "代理 a：经 frps frps.example.net:6000 连通，frpc 为这个连接连上了本地服务 127.0.0.1:22", ""},
        {Mark::kWarning, "代理 b：frpc 报告它没有启动（port already used），而 frps.example.net:6001 上接受连接的是别的程序",
         "那不是你的本地服务：在配置中为该代理换一个 remotePort，或停止 frps 所在机器上占用该端口的程序，再执行 relaydeck -restart"}}},
      // A hundred proxies with one fault read as one line; the one that differs has its own.
      {"ManyProxiesOneOutcome",
       [&](Facts& f) {
         for (int i = 1; i <= 101; ++i) {
           f.proxyReach.push_back(reach(("p" + std::to_string(i)).c_str(), "tcp", 6000 + i, net::Carried{Outcome::kRefused, ""}));
         }
         f.proxyReach.push_back(reach("ok", "tcp", 5999, net::Carried{Outcome::kAnswered, ""}));
       },
       {{Mark::kFault, "101 个代理的远程端口上，frps 没有接受连接：p1、p2、p3 等",
         "确认 frpc 已登录且这些代理启动成功（relaydeck -status、relaydeck -logs）；frps 在运行时，再确认 frps 所在机器的防火墙放行这些端口"},
        {Mark::kOk, "代理 ok：经 frps frps.example.net:5999 连通，收到了本地服务的应答", ""}}},
      // The local service's failure the doctor's own earlier probe caused is answered by this probe.
      {"ALocalFailureSupersededByAProbe",
       [&](Facts& f) {
         f.logs[0].events = {{frpc::Event::Kind::kLocalServiceFailed, "a", {}, "dial tcp 127.0.0.1:22: connect: connection refused", ""}};
         f.proxyReach = {reach("a", "tcp", 6000, net::Carried{Outcome::kCarriedOn, ""})};
       },
       {{Mark::kOk, "代理 a：经 frps frps.example.net:6000 连通，frpc 为这个连接连上了本地服务 127.0.0.1:22", ""}}},
  };
  for (const Case& c : tunnel) {
    SCOPED_TRACE(c.name);
    diagnosedInOrder(c.change, c.expected, true);
  }
}

// What the probes prove leaves no line behind: a proxy frpc did not start whose
// port refuses (frpc's log names the refusal), and a local failure the probe answered.
TEST(Diagnose, ProbesSupersedeWhatTheyAnswer) {
  Facts facts = healthy();
  facts.logs[0].events = {{frpc::Event::Kind::kLocalServiceFailed, "a", {}, "dial tcp 127.0.0.1:22: connect: connection refused", ""},
                          {frpc::Event::Kind::kProxyFailed, "c", {}, "port already used", ""}};
  ProxyReachFacts a{"a", "tcp", "frps.example.net", 6000, true, net::Carried{net::Carried::Outcome::kAnswered, ""}, "127.0.0.1", 22, ""};
  ProxyReachFacts c{"c", "tcp", "frps.example.net", 6002, true, net::Carried{net::Carried::Outcome::kRefused, ""}, "127.0.0.1", 22,
                    "port already used"};
  facts.proxyReach = {a, c};
  const std::string text = Render(Diagnose(facts), false);
  EXPECT_EQ(text.find("最近一次连接本地服务失败"), std::string::npos) << text;
  EXPECT_EQ(text.find("6002"), std::string::npos) << text;
  EXPECT_NE(text.find("日志：代理 c 启动失败：port already used"), std::string::npos) << text;
}

TEST(Render, MarksAdviceAndCount) {
  const std::vector<Line> lines = {{Mark::kOk, "a", ""}, {Mark::kWarning, "b", "do b"}, {Mark::kFault, "c", "do c"}};
  EXPECT_EQ(Render(lines, false), "✓ a\n! b\n  → do b\n✗ c\n  → do c\n\n共 3 项：1 项正常，1 项警告，1 项故障\n");
  EXPECT_EQ(Render({lines[0], lines[2]}, true),
            "\x1b[32m✓\x1b[0m a\n\x1b[31m✗\x1b[0m c\n  → do c\n\n共 2 项：1 项正常，0 项警告，1 项故障\n");
}

}  // namespace
}  // namespace relaydeck::doctor
