/*
 * Runs a program on a pseudo-terminal so that a test can type at it and check what it prints. No
 * thread reads in the background: output arrives only through pump, which Send, the Expect calls
 * and WaitExit drive. pump keeps every byte in raw_, while output_ loses the wait lines and
 * cursor_ marks how much of it expectations have consumed. The child is reaped once, and the
 * status and usage kept then serve WaitExit and CpuTime.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace relaydeck::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever".
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

// Child side, before exec: only async-signal-safe calls.
[[noreturn]] void execChild(const PtyOptions& options, char* const* argv, char* const* envp) {
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) == 0) {
    // Line mode makes the 0x04 of SendEOF mean end of file; ISIG turns control keys such as 0x03
    // into signals.
    mode.c_lflag |= ICANON | ISIG;
    if (!options.echo) mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ECHOCTL);
    // Without OPOST a "\n" arrives as written, not as "\r\n".
    if (!options.translateNewlines) mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
  }
  if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
  execve(argv[0], argv, envp);
  _exit(127);
}

}  // namespace

Pty::Pty(const std::string& program, const std::vector<std::string>& args, const PtyOptions& options) {
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings;
  for (const auto& [key, value] : options.env) envStrings.push_back(key + "=" + value);
  std::vector<char*> argv, envp;
  // The pointers lead into the strings, so both string vectors must be complete by now. All this
  // is built before the fork because the child may not allocate.
  for (auto& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  winsize size{};
  size.ws_row = options.rows;
  size.ws_col = options.cols;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) execChild(options, argv.data(), envp.data());
  // A later child that inherited the master would hold this terminal open.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  // pump reads until EAGAIN, so a blocking master would hang it once the output is drained.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
}

Pty::~Pty() {
  // After reaping, the pid may belong to another process and must not be signalled.
  if (!reaped_) {
    kill(pid_, SIGKILL);
    reap(0);
  }
  if (master_ >= 0) close(master_);
}

void Pty::Send(std::string_view keys) {
  const auto deadline = Clock::now() + kDefaultTimeout;
  while (!keys.empty()) {
    ssize_t n = write(master_, keys.data(), keys.size());
    if (n > 0) {
      keys.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) throw std::runtime_error("write to terminal failed");
    if (Clock::now() > deadline) throw std::runtime_error("terminal input stays full");
    // The terminal's input queue is full: keep its output drained meanwhile.
    pollfd fd{master_, POLLOUT, 0};
    // A child blocked on writing its output reads no input, so waiting for POLLOUT alone could
    // deadlock.
    poll(&fd, 1, 50);
    pump(std::chrono::milliseconds(0));
  }
}

void Pty::SendEOF() { Send("\x04"); }

// False only once the terminal is closed; a timeout also gives true, so callers keep their own
// deadline. The timeout covers the wait for the first bytes, after which everything available is
// read.
bool Pty::pump(std::chrono::milliseconds timeout) {
  if (closed_) return false;
  pollfd fd{master_, POLLIN, 0};
  int ready = poll(&fd, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return true;
  for (;;) {
    char buffer[65536];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      raw_.append(buffer, static_cast<std::size_t>(n));
      dropWaitLines();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // EIO (or 0): every holder of the terminal's other side has closed it.
    closed_ = true;
    return false;
  }
}

::testing::AssertionResult Pty::Expect(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searching before pumping lets output already buffered match even with a zero timeout, and
    // the last output count after the terminal closes. Text skipped before the match is consumed
    // with it.
    auto found = output_.find(text, cursor_);
    if (found != std::string::npos) {
      cursor_ = found + text.size();
      return ::testing::AssertionSuccess();
    }
    if (closed_ || Clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "waited for \"" << Printable(text) << "\"\n"
                                           << (closed_ ? "terminal closed; " : "timed out; ")
                                           << "output after the cursor:\n\"" << Printable(Pending()) << "\"";
    }
    pump(remaining(deadline));
  }
}

::testing::AssertionResult Pty::ExpectNext(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // Enough bytes are not sufficient: while the tail may still turn out to be a wait line,
  // comparing would be premature.
  while ((output_.size() - cursor_ < text.size() || dropWaitLines()) && !closed_ && Clock::now() < deadline) {
    pump(remaining(deadline));
  }
  const std::string next = output_.substr(cursor_, text.size());
  if (next != text) {
    return ::testing::AssertionFailure() << "expected next:\n\"" << Printable(text) << "\"\ngot:\n\""
                                         << Printable(Pending()) << "\"";
  }
  cursor_ += text.size();
  return ::testing::AssertionSuccess();
}

// Removes wait lines after cursor_ and returns true while the tail is undecided. "\r\x1b[K" +
// kWait + "\r\x1b[Kok" first loses everything up to the second "\r", then the four-byte erase
// before "ok", leaving "ok". A wait line with no "\r" after it yet stays, so Expect can still
// match it.
bool Pty::dropWaitLines() {
  static constexpr std::string_view kErase = "\r\x1b[K", kWait = "等待 frpc 登录服务器";
  for (std::size_t at = output_.find(kErase, cursor_); at != std::string::npos; at = output_.find(kErase, at)) {
    const std::size_t after = at + kErase.size();
    const std::string_view rest = std::string_view(output_).substr(after);
    if (rest.empty() || (rest.size() < kWait.size() && kWait.starts_with(rest))) return true;
    if (!rest.starts_with(kWait)) {
      output_.erase(at, kErase.size());
      continue;
    }
    const std::size_t next = output_.find('\r', after);
    if (next == std::string::npos) return true;
    output_.erase(at, next - at);
  }
  // The output may end inside an erase sequence, cut by a read.
  return std::string_view(output_).substr(cursor_).ends_with('\r') ||
         std::string_view(output_).substr(cursor_).ends_with("\r\x1b") ||
         std::string_view(output_).substr(cursor_).ends_with("\r\x1b[");
}

// With flags 0 this blocks; with WNOHANG it only checks. status_ and usage_ hold the child's
// result only once it returns true.
bool Pty::reap(int flags) {
  if (reaped_) return true;
  pid_t done = wait4(pid_, &status_, flags, &usage_);
  if (done == pid_) reaped_ = true;
  return reaped_;
}

std::optional<int> Pty::WaitExit(std::chrono::milliseconds timeout) {
  // Pumping comes first because a child stuck on a full terminal could never exit.
  const auto deadline = Clock::now() + timeout;
  while (!closed_ && Clock::now() < deadline) pump(remaining(deadline));
  // The terminal may close before the process is gone; a short wait for it.
  while (!reap(WNOHANG) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!reaped_) {
    kill(pid_, SIGKILL);
    reap(0);
    return std::nullopt;
  }
  // Death by a signal gives nullopt, just as a timeout does.
  if (!WIFEXITED(status_)) return std::nullopt;
  return WEXITSTATUS(status_);
}

std::chrono::microseconds Pty::CpuTime() const {
  if (reaped_) {
    auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return micros(usage_.ru_utime) + micros(usage_.ru_stime);
  }
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The last ")" is sought because the command name may itself contain spaces and parentheses.
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  // Fields after the command name; utime and stime are the 14th and 15th of the line.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  long long ticks = 0;
  // Counting starts at 3 since the text after ") " begins with the state, the third field.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stoll(field);
  }
  // With 100 ticks a second, 25 ticks give 250000 microseconds.
  return std::chrono::microseconds(ticks * 1000000 / sysconf(_SC_CLK_TCK));
}

std::unique_ptr<Pty> SpawnRelaydeck(const Sandbox& sandbox, const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& extraEnv, PtyOptions options) {
  // Replaces any env the caller put in options; additions belong in extraEnv, which wins over the
  // sandbox's values.
  options.env = sandbox.Environment();
  for (const auto& [key, value] : extraEnv) options.env[key] = value;
  if (options.cwd.empty()) options.cwd = sandbox.work();
  return std::make_unique<Pty>(ProgramPath(), args, options);
}

std::string Printable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c == '\n') {
      out += "\\n\n";
    } else if (c == '\\') {
      // Doubled so that a printed backslash can't be mistaken for an escape made here.
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable in failure messages.
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace relaydeck::testing
