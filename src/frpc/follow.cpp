/*
 * Follows a growing log by polling. Each read opens the path, compares the file's device, inode
 * and size with those remembered, and splits at most one chunk of new bytes into lines. The
 * offset, the unfinished line and the skipping flag carry over between reads, so a line split
 * across two reads comes out whole. Nothing locks this state, so calls on one follower must not
 * overlap.
 */
#include "frpc/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/fd.h"

namespace relaydeck::frpc {

// Taking the identity now lets the first read notice a file replaced since; if the file is
// missing, known_ stays false and only its size can reset the offset.
LogFollower::LogFollower(std::string path, std::uint64_t from) : path_(std::move(path)), offset_(from) {
  struct stat st{};
  if (::stat(path_.c_str(), &st) == 0) {
    known_ = true;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

LogFollower LogFollower::FromEnd(std::string path) {
  struct stat st{};
  // A missing file gives 0, so one created later is read from its start.
  const std::uint64_t end = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return LogFollower(std::move(path), end);
}

util::Result<std::vector<std::string>> LogFollower::ReadLines() {
  std::vector<std::string> lines;
  // Non-blocking, so a FIFO put in its place cannot stall the open.
  util::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return lines;  // not written yet, or renamed away and not yet made again
    return util::FailErrno(errno, "open", path_);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return util::FailErrno(errno, "stat", path_);
  if (!S_ISREG(st.st_mode)) return util::Fail(path_ + ": 不是普通文件");

  const bool replaced = known_ && (st.st_dev != dev_ || st.st_ino != ino_);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A new file in its place (rotated), or this one truncated: its lines start at its beginning.
  if (replaced || size < offset_) {
    offset_ = 0;
    partial_.clear();
    skipping_ = false;
  }
  known_ = true;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (size == offset_) return lines;

  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(size - offset_, kReadLimit)), '\0');
  std::size_t got = 0;
  while (got < chunk.size()) {
    const ssize_t r = ::pread(fd.get(), chunk.data() + got, chunk.size() - got, static_cast<off_t>(offset_ + got));
    if (r < 0 && errno == EINTR) continue;
    // offset_ has not moved yet, so bytes already read in this call are read again by the next.
    if (r < 0) return util::FailErrno(errno, "read", path_);
    if (r == 0) break;  // truncated meanwhile: the next read starts over
    got += static_cast<std::size_t>(r);
  }
  chunk.resize(got);
  offset_ += got;

  std::string_view rest = chunk;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = rest.substr(0, end);
    if (!skipping_) {
      // partial_ never exceeds the limit, so this cannot wrap. With 65530 bytes held, room is 6: a
      // 10-byte piece adds 6, gets "…", and the rest is skipped up to the line break.
      const std::size_t room = kLineLimit - partial_.size();
      if (piece.size() > room) {
        lines.push_back(std::move(partial_.append(piece.substr(0, room))) + "…");
        partial_.clear();
        skipping_ = true;
      } else {
        partial_.append(piece);
      }
    }
    if (end == std::string_view::npos) break;
    if (!skipping_) {
      // Done only once the line is complete, so a "\r\n" split between two reads still loses its
      // "\r".
      if (partial_.ends_with('\r')) partial_.pop_back();
      lines.push_back(std::move(partial_));
      partial_.clear();
    }
    skipping_ = false;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

std::string LogFollower::TakePartial() {
  // offset_ stays past these bytes, so a later read does not return them again.
  std::string rest = std::move(partial_);
  partial_.clear();
  skipping_ = false;
  if (rest.ends_with('\r')) rest.pop_back();
  return rest;
}

}  // namespace relaydeck::frpc
