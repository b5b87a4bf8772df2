// Each proxy's state, from the admin API of the frpc that runs here, asked
// with what that frpc runs on: a deployed file whose admin API settings
// changed since its start would be refused, or ask another port.
#include <string>

#include "frpc/admin_api.h"
#include "frpc/launch_record.h"
#include "frpc/settings.h"
#include "runner/runner.h"
#include "util/fs.h"

namespace relaydeck::runner {

namespace {

bool sameAdminApi(const frpc::Settings& a, const frpc::Settings& b) {
  return a.webServerAddr == b.webServerAddr && a.webServerPort == b.webServerPort && a.webServerUser == b.webServerUser &&
         a.webServerPassword == b.webServerPassword;
}

}  // namespace

ProxyReport Runner::AskProxies(const Facts& facts) {
  ProxyReport report;
  const std::optional<std::int64_t> pid = OurRunningPid(facts);
  if (!pid) return report;
  // Read once by the look that made facts.
  const util::Result<frpc::Settings> deployed = facts.deployed ? *facts.deployed : frpc::ReadDeployedSettings(env_);
  // The copy of frpc's start, when the deployed file changed since and the
  // copy is that start's; the deployed file otherwise, as -doctor judges.
  const frpc::RunningConfig started = facts.runningConfig ? *facts.runningConfig : frpc::RunningConfigOf(env_, *pid);
  std::string config = env_.ConfigPath;
  util::Result<frpc::Settings> running = deployed;
  if (started.deployedIsNewer && started.known) {
    config = started.path;
    auto text = util::ReadFile(started.path);
    running = text ? frpc::ReadSettings(*text, frpc::ProcessContext(env_.BaseDir)) : util::Result<frpc::Settings>(util::Fail(text.error()));
    report.adminApiChanged = running && deployed && !sameAdminApi(*running, *deployed);
  }
  if (!running) report.unreadable = running.error();
  if (!running || !running->webServerPort) return report;
  report.settings = std::move(*running);
  report.asked = true;
  report.states = frpc::AskProxyStates(env_.BinaryPath, config, frpc::kAdminApiTimeout);
  return report;
}

}  // namespace relaydeck::runner
