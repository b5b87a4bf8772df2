#include "util/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace relaydeck::util::unicode {
namespace {

// Outside text (launchctl's output, frpc's log, a server's page) as the
// terminal gets it: nothing that a terminal would act on gets through raw.
TEST(EscapeControls, NothingATerminalActsOnGetsThrough) {
  struct Case {
    const char* name;
    std::string text;
    std::string oneLine;
    std::string lines;
  };
  const Case cases[] = {
      {"plain text, quotes and backslashes", "\"PID\" = 1; a\\b 正在运行", "\"PID\" = 1; a\\b 正在运行",
       "\"PID\" = 1; a\\b 正在运行"},
      {"line feed and tab", "{\n\t\"PID\" = 1;\n}", "{\\n\\t\"PID\" = 1;\\n}", "{\n\t\"PID\" = 1;\n}"},
      {"ESC sequences: title, clear, colour", "\x1b]0;owned\a\x1b[2J\x1b[32mok",
       "\\x1b]0;owned\\a\\x1b[2J\\x1b[32mok", "\\x1b]0;owned\\a\\x1b[2J\\x1b[32mok"},
      {"carriage return and backspace", "fake\r\bline", "fake\\r\\bline", "fake\\r\\bline"},
      {"DEL and NUL", std::string("a\x7f" "b\0c", 5), "a\\x7fb\\x00c", "a\\x7fb\\x00c"},
      {"C1 CSI as a character", "\u009b2J", "\\u009b2J", "\\u009b2J"},
      {"C1 CSI as a raw byte", "\x9b" "2J", "\\x9b2J", "\\x9b2J"},
      {"invisible direction override", "a\u202eb", "a\\u202eb", "a\\u202eb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.text), c.oneLine) << c.name;
    EXPECT_EQ(EscapeControlLines(c.text), c.lines) << c.name;
  }
  // Quote escapes the same, and the quote and backslash besides.
  EXPECT_EQ(Quote("\x1b[2J\"\\\n"), "\"\\x1b[2J\\\"\\\\\\n\"");
}

}  // namespace
}  // namespace relaydeck::util::unicode
