/*
 * Checks how a process id is written to a file and read back. Writing must replace the whole file
 * with the digits and a line feed, while reading trims white space and accepts only a number that
 * can name one process. The reading cases run from one table through a single file, and the last
 * test covers failures that come from reading the file itself.
 */
#include <gtest/gtest.h>

#include "support/sandbox.h"
#include "util/process.h"

namespace relaydeck::util {
namespace {

TEST(WritePID, WritesTheDigitsAndALineFeed) {
  testing::Sandbox sandbox;
  const std::string path = sandbox.root() + "/frpc/frpc.pid";
  // The old content is one byte longer than the new and its mode is 0600, so both a leftover tail
  // and a kept mode would show.
  testing::WriteFile(sandbox.root() + "/frpc/frpc.pid", "99999\n", 0600);
  ASSERT_TRUE(WritePID(path, 4321));
  EXPECT_EQ(testing::ReadFile(path), "4321\n");
  EXPECT_EQ(testing::FileMode(path), 0644);

  // The directory does not exist yet; writing the id has to create it.
  ASSERT_TRUE(WritePID(sandbox.root() + "/new/frpc.pid", 7));
  EXPECT_EQ(testing::ReadFile(sandbox.root() + "/new/frpc.pid"), "7\n");
}

TEST(ReadPID, AcceptsOnlyASingleProcessId) {
  testing::Sandbox sandbox;
  const std::string path = sandbox.root() + "/frpc.pid";
  struct Case {
    std::string content;
    // 0 can stand for "refused" because it is never an accepted id.
    std::int64_t pid;     // 0: refused
    std::string quoted;  // the quoted trimmed content in the refusal
    std::string error = {};  // the whole refusal, where it is no invalid value
  };
  // The accepted ids run from 1 to 2147483647. A plus sign and leading zeros are fine, and white
  // space goes from both ends but not from the middle. The refusal quotes what is left after
  // trimming: "-4321" for "-4321\n".
  const std::vector<Case> cases{
      {"4321", 4321, ""},
      {" 4321\r\n", 4321, ""},
      {"+4321", 4321, ""},
      {"0004321", 4321, ""},
      {"\xC2\xA0\t4321\xC2\x85\xE3\x80\x80\v\f", 4321, ""},  // NBSP, U+0085, ideographic space
      {"2147483647", 2147483647, ""},
      {"4321a", 0, "\"4321a\""},
      {"0x10E1", 0, "\"0x10E1\""},
      {"4_321", 0, "\"4_321\""},
      {"", 0, "\"\""},
      {" \n", 0, "\"\""},
      {"43 21", 0, "\"43 21\""},
      {"+", 0, "\"+\""},
      {"+-1", 0, "\"+-1\""},
      {"99999999999999999999", 0, "\"99999999999999999999\""},
      // Valid numbers that name no single process.
      {"0", 0, "\"0\""},
      {"-0", 0, "\"-0\""},
      {"-1", 0, "\"-1\""},
      {"-4321\n", 0, "\"-4321\""},
      {"2147483648", 0, "\"2147483648\""},
      {"9223372036854775807", 0, "\"9223372036854775807\""},
      // Quoting of what is not plain text.
      {"12\t34", 0, "\"12\\t34\""},
      {"a\"b\\", 0, "\"a\\\"b\\\\\""},
      {"pid\x01\x7f", 0, "\"pid\\x01\\x7f\""},
      {"\xFF" "1", 0, "\"\\xff1\""},
      {"进程 1", 0, "\"进程 1\""},
      {"1\xE2\x80\x8B", 0, "\"1\\u200b\""},  // zero width space: not white space, not printable
      // The size limit: exactly 1 KiB is read, one byte more is not.
      {"4321" + std::string(1020, ' '), 4321, ""},
      {"4321" + std::string(1021, ' '), 0, "", "read " + path + ": larger than 1 KiB"},
  };
  for (const Case& c : cases) {
    testing::WriteFile(path, c.content);
    auto pid = ReadPID(path);
    if (c.pid != 0) {
      EXPECT_TRUE(pid && *pid == c.pid) << c.content << " -> " << (pid ? std::to_string(*pid) : pid.error().message());
      continue;
    }
    ASSERT_FALSE(pid) << c.content;
    // An empty error column means the usual refusal built from the quoted content; only the
    // oversized file brings its own text, since it fails before any parsing.
    EXPECT_EQ(pid.error().message(), c.error.empty() ? "无效的 PID 值: " + c.quoted : c.error);
    EXPECT_EQ(pid.error().cause(), nullptr);
  }
}

TEST(ReadPID, ReadFailuresComeBackUnchanged) {
  testing::Sandbox sandbox;
  auto missing = ReadPID(sandbox.root() + "/frpc.pid");
  ASSERT_FALSE(missing);
  // The error must still be recognizable as "does not exist", so that a caller can tell a missing
  // file from a bad one.
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().message(), "open " + sandbox.root() + "/frpc.pid: no such file or directory");

  auto directory = ReadPID(sandbox.root());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "read " + sandbox.root() + ": is a directory");
}

}  // namespace
}  // namespace relaydeck::util
