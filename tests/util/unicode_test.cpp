#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relaydeck::util::unicode {
namespace {

// Outside text must not drive the terminal: every C0 and C1 control, ESC, DEL
// and any byte that is not UTF-8 comes out as visible escapes, whichever way
// it was encoded; printable text, CJK included, stays as it is.
TEST(Escape, LeavesNothingATerminalWouldObey) {
  struct Case {
    std::string in, escaped, quoted;
  };
  for (const Case& c : std::vector<Case>{
           {"部署成功 ok", "部署成功 ok", "\"部署成功 ok\""},
           {"\x1b[2J\x1b]0;t\a", "\\x1b[2J\\x1b]0;t\\a", "\"\\x1b[2J\\x1b]0;t\\a\""},
           {"a\r\nb\tc\x7f", "a\\r\\nb\\tc\\x7f", "\"a\\r\\nb\\tc\\x7f\""},
           {"\x9b" "31m", "\\x9b31m", "\"\\x9b31m\""},            // C1 CSI as a raw byte
           {"\xc2\x9b" "31m", "\\u009b31m", "\"\\u009b31m\""},    // C1 CSI as UTF-8
           {"\xe6\xb1", "\\xe6\\xb1", "\"\\xe6\\xb1\""},          // a character cut short
           {"say \"hi\" \\", "say \"hi\" \\\\", "\"say \\\"hi\\\" \\\\\""},
       }) {
    EXPECT_EQ(Escape(c.in), c.escaped) << c.escaped;
    EXPECT_EQ(Quote(c.in), c.quoted) << c.quoted;
  }
}

// A listing shown as lines keeps its layout, and nothing else gets through raw.
TEST(EscapeLines, KeepsLineFeedsAndTabsOnly) {
  EXPECT_EQ(EscapeLines("{\n\t\"PID\" = 1;\n\t\"Program\" = \"/x/\x1b[31mred\r\";\n};"),
            "{\n\t\"PID\" = 1;\n\t\"Program\" = \"/x/\\x1b[31mred\\r\";\n};");
  for (const std::string text : {"\x1b[2J\x1b]0;t\a", "a\r\x7f\v\f\b", "\x9b" "31m", "\xc2\x9b" "31m", "a\u202eb"}) {
    EXPECT_EQ(EscapeLines(text), Escape(text)) << Escape(text);
  }
}

}  // namespace
}  // namespace relaydeck::util::unicode
