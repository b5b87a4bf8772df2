#include "runner/other_frpcs.h"

#include <cstdlib>
#include <string_view>

#include "util/fs.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::runner {

namespace {

// Where frpc 0.65 reads its configuration from without -c.
constexpr std::string_view kDefaultConfig = "./frpc.ini";

constexpr std::string_view kArgumentsUnknown = "读不到它的命令行参数（进程可能正在退出），不知道它用的是哪个配置";

// Whether the process belongs to the machine this program runs on: in the
// testbed each test sandbox plays a Mac of its own.
bool onThisMachine(const util::ProcessInfo& process) {
#if defined(RELAYDECK_TESTBED_MACHINE_VARIABLE)
  const char* ours = std::getenv(RELAYDECK_TESTBED_MACHINE_VARIABLE);
  return process.scope == (ours == nullptr ? "" : ours);
#else
  (void)process;
  return true;
#endif
}

std::string_view scopeVariable() {
#if defined(RELAYDECK_TESTBED_MACHINE_VARIABLE)
  return RELAYDECK_TESTBED_MACHINE_VARIABLE;
#else
  return {};
#endif
}

bool sameHost(std::string_view a, std::string_view b) {
  return util::unicode::ToLowerString(std::string(a)) == util::unicode::ToLowerString(std::string(b));
}

}  // namespace

std::string ConfigArgument(const std::vector<std::string>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    for (std::string_view flag : {"-c", "--config", "-config"}) {
      if (arg == flag && i + 1 < arguments.size()) return arguments[i + 1];
      if (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=') {
        return std::string(arg.substr(flag.size() + 1));
      }
    }
  }
  return std::string(kDefaultConfig);
}

std::vector<std::string> CommonProxies(const frpc::Settings& ours, const frpc::Settings& theirs) {
  std::vector<std::string> common;
  if (!sameHost(ours.serverAddr, theirs.serverAddr) || ours.serverPort != theirs.serverPort) return common;
  for (const frpc::ProxySettings& mine : ours.proxies) {
    for (const frpc::ProxySettings& other : theirs.proxies) {
      if (mine.name == other.name) {
        common.push_back(mine.name);
        break;
      }
    }
  }
  return common;
}

util::Result<std::vector<OtherFrpc>> FindOtherFrpcs(const util::Environment& env, const std::optional<frpc::Settings>& ours) {
  auto processes = util::ProcessesNamed("frpc", scopeVariable());
  if (!processes) return util::Fail(processes.error());
  return OtherFrpcsIn(std::move(*processes), env, ours);
}

std::vector<OtherFrpc> OtherFrpcsIn(std::vector<util::ProcessInfo> processes, const util::Environment& env,
                                    const std::optional<frpc::Settings>& ours) {
  std::vector<OtherFrpc> others;
  for (util::ProcessInfo& process : processes) {
    if (!onThisMachine(process)) continue;
    // This directory's frpc (or one of its `frpc verify`s) is not another: told
    // by the file listed too, since a short-lived one may be gone by now.
    if (!process.executable.empty() && util::SameFile(process.executable, env.BinaryPath)) continue;
    if (auto runs = util::ProcessRunsExecutable(process.pid, env.BinaryPath); runs && *runs) continue;
    // Nor is this directory's whose files were deleted under it.
    if (util::RunsDeletedExecutable(process, env.BinaryPath)) continue;
    OtherFrpc other;
    other.pid = process.pid;
    other.executable = std::move(process.executable);
    // Arguments that cannot be read (a process that is exiting) name no
    // configuration, not frpc's default one.
    if (process.arguments.empty()) {
      other.settings = util::Result<frpc::Settings>(util::Fail(std::string(kArgumentsUnknown)));
      others.push_back(std::move(other));
      continue;
    }
    other.configPath = ConfigArgument(process.arguments);
    other.configFile = other.configPath;
    if (!other.configFile.starts_with('/') && !process.directory.empty()) {
      other.configFile = process.directory + "/" + other.configFile;
    }
    auto text = util::ReadFile(other.configFile);
    if (!text) {
      other.settings = util::Result<frpc::Settings>(util::Fail(text.error()));
    } else {
      other.settings = frpc::ReadSettings(*text, frpc::ProcessContext(process.directory));
    }
    other.compared = ours && *other.settings;
    if (other.compared) other.commonProxies = CommonProxies(*ours, **other.settings);
    others.push_back(std::move(other));
  }
  return others;
}

std::string DescribeOtherFrpc(const OtherFrpc& other) {
  const std::string executable = other.executable.empty() ? "程序未知" : util::unicode::Escape(other.executable);
  const std::string config = other.configFile.empty() ? "配置未知" : "配置 " + util::unicode::Escape(other.configFile);
  return "pid=" + std::to_string(other.pid) + "（" + executable + "，" + config + "）";
}

}  // namespace relaydeck::runner
