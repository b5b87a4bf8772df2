/*
 * Draws the menu screens and measures text in terminal columns instead of bytes, so titles mixing
 * Chinese and ASCII fill the same width. banner() pads by displayWidth(), which sums runeWidth()
 * over the decoded code points, and printHeader() sets the status line between two banners.
 */
#include "menu/screen.h"

#include "menu/summary.h"
#include "util/output.h"
#include "util/unicode.h"

namespace relaydeck::menu {

namespace {

struct CodeRange {
  char32_t lo;
  char32_t hi;
};

// East Asian wide blocks counted as two columns besides the four scripts.
constexpr CodeRange kWideRanges[] = {
    {0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
};

bool inWideRange(char32_t r) {
  for (const CodeRange& range : kWideRanges) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

}  // namespace

// Homing comes first because erasing the screen does not move the cursor.
void clearScreen(util::Output& out) { out << "\x1b[H\x1b[2J"; }

int runeWidth(char32_t r) {
  namespace unicode = util::unicode;
  if (r == 0) return 0;
  if (r == '\t') return 4;
  if (r < 0x1100) return 1;  // nothing below is wide; keeps ASCII off the table searches
  if (unicode::IsHan(r)) return 2;
  if (unicode::IsHangul(r) || unicode::IsHiragana(r) || unicode::IsKatakana(r)) return 2;
  // Catches wide characters outside the four scripts, such as the full-width colon U+FF1A.
  if (inWideRange(r)) return 2;
  return 1;
}

int displayWidth(std::string_view s) {
  int width = 0;
  while (!s.empty()) {
    const auto decoded = util::unicode::DecodeRune(s);
    width += runeWidth(decoded.rune);
    s.remove_prefix(decoded.size);
  }
  return width;
}

std::string banner(std::string_view text) {
  const int textWidth = displayWidth(text);
  if (textWidth >= kBannerWidth) return std::string(text);
  // Positive after the check above, so the casts to size_t cannot wrap. " 服务状态 " takes 10 columns,
  // leaving 43: 21 on the left and 22 on the right.
  const int total = kBannerWidth - textWidth;
  const int left = total / 2;
  const int right = total - left;
  return std::string(static_cast<std::size_t>(left), '=') + std::string(text) +
         std::string(static_cast<std::size_t>(right), '=');
}

void printHeader(const FrpcSummary& frpc, std::string_view autostartStatus, util::Output& out) {
  out << banner(" 服务状态 ") + "\n";
  out << "    frpc: " + formatFrpcStatus(frpc) + " | 自启: " + formatAutostartStatus(autostartStatus) + "\n";
  out << banner(" frpc + 管理 ") + "\n";
}

void printMainMenu(util::Output& out) {
  out << " 1) 立即安装\n";
  out << " 2) 配置设置\n";
  out << " 3) 启动管理\n";
  out << " 4) 开机自启\n";
  out << " 5) 退出菜单\n";
  out << "\n";
}

}  // namespace relaydeck::menu
