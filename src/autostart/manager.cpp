// Placeholder until the launchd manager lands.
#include "autostart/manager.h"

namespace relaydeck::autostart {

std::unique_ptr<Manager> NewManager(const util::Environment&) { return nullptr; }

}  // namespace relaydeck::autostart
