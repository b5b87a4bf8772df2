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
  // Why the last loadJob failed, as far as the words that follow depend on it.
  enum class LoadRefusal { kOther, kTeardown, kNoLogin };
  struct SavedPlist;

  util::Status requireHome() const;
  // The user's graphical session, the only domain a per-user agent loads into.
  util::Status requireSession();
  util::Status unloadJob(const std::vector<std::string>& args, const char* failure);
  util::Status unloadLoaded(const char* failure);
  util::Status loadJob(const std::vector<std::string>& args, const char* failure);
  util::Status enableJob();
  std::string refusalCauses() const;
  // gui/UID/LABEL: the agent's service in the console session's domain.
  std::string serviceTarget() const;
  util::Result<SavedPlist> savePlist() const;
  void undoEnable(const SavedPlist& before, bool keepNew);
  std::string bootoutRecordPath() const;
  void recordBootout();
  std::optional<std::chrono::milliseconds> sinceBootout() const;

  util::Environment env_;
  std::string plistPath_;
  std::string home_;
  std::string label_;
  bool homeKnown_;  // HOME is an absolute path
  // When this manager last asked launchd to boot the job out: launchd may
  // refuse to load the label again for a while after.
  std::optional<std::chrono::system_clock::time_point> bootedOutAt_;
  LoadRefusal loadRefusal_ = LoadRefusal::kOther;
};

// The launchd manager for the user in $HOME. Without HOME, or with a relative
// one, every operation fails and says why.
std::unique_ptr<Manager> newLaunchdManager(const util::Environment& env);

// launchd has no graphical login session (gui/UID) for this user: nobody is
// logged in as this user at the Mac, so nothing can be loaded for it now.
// Carried by every failure that comes of it.
const util::Error& ErrNoLogin();

// That fact in the user's words, and what to do about it: log in at the Mac
// (screen sharing counts), or turn on automatic login.
std::string NoLoginDescription();
std::string NoLoginAdvice();

// The refusal of an action that needs the agent loaded now (ErrNoLogin
// underneath): with the agent installed, that launchd loads it at the login
// and that no background frpc is started in its stead.
util::Error NoLoginRefusal(bool agentInstalled);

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

// A job as launchd has it in one domain: "gui/UID", "user/UID" or "system".
struct DomainJob {
  std::string domain;
  Job job;
};

// Homebrew's frpc service wherever brew loads it and launchd lets it be
// read: gui/UID (brew at the Mac), user/UID (brew over SSH), system (sudo
// brew). Only loaded jobs; looked at, never acted on.
std::vector<DomainJob> HomebrewFrpcJobs();

}  // namespace relaydeck::autostart
