#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "autostart/manager.h"
#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::runner {

// How an operation acted: through launchd, or on a process of our own.
using Mode = std::string;
inline constexpr std::string_view ModeService = "service";
inline constexpr std::string_view ModeProcess = "process";

// "frpc process not running"; Stop turns it into success.
const util::Error& ErrNotRunning();

// Starts, stops, restarts and queries frpc for one call, deciding the mode
// afresh each time from whether the autostart agent is installed.
class Runner {
 public:
  Runner(util::Environment env, std::unique_ptr<autostart::Manager> autostart);

  util::Result<Mode> Start(std::stop_token ctx);
  util::Result<Mode> Stop(std::stop_token ctx);
  util::Result<Mode> Restart(std::stop_token ctx);
  util::Result<std::string> Status(std::stop_token ctx);

 private:
  bool serviceMode(std::stop_token ctx);
  util::Status ensureBinaryAndConfig();
  util::Status startProcess(std::stop_token ctx);
  util::Status stopProcess();

  util::Environment env_;
  std::unique_ptr<autostart::Manager> auto_;
};

// A Runner with the autostart manager that env calls for.
Runner New(util::Environment env);

}  // namespace relaydeck::runner
