#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"

namespace relaydeck::frpc {

// Reads what is appended to one of frpc's logs, line by line, from an offset
// on: the lines of one start, or of everything after a look. The file is
// opened afresh for every read, so a log renamed away and created again, or
// truncated, is read from its new beginning; a missing file has no lines yet.
class LogFollower {
 public:
  // From offset from of the file at path now.
  LogFollower(std::string path, std::uint64_t from);

  // Where path ends now, with the file's identity: the offset to follow from.
  static LogFollower FromEnd(std::string path);

  // The complete lines appended since the last read, without their line
  // breaks; at most kReadLimit bytes per call, the rest on the next. A line
  // longer than kLineLimit is cut there and ends with "…".
  util::Result<std::vector<std::string>> ReadLines();

  // What is left of a last line still being written, once the writer has
  // ended: it will not be completed.
  std::string TakePartial();

  const std::string& path() const { return path_; }
  std::uint64_t offset() const { return offset_; }

  static constexpr std::size_t kReadLimit = 256 * 1024;
  static constexpr std::size_t kLineLimit = 64 * 1024;

 private:
  std::string path_;
  std::uint64_t offset_ = 0;
  std::string partial_;
  bool skipping_ = false;  // the rest of a line cut at kLineLimit is being passed over
  bool known_ = false;  // dev_ and ino_ name the file offset_ belongs to
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace relaydeck::frpc
