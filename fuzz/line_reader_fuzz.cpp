// Arbitrary input through the menu's line reader over a packet-mode pipe that
// hands it out in chunks of a chosen size: the lines and the text left at end
// of input put together are the input, and every line ends at its first line
// feed.
//
// Input: one byte choosing the chunk size (1 to 128, or 3969 to 4096 bytes,
// around the reader's 4096-byte buffer), then the text. Chunks grow when the
// pipe could not hold that many.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "menu/line_reader.h"
#include "util/fd.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using relaydeck::fuzz::Require;
  namespace menu = relaydeck::menu;
  constexpr std::size_t kPacketLimit = 4096;  // PIPE_BUF: larger writes split
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // O_DIRECT: every write is one packet and every read returns at most one,
  // so the reader sees the same chunks on every run, without a writer thread.
  int ends[2];
  Require(::pipe2(ends, O_CLOEXEC | O_DIRECT) == 0, "pipe2");
  relaydeck::util::UniqueFd readEnd(ends[0]);
  relaydeck::util::UniqueFd writeEnd(ends[1]);
  Require(::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK");  // a full pipe fails, not hangs

  std::size_t chunk = data[0] < 0x80 ? data[0] + 1u : kPacketLimit - (data[0] & 0x7Fu);
  const std::size_t packets = (input.size() + chunk - 1) / chunk;
  if (packets > 16) {
    // One page a packet; 1 MiB is the unprivileged limit, and 64 KiB stays if refused.
    (void)::fcntl(writeEnd.get(), F_SETPIPE_SZ, static_cast<int>(std::min<std::size_t>(packets, 256) * 4096));
  }
  const int capacity = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
  Require(capacity > 0, "F_GETPIPE_SZ");
  const std::size_t slots = static_cast<std::size_t>(capacity) / 4096;
  chunk = std::max(chunk, (input.size() + slots - 1) / slots);
  if (chunk > kPacketLimit) return 0;  // more than the pipe holds; nothing new to learn there
  for (std::size_t at = 0; at < input.size(); at += chunk) {
    const std::string_view piece = input.substr(at, chunk);
    Require(::write(writeEnd.get(), piece.data(), piece.size()) == static_cast<ssize_t>(piece.size()),
            "the pipe holds the whole input");
  }
  writeEnd.Reset();

  menu::LineReader reader(readEnd.get(), "fuzz");
  std::string joined;
  std::string line;
  relaydeck::util::Status status;
  while ((status = reader.ReadLine(line))) {
    Require(!line.empty() && line.find('\n') == line.size() - 1, "a line ends at its first line feed");
    joined += line;
  }
  Require(status.error().Is(menu::ErrEOF()), "the input ends with EOF");
  Require(line.find('\n') == std::string::npos, "the text at end of input has no line feed");
  joined += line;
  Require(joined == input, "the lines and the rest are the input");
  return 0;
}
