#pragma once

#include <string>
#include <string_view>

#include "menu/summary.h"
#include "runner/runner.h"
#include "util/output.h"

// Drawing the menu screens: clearing, column widths of mixed Latin and CJK
// text, banner lines, the status header and the main-menu items. Each line
// goes out in one write.
namespace relaydeck::menu {

inline constexpr int kBannerWidth = 53;

void clearScreen(util::Output& out = util::Stdout());

// Columns a code point takes: 0 for NUL, 4 for a tab, 2 for Han, Hangul,
// Hiragana, Katakana and the wide blocks, 1 otherwise.
int runeWidth(char32_t r);

// The sum of runeWidth over s decoded as UTF-8 (an invalid byte is one U+FFFD).
int displayWidth(std::string_view s);

// text centred in "=" to kBannerWidth columns (the odd one on the right);
// text at least that wide is returned unchanged.
std::string banner(std::string_view text);

void printHeader(const FrpcSummary& frpc, std::string_view autostartStatus, util::Output& out = util::Stdout());
void printMainMenu(util::Output& out = util::Stdout());

}  // namespace relaydeck::menu
