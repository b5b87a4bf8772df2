#include <string>
#include <utility>

#include "menu/handlers.h"
#include "runner/runner.h"
#include "util/cancel.h"
#include "util/identity.h"
#include "util/output.h"

namespace relaydeck::menu {

namespace {

// One line either way, written whole: the mode on success, the error's full
// text on failure.
util::Status reportMode(const util::Result<runner::Mode>& mode, util::Output& out, util::Output& err,
                        const char* done, const char* failed) {
  if (!mode) {
    err << std::string(failed) + mode.error().message() + "\n";
    return util::Fail(mode.error());
  }
  out << std::string(done) + *mode + "）\n";
  return {};
}

}  // namespace

std::optional<util::Error> refuseAsRoot(util::Output& err) {
  std::optional<util::Error> refused = util::RootRefusal();
  if (refused) err << refused->message() + "\n";
  return refused;
}

util::Status HandleStart(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  util::SignalHold hold;  // the outcome line too is said before a signal ends the program
  auto started = runner::New(env).Start();
  if (started) warnIfPlaceholder(env, err);
  util::Status reported = reportMode(started, out, err, "frpc 已启动（模式：", "启动失败：");
  if (!started) warnIfPlaceholder(env, err);  // the likeliest cause of the failure
  if (!started) warnIfServiceCannotRead(env, started.error(), err);
  return reported;
}

util::Status HandleStop(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  util::SignalHold hold;  // the outcome line too is said before a signal ends the program
  std::optional<util::Error> recordKept;
  const util::Status stopped =
      reportMode(runner::New(std::move(env)).Stop(&recordKept), out, err, "frpc 已停止（模式：", "停止失败：");
  // frpc is stopped all the same; only the next look can tidy the record.
  if (stopped && recordKept) err << "警告：未能删除 PID 文件（" + recordKept->message() + "），frpc 确已停止。\n";
  return stopped;
}

util::Status HandleRestart(util::Environment env, util::Output& out, util::Output& err) {
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  util::SignalHold hold;  // the outcome line too is said before a signal ends the program
  auto restarted = runner::New(env).Restart();
  util::Status reported = reportMode(restarted, out, err, "frpc 已重启（模式：", "重启失败：");
  if (!restarted) warnIfPlaceholder(env, err);
  if (!restarted) warnIfServiceCannotRead(env, restarted.error(), err);
  return reported;
}

util::Status HandleStatus(util::Environment env, util::Output& out, util::Output& err) {
  // launchctl as root answers for the system domain, not for this user's agent.
  if (auto refused = refuseAsRoot(err)) return util::Fail(*refused);
  auto status = runner::New(std::move(env)).Status();
  if (!status) {
    err << "查询状态失败：" + status.error().message() + "\n";
    return util::Fail(status.error());
  }
  out << *status + "\n";
  return {};
}

}  // namespace relaydeck::menu
