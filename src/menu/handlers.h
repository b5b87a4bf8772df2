#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frpc/admin_api.h"
#include "frpc/settings.h"
#include "runner/runner.h"
#include "util/cancel.h"
#include "util/environment.h"
#include "util/error.h"
#include "util/output.h"

// The operation handlers: the one entry to every action, shared by the command
// line and the menu. Each builds what it needs for this call, prints one
// outcome line (status text may span several) and returns the error value.
namespace relaydeck::menu {

util::Status HandleInstall(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleDeployConfig(util::CancelToken ctx, util::Environment env, const std::string& source,
                                util::Output& out, util::Output& err);
// Whether the deployed configuration enables frpc's admin API (a reload's way in).
bool AdminApiConfigured(const util::Environment& env);
util::Status HandleStart(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleStop(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleRestart(util::Environment env, util::Output& out, util::Output& err);
// json: the facts as one JSON document (StatusJson) in place of the text.
util::Status HandleStatus(util::Environment env, util::Output& out, util::Output& err, bool json = false);
util::Status HandleEnableService(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleDisableService(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleUpdateBinary(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleLogs(util::Environment env, util::Output& out, util::Output& err);
// Waits up to about kFollowPoll for a reason to stop following: true to stop.
using FollowStop = std::function<util::Result<bool>()>;
inline constexpr std::chrono::milliseconds kFollowPoll{150};
// What frpc writes to its logs (both files when log.to names one) from now
// on, each line as HandleLogs prints it, after intro, until stop says so;
// showTail: HandleLogs's lines first; a line written while they are read
// may show twice, none is lost.
util::Status FollowLogs(const util::Environment& env, util::Output& out, util::Output& err, bool showTail,
                        std::string_view intro, const FollowStop& stop);
// -logs -follow: until Ctrl-C, which ends it successfully.
util::Status HandleLogsFollow(util::Environment env, util::Output& out, util::Output& err);
// frpc's verdict on the deployed configuration; the failure says why, a
// refusal in frpc's words (frpc::ErrRefused), anything else that kept frpc
// from judging in its own.
util::Result<std::string> VerifyDeployed(const util::Environment& env);
util::Status HandleVerify(util::Environment env, util::Output& out, util::Output& err);
// Prints one line per check to out; fails when any check found a fault.
util::Status HandleDoctor(util::Environment env, util::Output& out, util::Output& err);
// Has the running frpc apply the deployed configuration's proxies and
// visitors through its admin API, once frpc has accepted the file and when
// nothing else in it changed since frpc started; then each proxy's state.
// Fails unless frpc applied it and every proxy runs.
util::Status HandleReload(util::Environment env, util::Output& out, util::Output& err);

// The version frpc at path answers to -v, as install and update show it
// ("未知" when it does not answer).
std::string InstalledVersion(const std::string& path);

// HandleInstall's second line when the installed frpc is not the embedded one.
inline constexpr std::string_view kDiffersFromEmbedded = "已安装的 frpc 与内置版本不同，可执行 -update-binary 更新。\n";

// One-line warnings that other handlers add before acting: a configuration
// still holding the template's token, and a working directory that launchd
// agents may not read.
void warnIfPlaceholder(const util::Environment& env, util::Output& err);
void warnIfPrivacyProtected(const util::Environment& env, util::Output& err);
// More proxies than frpc 0.65.0 reconnects with (frpc::kReconnectProxyLimit).
void warnIfManyProxies(const util::Environment& env, util::Output& err);
// On macOS 15 and later: the configuration has frpc reach the local network,
// which an agent may do only once the user allows it.
void warnIfLocalNetwork(const util::Environment& env, util::Output& err);
// After frpc accepted the deployed configuration: what it accepts there that
// the tunnel does not survive, a "警告：" line each.
void warnIfHazards(const util::Environment& env, util::Output& err);
// After a failed start: the privacy warning again when this directory's agent
// runs frpc, as a protected folder is the likeliest reason launchd's frpc died.
void warnIfServiceCannotRead(const util::Environment& env, const util::Error& failure, util::Output& err);

// Shows, on a terminal only, that a launch waits for frpc's verdict: one line
// naming the server and the seconds so far, erased once the verdict is in.
class WaitDisplay {
 public:
  explicit WaitDisplay(util::Output& out);
  ~WaitDisplay() { End(); }
  WaitDisplay(const WaitDisplay&) = delete;
  WaitDisplay& operator=(const WaitDisplay&) = delete;

  // Hands the runner the display (nothing when out is not a terminal).
  void Attach(runner::Runner& runner);
  void End();

 private:
  util::Output& out_;
  bool terminal_;
  bool shown_ = false;
};

// Shows, when standard error is a terminal, that an operation waits for
// launchd to end the agent's former job, or tries again a load launchd
// refused: one line with the whole seconds so far, from the first second on,
// erased when the wait is over.
class TeardownDisplay {
 public:
  TeardownDisplay();
  TeardownDisplay(const TeardownDisplay&) = delete;
  TeardownDisplay& operator=(const TeardownDisplay&) = delete;

  // Hands the runner the display (nothing when standard error is not a terminal).
  void Attach(runner::Runner& runner);

 private:
  void show(std::optional<std::chrono::milliseconds> waited, autostart::Manager::WaitingFor what);

  bool terminal_;
  long long shown_ = 0;
};

// The displays of an operation that may launch frpc, handed to its runner:
// the wait for frpc's verdict on out (End it before the outcome is said), and
// launchd's teardown.
struct LaunchDisplays {
  LaunchDisplays(runner::Runner& runner, util::Output& out) : wait(out) {
    wait.Attach(runner);
    teardown.Attach(runner);
  }
  WaitDisplay wait;
  TeardownDisplay teardown;
};

// What follows the line that says frpc was launched: frpc's verdict, and,
// after a restart that stopped a running frpc (stoppedPrevious) and could not
// log in, that the tunnel is down and how to get the previous configuration
// back. Fails unless frpc logged in and every proxy started.
util::Status reportLaunch(const runner::Launched& launch, bool stoppedPrevious, const util::Environment& env,
                          util::Output& out, util::Output& err);

// After a restart whose new frpc ended at once: the previous one was stopped,
// and how to get its configuration back.
void reportTunnelDown(const util::Environment& env, util::Output& err);

// Prints frpc's answer on its proxies, as -status shows it: one line per
// proxy, "代理：frpc 没有报告任何代理" for none, or the failure on err as
// "查询代理状态失败：" and the reason (the password never shown); returns it.
util::Result<std::vector<frpc::ProxyState>> showProxyStates(util::Result<std::vector<frpc::ProxyState>> states,
                                                            const frpc::Settings& settings, util::Output& out,
                                                            util::Output& err);

// Prints, and returns, why an action that runs launchctl or starts, stops or
// signals frpc must not run as root; nothing when the user is not root.
std::optional<util::Error> refuseAsRoot(util::Output& err);

}  // namespace relaydeck::menu
