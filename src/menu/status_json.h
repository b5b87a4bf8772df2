#pragma once

#include <string>
#include <string_view>

#include "runner/runner.h"
#include "util/environment.h"

// -status -json: the runner's facts as one JSON document, for scripts.
namespace relaydeck::menu {

inline constexpr int kStatusJsonVersion = 1;

// The document (version kStatusJsonVersion, fields as relaydeck(1) lists
// them) of a runner's Look under env, pretty-printed, with a final line feed:
// a fact not read is null beside a "…Why" field saying why; no secret of the
// configuration or of an address; strings UTF-8 (invalid bytes as U+FFFD)
// with JSON's escapes, and every character that is not printable escaped
// too, so that the document read on a terminal cannot move the cursor.
std::string StatusJson(const runner::Facts& facts, const util::Environment& env);

// The state's name in the document: "connected", "lost", "never", "stuck" or "unknown".
std::string_view ConnectionStateName(frpc::Connection::State state);

}  // namespace relaydeck::menu
