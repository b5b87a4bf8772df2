/*
 * Tells whether the file at a path is byte for byte the payload, without changing it. Cheap tests
 * on the open descriptor settle most cases before the chunked read.
 */
#include "install/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "install/payload.h"
#include "util/fd.h"

namespace relaydeck::install {

util::Result<Comparison> CompareWithPayload(const std::string& path, std::span<const unsigned char> payload) {
  // Non-blocking, so a FIFO put in its place cannot stall the open.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return Comparison::kMissing;
    return util::FailErrno(errno, "open", path);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return util::FailErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return Comparison::kNotAFile;
  // A size mismatch settles it without reading any contents.
  if (static_cast<std::size_t>(st.st_size) != payload.size()) return Comparison::kDifferent;

  char buffer[64 * 1024];
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::FailErrno(errno, "read", path);
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    // The file may have grown since fstat, so the length test must precede memcmp, which would
    // otherwise read past the payload.
    if (got > payload.size() - at || std::memcmp(buffer, payload.data() + at, got) != 0) return Comparison::kDifferent;
    at += got;
  }
  // A file cut short since fstat matches so far but ends early.
  return at == payload.size() ? Comparison::kSame : Comparison::kDifferent;
}

util::Result<Comparison> CompareWithPayload(const std::string& path) { return CompareWithPayload(path, FrpcPayload()); }

}  // namespace relaydeck::install
