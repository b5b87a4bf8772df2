#pragma once

// The launchd implementation of the autostart Manager. Internal to the module;
// tests include it to reach the property list and build a manager for a given
// home directory.

#include <memory>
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

  util::Status Disable() override;
  util::Status Enable() override;
  util::Result<bool> IsInstalled() override;
  util::AutostartKind Kind() const override;
  util::Status Restart() override;
  util::Status Start() override;
  util::Result<std::string> Status() override;
  util::Status Stop() override;

  const std::string& plistPath() const { return plistPath_; }

  // The agent's property list: runs BinaryPath -c ConfigPath at load, keeps
  // it alive, both outputs appended to LogFilePath.
  std::string renderPlist() const;

 private:
  bool loaded() const;

  util::Environment env_;
  std::string plistPath_;
  std::string label_;
};

// The launchd manager for the user in $HOME; none when HOME is unset or empty.
std::unique_ptr<Manager> newLaunchdManager(const util::Environment& env);

}  // namespace relaydeck::autostart
