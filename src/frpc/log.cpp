#include "frpc/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>

#include "frpc/events.h"
#include "frpc/settings.h"
#include "net/redact.h"
#include "util/fd.h"
#include "util/path.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

// 50 ordinary lines are a few kilobytes; a log of one endless line must not
// be read whole to show its end.
constexpr std::size_t kTailReadLimit = 1 << 20;
constexpr std::size_t kTailChunk = 64 * 1024;

}  // namespace

LogLocation FindLog(const util::Environment& env) {
  auto settings = ReadDeployedSettings(env);
  if (!settings || !settings->logTo) return {env.LogFilePath, false};
  // frpc runs in BaseDir and opens log.to as the system resolves it: a ".."
  // after a symbolic link is the parent of where the link leads, so the path
  // is not cleaned as text.
  const std::string& to = *settings->logTo;
  // frpc's own standard output or error is its console, captured where relaydeck or launchd put it.
  if (to == "/dev/stdout" || to == "/dev/stderr") return {env.LogFilePath, false};
  return {to.starts_with('/') || env.BaseDir.empty() ? to : env.BaseDir + "/" + to, true};
}

std::vector<LogLocation> FrpcLogs(const util::Environment& env) {
  std::vector<LogLocation> logs{{env.LogFilePath, false}};
  if (LogLocation configured = FindLog(env); configured.configured) logs.push_back(std::move(configured));
  return logs;
}

std::vector<LogFollower> FollowFrpcLogs(const util::Environment& env) {
  std::vector<LogFollower> logs;
  for (LogLocation& log : FrpcLogs(env)) logs.push_back(LogFollower::FromEnd(std::move(log.path)));
  return logs;
}

namespace {

// The end of the regular file at path read backwards in chunks, never before
// offset from nor past kTailReadLimit, until enough(text read so far) holds;
// readFrom learns where the text begins.
util::Result<std::string> readTail(const std::string& path, std::uint64_t from, std::uint64_t& readFrom,
                                   const std::function<bool(std::string_view)>& enough) {
  // Non-blocking, so a FIFO put in its place cannot stall the open.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return util::FailErrno(errno, "open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return util::FailErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return util::Fail(path + ": 不是普通文件");

  std::string tail;
  auto pos = static_cast<std::uint64_t>(st.st_size);
  while (pos > from && tail.size() < kTailReadLimit && !enough(tail)) {
    const std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>({kTailChunk, pos - from, kTailReadLimit - tail.size()}));
    std::string chunk(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      const ssize_t r = ::pread(fd.get(), chunk.data() + got, size - got, static_cast<off_t>(pos - size + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return util::FailErrno(errno, "read", path);
      if (r == 0) break;  // the file shrank meanwhile: what was read still counts
      got += static_cast<std::size_t>(r);
    }
    chunk.resize(got);
    pos -= size;
    tail.insert(0, chunk);
  }
  readFrom = pos;
  return tail;
}

// text's lines without their breaks.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

util::Result<std::vector<std::string>> TailLines(const std::string& path, std::size_t n, std::uint64_t from) {
  // Backwards until n line breaks before the last line are in hand.
  std::uint64_t pos = 0;
  auto tail = readTail(path, from, pos, [n](std::string_view text) {
    const std::size_t breaks =
        static_cast<std::size_t>(std::count(text.begin(), text.end() - (text.ends_with('\n') ? 1 : 0), '\n'));
    return breaks > n;
  });
  if (!tail) return util::Fail(tail.error());
  std::vector<std::string> lines = splitLines(*tail);
  if (lines.empty()) return lines;
  // Read from the middle of the file, the first piece starts mid-line.
  if (pos > from) {
    if (lines.size() > n) {
      lines.erase(lines.begin());
    } else {
      lines.front().insert(0, "…");
    }
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  return lines;
}

util::Result<SinceStart> LinesSinceStart(const std::string& path) {
  std::uint64_t pos = 0;
  // A start line cut by a chunk's edge is found once the next chunk is in.
  auto tail = readTail(path, 0, pos, [](std::string_view text) {
    const std::size_t at = text.find(kStartWords);
    return at != std::string_view::npos && text.find('\n') < at;
  });
  if (!tail) return util::Fail(tail.error());
  std::vector<std::string> lines = splitLines(*tail);
  // Read from the middle of the file, the first piece starts mid-line.
  if (pos > 0 && !lines.empty()) lines.erase(lines.begin());
  SinceStart since;
  std::size_t from = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!IsStartLine(lines[i])) continue;
    since.started = true;
    from = i;
  }
  since.lines.assign(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(from)),
                     std::make_move_iterator(lines.end()));
  return since;
}

util::Status EachLineFrom(const std::string& path, std::uint64_t from, std::uint64_t& size,
                          const std::function<void(std::string_view)>& each) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return util::FailErrno(errno, "open", path);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return util::FailErrno(errno, "stat", path);
  if (!S_ISREG(st.st_mode)) return util::Fail(path + ": 不是普通文件");
  size = static_cast<std::uint64_t>(st.st_size);
  std::string pending;
  std::string chunk(kTailChunk, '\0');
  // What frpc appends while this reads is left for the next look.
  for (std::uint64_t pos = from; pos < size;) {
    const ssize_t r = ::pread(fd.get(), chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(kTailChunk, size - pos)),
                              static_cast<off_t>(pos));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return util::FailErrno(errno, "read", path);
    if (r == 0) break;  // the file shrank meanwhile
    pos += static_cast<std::uint64_t>(r);
    pending.append(chunk.data(), static_cast<std::size_t>(r));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      each(line);
    }
    pending.erase(0, start);
    // One endless line is not held whole.
    if (pending.size() > kTailReadLimit) pending.resize(kTailReadLimit);
  }
  if (!pending.empty()) each(pending);
  return {};
}

util::Result<bool> RotateLog(const std::string& path, std::uint64_t limit) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return util::FailErrno(errno, "stat", path);
  }
  if (static_cast<std::uint64_t>(st.st_size) <= limit) return false;
  const std::string old = path + ".1";
  if (::rename(path.c_str(), old.c_str()) != 0) return util::FailErrno(errno, "rename", path + " " + old);
  return true;
}

std::string PrintableLine(std::string_view line) {
  return util::unicode::Escape(net::RedactUserinfo(DropColours(line)));
}

}  // namespace relaydeck::frpc
