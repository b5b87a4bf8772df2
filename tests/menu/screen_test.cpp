#include "menu/screen.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace relaydeck::menu {
namespace {

std::string repeat(char c, int n) { return std::string(static_cast<std::size_t>(n), c); }

TEST(RuneWidth, EdgeCases) {
  const std::vector<std::pair<char32_t, int>> cases = {
      {0x0000, 0},  {'\t', 4},    {'A', 1},      {'\n', 1},     {0x1B, 1},     {0x4E2D, 2},
      {0x3000, 2},  {0xFF61, 1},  {0xFF66, 2},   {0xFFA0, 2},   {0xFFDC, 2},   {0xFFDD, 1},
      {0x20000, 2}, {0x323AF, 2}, {0x1F600, 1},  {0x0301, 1},   {0x1100, 2},   {0x115F, 2},
      {0x1160, 2},  {0x11FF, 2},  {0xAC00, 2},   {0xD7A3, 2},   {0xFF00, 2},   {0xFF60, 2},
      {0xFFE6, 2},  {0xFFE7, 1},  {0x2329, 2},   {0x232B, 1},   {0xA4CF, 2},   {0xA4D0, 1},
      {0x3041, 2},  {0x30A1, 2},  {0xFFFD, 1},   {0x10FFFF, 1},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(runeWidth(r), want) << std::hex << "U+" << static_cast<unsigned>(r);
}

// Every code point against the script assignments of the data files the
// tables were generated from.
TEST(RuneWidth, SweepAgreesWithScriptsData) {
  std::ifstream scripts("/usr/share/unicode/Scripts.txt");
  ASSERT_TRUE(scripts) << "the unicode-data package provides /usr/share/unicode/Scripts.txt";
  std::string header;
  std::getline(scripts, header);
  ASSERT_NE(header.find("Scripts-15.0.0.txt"), std::string::npos) << header;

  std::vector<bool> wide(0x110000, false);
  std::string line;
  while (std::getline(scripts, line)) {
    line = line.substr(0, line.find('#'));
    auto semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    std::istringstream scriptField(line.substr(semicolon + 1));
    std::string script;
    scriptField >> script;
    if (script != "Han" && script != "Hangul" && script != "Hiragana" && script != "Katakana") continue;
    std::string range = line.substr(0, semicolon);
    auto dots = range.find("..");
    unsigned long lo = std::stoul(range.substr(0, dots), nullptr, 16);
    unsigned long hi = dots == std::string::npos ? lo : std::stoul(range.substr(dots + 2), nullptr, 16);
    for (unsigned long c = lo; c <= hi; ++c) wide[c] = true;
  }
  const std::pair<char32_t, char32_t> blocks[] = {
      {0x1100, 0x115F}, {0x2329, 0x232A}, {0x2E80, 0xA4CF}, {0xAC00, 0xD7A3},
      {0xF900, 0xFAFF}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
  };
  for (const auto& [lo, hi] : blocks) {
    for (char32_t c = lo; c <= hi; ++c) wide[c] = true;
  }

  int mismatches = 0;
  for (char32_t c = 1; c < 0x110000; ++c) {
    int want = c == '\t' ? 4 : (wide[c] ? 2 : 1);
    if (runeWidth(c) != want && ++mismatches <= 10) {
      ADD_FAILURE() << std::hex << "U+" << static_cast<unsigned>(c) << " width " << runeWidth(c) << ", want " << want;
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(DisplayWidth, Table) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"", 0},
      {"\xff", 1},
      {"\t中文", 8},
      {"abc", 3},
      {"e\u0301", 2},
      {"\xe4\xb8", 2},  // a truncated sequence: one replacement per byte
      {"\xe4\xb8\xad", 2},
      {" 服务状态 ", 10},
      {" frpc + 管理 ", 13},
      {"ｱ｡", 3},
      {std::string("a\0b", 3), 2},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(displayWidth(text), want) << text;
}

TEST(Banner, CentresTitleToFiftyThreeColumns) {
  EXPECT_EQ(banner(""), repeat('=', 26) + repeat('=', 27));
  EXPECT_EQ(banner(""), repeat('=', 53));
  EXPECT_EQ(banner(" 服务状态 "), repeat('=', 21) + " 服务状态 " + repeat('=', 22));
  EXPECT_EQ(banner(" frpc + 管理 "), repeat('=', 20) + " frpc + 管理 " + repeat('=', 20));
  EXPECT_EQ(banner("ab"), repeat('=', 25) + "ab" + repeat('=', 26));
  EXPECT_EQ(banner("a"), repeat('=', 26) + "a" + repeat('=', 26));
  EXPECT_EQ(banner(repeat('x', 52)), repeat('x', 52) + "=");
  EXPECT_EQ(banner(repeat('x', 51)), "=" + repeat('x', 51) + "=");
  EXPECT_EQ(banner(repeat('x', 53)), repeat('x', 53));
  EXPECT_EQ(banner(repeat('x', 70)), repeat('x', 70));
  // 26 CJK characters are 52 columns, 27 are 54: unchanged, nothing cut.
  std::string han26, han27;
  for (int i = 0; i < 26; ++i) han26 += "中";
  han27 = han26 + "中";
  EXPECT_EQ(banner(han26), han26 + "=");
  EXPECT_EQ(banner(han27), han27);
}

TEST(Screen, ClearHeaderAndMainMenuBytes) {
  util::StringOutput clear;
  clearScreen(clear);
  EXPECT_EQ(clear.str(), "\x1b[H\x1b[2J");

  util::StringOutput header;
  printHeader({runner::Running::kYes, frpc::Connection::State::kConnected, "运行中"}, "未启用", header);
  EXPECT_EQ(header.str(), repeat('=', 21) + " 服务状态 " + repeat('=', 22) + "\n" +
                              "    frpc: \x1b[32m运行中\x1b[0m | 自启: 未启用\n" + repeat('=', 20) +
                              " frpc + 管理 " + repeat('=', 20) + "\n");

  util::StringOutput unsupported;
  printHeader({runner::Running::kUnknown, std::nullopt, "未知"}, "不支持", unsupported);
  EXPECT_NE(unsupported.str().find("    frpc: \x1b[33m未知\x1b[0m | 自启: \x1b[33m不支持\x1b[0m\n"), std::string::npos);

  util::StringOutput menu;
  printMainMenu(menu);
  EXPECT_EQ(menu.str(), " 1) 立即安装\n 2) 配置设置\n 3) 启动管理\n 4) 开机自启\n 5) 退出菜单\n\n");
}

}  // namespace
}  // namespace relaydeck::menu
