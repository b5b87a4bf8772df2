#pragma once

#include <memory>
#include <string>

#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::autostart {

// An autostart mechanism that runs frpc at login and keeps it alive.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual util::Status Disable() = 0;
  virtual util::Status Enable() = 0;
  virtual util::Result<bool> IsInstalled() = 0;
  virtual util::AutostartKind Kind() const = 0;
  virtual util::Status Restart() = 0;
  virtual util::Status Start() = 0;
  virtual util::Result<std::string> Status() = 0;
  virtual util::Status Stop() = 0;
};

// The manager for env's autostart kind; none when autostart is unavailable
// (another kind, or no home directory).
std::unique_ptr<Manager> NewManager(const util::Environment& env);

}  // namespace relaydeck::autostart
