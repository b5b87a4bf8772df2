#pragma once

#include <memory>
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

  util::Result<Mode> Start();
  util::Result<Mode> Stop();
  util::Result<Mode> Restart();
  util::Result<std::string> Status();

 private:
  bool serviceMode();
  util::Status ensureBinaryAndConfig();
  util::Status startProcess();
  util::Status stopProcess();

  util::Environment env_;
  std::unique_ptr<autostart::Manager> auto_;
};

// A Runner with the autostart manager that env calls for.
Runner New(util::Environment env);

}  // namespace relaydeck::runner
