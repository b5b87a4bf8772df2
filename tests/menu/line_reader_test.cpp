#include "support/portable.h"
#include "menu/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/sandbox.h"
#include "util/fd.h"

namespace relaydeck::menu {
namespace {

// A pipe whose write end the test feeds and closes.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(testing::PipeCloexec(fds), 0);
    read = util::UniqueFd(fds[0]);
    write = util::UniqueFd(fds[1]);
  }
  void Send(const std::string& data) { ASSERT_TRUE(util::WriteAll(write.get(), data.data(), data.size())); }
  util::UniqueFd read, write;
};

TEST(LineReader, LinesKeepTheirLineFeedAndEndOfInputKeepsTheText) {
  Pipe pipe;
  pipe.Send("one\n\ntwo\r\n  three");
  pipe.write.Reset();
  LineReader reader(pipe.read.get());
  std::string line;
  for (const char* want : {"one\n", "\n", "two\r\n"}) {
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, want);
  }
  auto last = reader.ReadLine(line);
  ASSERT_FALSE(last);
  EXPECT_EQ(line, "  three");
  EXPECT_EQ(last.error().message(), "EOF");
  EXPECT_TRUE(last.error().Is(ErrEOF()));

  auto again = reader.ReadLine(line);
  ASSERT_FALSE(again);
  EXPECT_EQ(line, "");
}

TEST(LineReader, LinesLongerThanTheBufferComeWhole) {
  for (std::size_t length : {LineReader::kBufferSize - 1, LineReader::kBufferSize, LineReader::kBufferSize + 1,
                             std::size_t{10000}, std::size_t{100000}}) {
    Pipe pipe;
    const std::string longLine(length, 'x');
    // Fed from another thread: the pipe holds less than the whole input.
    std::thread writer([&] {
      pipe.Send(longLine + "\nnext\n" + longLine);
      pipe.write.Reset();
    });
    LineReader reader(pipe.read.get());
    std::string line;
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, longLine + "\n") << length;
    ASSERT_TRUE(reader.ReadLine(line));
    EXPECT_EQ(line, "next\n");
    EXPECT_FALSE(reader.ReadLine(line));
    EXPECT_EQ(line, longLine) << length;
    writer.join();
  }
}

TEST(LineReader, TypedAheadLinesStayBufferedForTheNextRead) {
  Pipe pipe;
  LineReader reader(pipe.read.get());
  pipe.Send("3\n0\n");
  std::string line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, "3\n");
  pipe.Send("5\n");
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, "0\n");
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, "5\n");
}

TEST(LineReader, NonBlockingDescriptorWaitsForInput) {
  if (!testing::HasProcfs()) GTEST_SKIP() << "a thread's state is read from /proc/self/task/TID";
  Pipe pipe;
  fcntl(pipe.read.get(), F_SETFL, O_NONBLOCK);
  const std::string reading = testing::ThisThreadProcDir();
  // Input comes only once the reading thread sleeps: a reader spinning on EAGAIN never does.
  bool slept = false;
  std::thread writer([&] {
    slept = testing::WaitFor([&] { return testing::ReadActivity(reading).state == 'S'; }, std::chrono::seconds(10));
    pipe.Send("late\n");
  });
  LineReader reader(pipe.read.get());
  std::string line;
  const util::Status read = reader.ReadLine(line);
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(line, "late\n");
  EXPECT_TRUE(slept) << "it spun instead of waiting in poll";
}

TEST(LineReader, ReadErrorIsReported) {
  util::UniqueFd file(::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  LineReader reader(file.get(), "/tmp");
  std::string line;
  auto read = reader.ReadLine(line);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read /tmp: is a directory");
}

// What following a log asks between its reads: a whole line, when there is
// one, without waiting past the bound; the typed-ahead lines stay in order.
TEST(LineReader, ReadLineWithinTakesWholeLinesOnlyAndReportsTheEnd) {
  Pipe pipe;
  LineReader reader(pipe.read.get());
  using std::chrono::milliseconds;
  auto got = reader.ReadLineWithin(milliseconds(10));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  pipe.Send("q");
  got = reader.ReadLineWithin(milliseconds(10));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
  pipe.Send("\nnext\nand a half");
  got = reader.ReadLineWithin(milliseconds(10));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::optional<std::string>("q\n"));
  std::string line;
  ASSERT_TRUE(reader.ReadLine(line));
  EXPECT_EQ(line, "next\n");
  pipe.write.Reset();
  got = reader.ReadLineWithin(milliseconds(10));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrEOF()));
}

}  // namespace
}  // namespace relaydeck::menu
