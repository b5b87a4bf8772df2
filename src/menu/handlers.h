#pragma once

#include <string>

#include "util/cancel.h"
#include "util/environment.h"
#include "util/error.h"
#include "util/output.h"

// The operation handlers: the one entry to every action, shared by the command
// line and the menu. Each builds what it needs for this call, prints one
// outcome line (status text may span several) and returns the error value.
namespace relaydeck::menu {

util::Status HandleInstall(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleDeployConfig(util::CancelToken ctx, util::Environment env, const std::string& source,
                                util::Output& out, util::Output& err);
util::Status HandleStart(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleStop(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleRestart(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleStatus(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleEnableService(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleDisableService(util::Environment env, util::Output& out, util::Output& err);

}  // namespace relaydeck::menu
