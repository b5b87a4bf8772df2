#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "menu/line_reader.h"
#include "util/environment.h"

namespace relaydeck::menu {

// The interactive menu over standard input and output; returns when the user
// leaves or input ends.
void Run(util::Environment env);

// The runtime and autostart sub-menus; each loops until "0", "q" or "quit"
// (any case) or a failed read.
void manageRuntime(LineReader& reader, util::Environment env);
void manageAutostart(LineReader& reader, util::Environment env);

// Writes message, reads one line and returns it trimmed; nothing when input
// ended (or failed) before a line feed, whatever text came first: a line cut
// short by Ctrl-D is no answer.
std::optional<std::string> prompt(LineReader& reader, std::string_view message);

// Asks question; true only for "y" or "yes" in any case, blanks around
// allowed, on a whole line.
bool confirm(LineReader& reader, std::string_view question);

// The pause: writes the "press Enter" text and discards one line.
void waitForEnter(LineReader& reader);

}  // namespace relaydeck::menu
