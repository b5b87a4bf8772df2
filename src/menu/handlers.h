#pragma once

#include <stop_token>
#include <string>

#include "util/environment.h"
#include "util/error.h"
#include "util/output.h"

// The operation handlers: the one entry to every action, shared by the command
// line and the menu. Each builds what it needs for this call, prints one
// outcome line (status text may span several) and returns the error value.
namespace relaydeck::menu {

util::Status HandleInstall(util::Environment env, util::Output& out, util::Output& err);
util::Status HandleDeployConfig(std::stop_token ctx, util::Environment env, const std::string& source,
                                util::Output& out, util::Output& err);
util::Status HandleStart(std::stop_token ctx, util::Environment env, util::Output& out, util::Output& err);
util::Status HandleStop(std::stop_token ctx, util::Environment env, util::Output& out, util::Output& err);
util::Status HandleRestart(std::stop_token ctx, util::Environment env, util::Output& out, util::Output& err);
util::Status HandleStatus(std::stop_token ctx, util::Environment env, util::Output& out, util::Output& err);
util::Status HandleEnableService(std::stop_token ctx, util::Environment env, util::Output& out, util::Output& err);
util::Status HandleDisableService(std::stop_token ctx, util::Environment env, util::Output& out, util::Output& err);

}  // namespace relaydeck::menu
