#pragma once

// The launchd implementation of the autostart Manager. Internal to the module;
// tests include it to reach the property list and build a manager for a given
// home directory.

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "autostart/manager.h"
#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::autostart {

inline constexpr std::string_view kLaunchdLabel = "com.frpc.client";

// The status text when the agent is installed but launchd has not loaded it
// (after Stop, which unloads it).
inline constexpr std::string_view kNotLoadedStatus = "frpc 未运行（自启服务未加载）";

// A per-user launchd agent: a property list in ~/Library/LaunchAgents,
// driven with launchctl.
class launchdManager final : public Manager {
 public:
  launchdManager(util::Environment env, std::string_view home);

  util::Status Disable(std::stop_token ctx) override;
  util::Status Enable(std::stop_token ctx) override;
  util::Result<bool> IsInstalled(std::stop_token ctx) override;
  util::AutostartKind Kind() const override;
  util::Status Restart(std::stop_token ctx) override;
  util::Status Start(std::stop_token ctx) override;
  util::Result<std::string> Status(std::stop_token ctx) override;
  util::Status Stop(std::stop_token ctx) override;

  const std::string& plistPath() const { return plistPath_; }

  // The agent's property list: runs BinaryPath -c ConfigPath at load, keeps
  // it alive, both outputs appended to LogFilePath.
  std::string renderPlist() const;

 private:
  bool loaded(std::stop_token ctx) const;

  util::Environment env_;
  std::string plistPath_;
  std::string label_;
};

// The launchd manager for the user in $HOME; none when HOME is unset or empty.
std::unique_ptr<Manager> newLaunchdManager(const util::Environment& env);

}  // namespace relaydeck::autostart
