#pragma once

#include <optional>
#include <string>

#include "menu/line_reader.h"
#include "util/environment.h"
#include "util/error.h"

// The configuration deployment dialog: asks before replacing an existing
// frpc.toml, collects a source and hands it to HandleDeployConfig.
namespace relaydeck::menu {

// No error when the dialog was cancelled or the deployment succeeded.
util::Status deployConfigInteractive(LineReader& reader, util::Environment env);

// Whether anything (a directory too) is at path; false for an empty path and
// for a missing one, an error for any other failed query.
util::Result<bool> configExists(const std::string& path);

// True only for "y" or "yes" in any case, blanks around allowed.
bool confirmOverwrite(LineReader& reader, const std::string& path);

// The typed URL or path (trimmed), "" for the built-in template, or nothing
// when the user backs out or input ends.
std::optional<std::string> selectConfigSource(LineReader& reader);

}  // namespace relaydeck::menu
