#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "util/error.h"

namespace relaydeck::menu {

// The failure a read reports when input ends before a line feed; its text is "EOF".
const util::Error& ErrEOF();

// Reads lines from a descriptor through one fixed buffer. One reader serves
// every screen, so text typed ahead of a prompt stays buffered for the next.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  // name is the descriptor's path for failure texts.
  explicit LineReader(int fd, std::string name = "/dev/stdin") : fd_(fd), name_(std::move(name)) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Sets line to the text up to and including the next line feed, however
  // long. When input ends first, line holds what arrived and ErrEOF() is
  // returned; a read error is returned likewise. The descriptor is not owned.
  util::Status ReadLine(std::string& line);

  // The next whole line when one is buffered or arrives within wait (a full
  // buffer without a line feed counts as one), nothing otherwise; ErrEOF()
  // when input ends, dropping what came of an unfinished line. Never waits
  // longer than wait.
  util::Result<std::optional<std::string>> ReadLineWithin(std::chrono::milliseconds wait);

 private:
  util::Status fill();

  int fd_;
  std::string name_;
  char buffer_[kBufferSize];
  std::size_t start_ = 0;  // unread bytes are buffer_[start_, end_)
  std::size_t end_ = 0;
};

}  // namespace relaydeck::menu
