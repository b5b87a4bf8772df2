#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

// Test support: a program on a real pseudo-terminal, driven by keystrokes and
// read back with time-outs, the way a person at a terminal would use it.
namespace relaydeck::testing {

struct PtyOptions {
  std::map<std::string, std::string> env;  // the whole environment
  std::string cwd;                         // empty: the test's own
  // The terminal's own echo of typed keys and its "\n" -> "\r\n" output
  // translation. Off by default, so the output is exactly the program's bytes.
  bool echo = false;
  bool translateNewlines = false;
  unsigned short rows = 40;
  unsigned short cols = 120;
};

class Pty {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // Starts program (args exclude argv[0]) as the session leader of a new
  // terminal in canonical line mode. Throws when the terminal cannot be made.
  Pty(const std::string& program, const std::vector<std::string>& args, const PtyOptions& options);
  ~Pty();  // kills and reaps the child if it still runs
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  pid_t pid() const { return pid_; }

  // Types keys at the terminal.
  void Send(std::string_view keys);
  // Types the end-of-file character (Ctrl-D): at the start of a line the
  // program's read returns 0 bytes.
  void SendEOF();

  // Waits until text appears in the output after the cursor, then moves the
  // cursor past it. On time-out the failure shows the output after the cursor.
  ::testing::AssertionResult Expect(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Waits for as many bytes after the cursor as text has and requires them to
  // be exactly text: nothing else may come first. Moves the cursor past them.
  ::testing::AssertionResult ExpectNext(std::string_view text, std::chrono::milliseconds timeout = kDefaultTimeout);

  // Everything the program wrote so far and that stays on the screen (a
  // start's wait line and its erasure left out, once complete), and the
  // part after the cursor; Raw() keeps every byte.
  const std::string& Output() const { return output_; }
  const std::string& Raw() const { return raw_; }
  std::string Pending() const { return output_.substr(cursor_); }
  std::size_t Cursor() const { return cursor_; }

  // Reads until the program closes the terminal and waits for it to end.
  // The exit status, or nothing when it ended by a signal or did not end in
  // time (then it is killed).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The child's resource use, filled in once it has been reaped.
  const rusage& Usage() const { return usage_; }

  // CPU time (user + system) the running child has used so far.
  std::chrono::microseconds CpuTime() const;

 private:
  // Reads what is available within timeout; false once the terminal closed.
  bool pump(std::chrono::milliseconds timeout);
  bool reap(int flags);
  // Drops the complete wait lines after the cursor ("\r\x1b[K等待 frpc 登录服务器 …")
  // and the erasure that ends them; whether the output after the cursor may
  // still be one in flight.
  bool dropWaitLines();

  pid_t pid_ = -1;
  int master_ = -1;
  bool closed_ = false;
  bool reaped_ = false;
  int status_ = 0;
  rusage usage_{};
  std::string output_;
  std::string raw_;
  std::size_t cursor_ = 0;
};

// The built relaydeck on a terminal, in sandbox's environment and working
// directory; extraEnv is added to (or replaces) that environment.
std::unique_ptr<Pty> SpawnRelaydeck(const Sandbox& sandbox, const std::vector<std::string>& args = {},
                                    const std::map<std::string, std::string>& extraEnv = {},
                                    PtyOptions options = {});

// Bytes made visible: ESC as "\e", control characters as \xNN.
std::string Printable(std::string_view bytes);

}  // namespace relaydeck::testing
