#pragma once

// The launchd implementation of the autostart Manager. Internal to the module;
// tests include it to reach the property list and build a manager for a given
// home directory.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/launchctl_output.h"
#include "autostart/manager.h"
#include "autostart/plist.h"
#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::autostart {

inline constexpr std::string_view kLaunchdLabel = "com.frpc.client";

// A per-user launchd agent: a property list in ~/Library/LaunchAgents,
// driven with launchctl's subcommands that name the console session's
// domain (gui/UID), so that Terminal and a shell over SSH act on one agent.
class launchdManager final : public Manager {
 public:
  launchdManager(util::Environment env, std::string_view home);

  util::Status Disable() override;
  util::Status Enable() override;
  util::Status CheckEnable() override;
  util::Result<bool> IsInstalled() override;
  util::Result<Agent> InstalledAgent() override;
  util::AutostartKind Kind() const override;
  util::Status Start() override;
  util::Result<Job> Status() override;
  util::Status Stop() override;
  util::Result<bool> SwitchedOff() override;

  const std::string& plistPath() const { return plistPath_; }

  // The agent's property list (RenderPlist for this environment).
  std::string renderPlist() const;

 private:
  util::Status requireHome() const;
  // The user's graphical session, the only domain a per-user agent loads into.
  util::Status requireSession();
  util::Status unloadJob(const std::vector<std::string>& args, const char* failure);
  util::Status unloadLoaded(const char* failure);
  util::Status loadJob(const std::vector<std::string>& args, const char* failure);
  util::Status enableJob();
  // gui/UID/LABEL: the agent's service in the console session's domain.
  std::string serviceTarget() const;
  void undoEnable(bool keepPlist);

  util::Environment env_;
  std::string plistPath_;
  std::string label_;
  bool homeKnown_;  // HOME is an absolute path
  // When this manager last asked launchd to unload the job: launchd may
  // refuse to load the label again for a while after.
  std::optional<std::chrono::steady_clock::time_point> teardownSince_;
  bool loadRefusedInTeardown_ = false;  // the last load's only fault was that teardown
  bool loadRefusedInDomain_ = false;    // launchd refused the last load in this session (125)
};

// The launchd manager for the user in $HOME. Without HOME, or with a relative
// one, every operation fails and says why.
std::unique_ptr<Manager> newLaunchdManager(const util::Environment& env);

// Why the agent cannot be loaded when launchd lists it as disabled, in the
// running macOS's words: 13 and later (or a version that cannot be told) the
// switch in Login Items; 11 and 12, which have no such switch for agents,
// launchd's disabled override and the command that clears it.
std::string SwitchedOffDescription();

// On macOS 11 and 12, which have no Login Items switch for agents: the
// command that clears launchd's disabled override of the agent; nothing from
// 13 on (or on a version that cannot be told).
std::optional<std::string> EnableOverrideCommand();

// Homebrew's agent for frpc, as `brew services start frpc` loads it.
inline constexpr std::string_view kHomebrewFrpcLabel = "homebrew.mxcl.frpc";

// What launchd says of another program's agent label in the console
// session's domain (loaded false when it has none): looked at, never acted on.
util::Result<Job> JobOfLabel(std::string_view label);

}  // namespace relaydeck::autostart
