#pragma once

#include "runner/pid_record.h"
#include "util/environment.h"
#include "util/error.h"

// Steps the runner's procedures share across their files.
namespace relaydeck::runner::internal {

// The configuration holds the token, and frpc writes secrets into its log in
// some errors: both made owner-only, frpc.log created so, before a launch.
void KeepFilesPrivate(const util::Environment& env);

// Why a recorded process that cannot be told apart is left alone.
util::Error Unverified(const Record& record);

}  // namespace relaydeck::runner::internal
