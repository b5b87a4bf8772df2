#pragma once

#include <optional>
#include <string>

#include "menu/line_reader.h"
#include "util/environment.h"
#include "util/error.h"

// The configuration deployment dialog: collects a source, asks before it
// replaces an existing frpc.toml and hands it to HandleDeployConfig; or checks
// the deployed file.
namespace relaydeck::menu {

// No error when the dialog was cancelled or the deployment succeeded.
util::Status deployConfigInteractive(LineReader& reader, util::Environment env);

// After a deployment while frpc runs on an older configuration: offers to
// reload it (when the admin API is configured) or to restart frpc.
void offerToApply(LineReader& reader, const util::Environment& env);

// Whether anything (a directory too) is at path; false for an empty path and
// for a missing one, an error for any other failed query.
util::Result<bool> configExists(const std::string& path);

// True only for "y" or "yes" in any case, blanks around allowed, on a whole line.
bool confirmOverwrite(LineReader& reader, const std::string& path);

// What the source screen chose: the typed URL or path (trimmed) or "" for the
// built-in template, or a check of the deployed file instead.
struct SourceChoice {
  std::string source;
  bool verify = false;
};

// The choice, or nothing when the user backs out or input ends at any of its
// prompts, with or without text typed before.
std::optional<SourceChoice> selectConfigSource(LineReader& reader);

}  // namespace relaydeck::menu
