#pragma once

#include <cstdint>
#include <vector>

#include "runner/pid_record.h"
#include "runner/runner.h"
#include "util/environment.h"
#include "util/error.h"

// Steps the runner's procedures share across their files.
namespace relaydeck::runner::internal {

// The configuration holds the token, and frpc writes secrets into its log in
// some errors: both made owner-only, frpc.log created so, before a launch.
void KeepFilesPrivate(const util::Environment& env);

// Why a recorded process that cannot be told apart is left alone.
util::Error Unverified(const Record& record);

// This directory's frpc processes that neither the PID file nor the agent
// names: started by hand.
std::vector<std::int64_t> StrayFrpcs(const util::Environment& env, const Facts& facts);

}  // namespace relaydeck::runner::internal
