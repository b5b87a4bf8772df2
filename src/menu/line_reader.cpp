/*
 * Splits a descriptor's byte stream into lines through one buffer that both read methods share, so
 * bytes left over by one call are the first the next call sees. ReadLine moves partial text into
 * the caller's string and blocks for more. ReadLineWithin keeps partial text in the buffer and
 * makes at most one poll and one read per call.
 */
#include "menu/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace relaydeck::menu {

const util::Error& ErrEOF() {
  static const util::Error kEOF("EOF");
  return kEOF;
}

util::Status LineReader::ReadLine(std::string& line) {
  line.clear();
  for (;;) {
    const char* begin = buffer_ + start_;
    const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (newline != nullptr) {
      const std::size_t taken = static_cast<std::size_t>(newline - begin) + 1;
      line.append(begin, taken);
      // With "ab\ncd" buffered, taken is 3 and "cd" stays unread for the next call.
      start_ += taken;
      return {};
    }
    line.append(begin, end_ - start_);
    // fill() writes from offset 0, so the buffer must count as empty first; its bytes are already
    // in line.
    start_ = end_ = 0;
    if (auto filled = fill(); !filled) return filled;
  }
}

util::Result<std::optional<std::string>> LineReader::ReadLineWithin(std::chrono::milliseconds wait) {
  const auto take = [this]() -> std::optional<std::string> {
    const char* begin = buffer_ + start_;
    const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
    if (newline == nullptr && end_ - start_ < kBufferSize) return std::nullopt;
    const std::size_t taken = newline == nullptr ? end_ - start_ : static_cast<std::size_t>(newline - begin) + 1;
    std::string line(begin, taken);
    start_ += taken;
    if (start_ == end_) start_ = end_ = 0;
    return line;
  };
  if (auto line = take()) return line;
  pollfd ready{fd_, POLLIN, 0};
  const int polled = ::poll(&ready, 1, static_cast<int>(wait.count()));
  if (polled < 0 && errno != EINTR) return util::FailErrno(errno, "poll", name_);
  // A timeout and a signal both give nothing, so the caller regains control and can check for
  // cancellation.
  if (polled <= 0) return std::optional<std::string>();
  // Room after what is buffered.
  if (start_ > 0) {
    std::memmove(buffer_, buffer_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // The size is at least 1: take() hands out a full buffer, and the move above put the free space
  // at the end. A zero-size read would return 0 and pass for end of input.
  const ssize_t n = ::read(fd_, buffer_ + end_, kBufferSize - end_);
  if (n == 0) {
    start_ = end_ = 0;
    return util::Fail(ErrEOF());
  }
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::string>();
    return util::FailErrno(errno, "read", name_);
  }
  end_ += static_cast<std::size_t>(n);
  return take();
}

// Reads once into the empty buffer; blocks until something arrives.
util::Status LineReader::fill() {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_, kBufferSize);
    if (n > 0) {
      end_ = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return util::Fail(ErrEOF());
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor: wait for input instead of spinning.
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return util::FailErrno(errno, "poll", name_);
      continue;
    }
    return util::FailErrno(errno, "read", name_);
  }
}

}  // namespace relaydeck::menu
