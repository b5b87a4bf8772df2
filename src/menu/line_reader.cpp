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
      start_ += taken;
      return {};
    }
    line.append(begin, end_ - start_);
    start_ = end_ = 0;
    if (auto filled = fill(); !filled) return filled;
  }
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
