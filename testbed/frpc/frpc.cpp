// Stand-in for frpc used by tests and the demo: `-v` prints the version it was
// built with, `verify -c FILE` checks that FILE looks like TOML and names only what
// frpc's client configuration has at its top, and `-c FILE`
// prints a start line and runs until SIGTERM (a file that is not TOML ends it
// at once with an error, as the real one does). Knobs are environment
// variables, documented in testbed/README.md.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// CMake sets it; a build without CMake (the Mac cross-build's payload) answers
// as the frpc release relaydeck carries.
#ifndef FRPC_STANDIN_VERSION
#define FRPC_STANDIN_VERSION "0.65.0"
#endif

namespace {

void onTerminate(int) {
  static const char kLine[] = "frpc stand-in: received SIGTERM, exiting\n";
  (void)!write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  _exit(0);
}

long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

// A small TOML checker: enough of the grammar (tables, dotted and quoted keys,
// strings of all four kinds, arrays and inline tables, bare scalars) to accept
// every ordinary frpc configuration and refuse what is plainly not TOML.
class TomlCheck {
 public:
  explicit TomlCheck(std::string_view text) : s_(text) {}

  // The first fault as "toml: line N: reason", or nothing.
  std::optional<std::string> Fault() {
    while (error_.empty() && i_ < s_.size()) statement();
    if (error_.empty()) return std::nullopt;
    return "toml: line " + std::to_string(line_) + ": " + error_;
  }

  // The first name at the top of the document (a key before any table header,
  // or a header's first part) that frpc's client configuration does not have,
  // as frpc names it; only after Fault() found none. frpc matches the names
  // without regard to case.
  std::optional<std::string> UnknownKey() const {
    static constexpr std::string_view kKnown[] = {
        "serverAddr", "serverPort", "auth",       "user",        "natHoleStunServer", "dnsServer",
        "loginFailExit", "start",   "log",        "webServer",   "transport",         "virtualNet",
        "featureGates", "udpPacketSize", "metadatas", "includes", "proxies",          "visitors"};
    auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
             });
    };
    for (const std::string& name : topNames_) {
      if (std::none_of(std::begin(kKnown), std::end(kKnown), [&](std::string_view k) { return same(k, name); })) {
        return "json: unknown field \"" + name + "\"";
      }
    }
    return std::nullopt;
  }

 private:
  bool more() const { return error_.empty() && i_ < s_.size(); }
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }
  bool startsWith(std::string_view text) const { return s_.substr(i_).starts_with(text); }
  void fail(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
  }
  void advance() {
    if (s_[i_] == '\n') ++line_;
    ++i_;
  }
  void skipBlanks() {
    while (more() && (peek() == ' ' || peek() == '\t')) advance();
  }
  // Blanks, comments and line ends, inside arrays.
  void skipSpace() {
    for (;;) {
      skipBlanks();
      if (more() && peek() == '#') skipComment();
      if (!more() || (peek() != '\n' && peek() != '\r')) return;
      advance();
    }
  }
  void skipComment() {
    while (more() && peek() != '\n') advance();
  }
  // What follows a statement: blanks, a comment, then the end of the line.
  void lineEnd() {
    skipBlanks();
    if (more() && peek() == '#') skipComment();
    if (more() && peek() == '\r') advance();
    if (!more()) return;
    if (peek() != '\n') return fail("unexpected text after the value");
    advance();
  }

  void statement() {
    skipBlanks();
    if (!more()) return;
    const char c = peek();
    if (c == '\n' || c == '\r' || c == '#') return lineEnd();
    if (c == '[') return header();
    if (!inTable_) topNames_.push_back(firstName());
    key();
    skipBlanks();
    if (peek() != '=') return fail("expected '=' after a key");
    advance();
    skipBlanks();
    value();
    lineEnd();
  }

  void header() {
    const bool array = startsWith("[[");
    i_ += array ? 2 : 1;
    skipBlanks();
    topNames_.push_back(firstName());
    inTable_ = true;
    key();
    skipBlanks();
    if (!startsWith(array ? "]]" : "]")) return fail("unterminated table header");
    i_ += array ? 2 : 1;
    lineEnd();
  }

  void key() {
    for (;;) {
      simpleKey();
      skipBlanks();
      if (!more() || peek() != '.') return;
      advance();
      skipBlanks();
    }
  }

  // The first part of the key that starts here, unquoted.
  std::string firstName() const {
    const char quote = peek();
    if (quote == '"' || quote == '\'') {
      const std::size_t end = s_.find(quote, i_ + 1);
      return std::string(s_.substr(i_ + 1, end == std::string_view::npos ? 0 : end - i_ - 1));
    }
    std::size_t end = i_;
    while (end < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_' || s_[end] == '-')) ++end;
    return std::string(s_.substr(i_, end - i_));
  }

  void simpleKey() {
    if (peek() == '"' || peek() == '\'') return singleLineString(peek());
    const std::size_t start = i_;
    while (more() && (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_' || peek() == '-')) advance();
    if (i_ == start) fail("expected a key");
  }

  void value() {
    if (!more()) return fail("expected a value");
    const char c = peek();
    if (startsWith("\"\"\"") || startsWith("'''")) return multiLineString(s_.substr(i_, 3));
    if (c == '"' || c == '\'') return singleLineString(c);
    if (c == '[') return array();
    if (c == '{') return inlineTable();
    scalar();
  }

  void singleLineString(char quote) {
    advance();
    while (more() && peek() != quote) {
      if (peek() == '\n') return fail("unterminated string");
      if (quote == '"' && peek() == '\\') advance();
      if (more()) advance();
    }
    if (!more()) return fail("unterminated string");
    advance();
  }

  void multiLineString(std::string_view quotes) {
    i_ += 3;
    while (more() && !startsWith(quotes)) {
      if (quotes[0] == '"' && peek() == '\\') advance();
      if (more()) advance();
    }
    if (!more()) return fail("unterminated multi-line string");
    i_ += 3;
  }

  void array() {
    advance();
    for (;;) {
      skipSpace();
      if (!more()) return fail("unterminated array");
      if (peek() == ']') return advance();
      value();
      skipSpace();
      if (more() && peek() == ',') {
        advance();
      } else if (more() && peek() != ']') {
        return fail("expected ',' or ']' in an array");
      }
    }
  }

  void inlineTable() {
    advance();
    skipBlanks();
    if (more() && peek() == '}') return advance();
    for (;;) {
      key();
      skipBlanks();
      if (peek() != '=') return fail("expected '=' in an inline table");
      advance();
      skipBlanks();
      value();
      skipBlanks();
      if (!more()) return fail("unterminated inline table");
      if (peek() == '}') return advance();
      if (peek() != ',') return fail("expected ',' or '}' in an inline table");
      advance();
      skipBlanks();
    }
  }

  // Numbers, booleans, dates and times: one run of their characters.
  void scalar() {
    const std::size_t start = i_;
    while (more() && (std::isalnum(static_cast<unsigned char>(peek())) || std::strchr("+-_.:", peek()) != nullptr)) {
      advance();
    }
    const std::string_view token = s_.substr(start, i_ - start);
    if (token.empty()) return fail("expected a value");
    const char first = token.front();
    const bool number = std::isdigit(static_cast<unsigned char>(first)) || first == '+' || first == '-';
    if (!number && token != "true" && token != "false" && token != "inf" && token != "nan") {
      fail("invalid value '" + std::string(token) + "'");
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int line_ = 1;
  std::string error_;
  bool inTable_ = false;
  std::vector<std::string> topNames_;
};

// The file's fault as frpc words it: its syntax first, then its names.
std::optional<std::string> ConfigFault(std::string_view content) {
  TomlCheck check(content);
  if (auto fault = check.Fault()) return fault;
  return check.UnknownKey();
}

// strerror's text as Go words it: the first letter lower case.
std::string errnoText(int error) {
  std::string text = std::strerror(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The whole file, or an error text.
bool readConfig(const char* path, std::string& content, std::string& error) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = std::string("open ") + path + ": " + errnoText(errno);
    return false;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      error = std::string("read ") + path + ": " + errnoText(errno);
      close(fd);
      return false;
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

// The string value of a `key = "..."` line, either kind of quotes; nothing otherwise.
std::optional<std::string> quotedValue(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  line.remove_prefix(key.size());
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.starts_with('=')) return std::nullopt;
  line.remove_prefix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.empty() || (line.front() != '"' && line.front() != '\'')) return std::nullopt;
  const char quote = line.front();
  const auto end = line.find(quote, 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(line.substr(1, end - 1));
}

// Where frpc logs: `log.to` at the top level or `to` in [log]; "console" or
// nothing means standard output.
std::optional<std::string> logTo(std::string_view config) {
  std::string table;
  std::optional<std::string> found;
  while (!config.empty()) {
    const auto end = config.find('\n');
    std::string_view line = config.substr(0, end);
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with('[')) {
      table = std::string(line.substr(0, line.find(']') + 1));
      continue;
    }
    auto value = table.empty() ? quotedValue(line, "log.to") : table == "[log]" ? quotedValue(line, "to") : std::nullopt;
    if (value) found = value;
  }
  if (!found || found->empty() || *found == "console") return std::nullopt;
  return found;
}

// `frpc verify -c FILE`: the verdict on standard output, as the real one prints it.
int verify(const char* config) {
  if (*config == '\0') {
    std::puts("frpc: the configuration file is not specified");
    return 0;
  }
  std::string content, error;
  if (!readConfig(config, content, error)) {
    std::puts(error.c_str());
    return 1;
  }
  if (auto fault = ConfigFault(content)) {
    std::puts(fault->c_str());
    return 1;
  }
  std::printf("frpc: the configuration file %s syntax is ok\n", config);
  return 0;
}

int run(int argc, char** argv, const char* config) {
  std::string content, error;
  if (!readConfig(config, content, error)) {
    std::fprintf(stderr, "frpc stand-in: %s\n", error.c_str());
    return 1;
  }
  if (auto fault = ConfigFault(content)) {
    std::fprintf(stderr, "frpc stand-in: load config %s: %s\n", config, fault->c_str());
    return 1;
  }

  // As frpc does, a relative log.to is opened from the working directory.
  if (auto to = logTo(content)) {
    const int fd = open(to->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
      std::fprintf(stderr, "frpc stand-in: open log file %s: %s\n", to->c_str(), std::strerror(errno));
      return 1;
    }
    close(fd);
  }

  std::string line = "frpc stand-in started pid=" + std::to_string(getpid()) + " args=";
  for (int i = 0; i < argc; ++i) line += std::string(i ? " " : "") + argv[i];
  line += " config_bytes=" + std::to_string(content.size()) + "\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  if (long status = envNumber("FRPC_STANDIN_EXIT_STATUS", -1); status >= 0) return static_cast<int>(status);

  if (envNumber("FRPC_STANDIN_IGNORE_TERM", 0) != 0) {
    signal(SIGTERM, SIG_IGN);
  } else {
    signal(SIGTERM, onTerminate);
  }

  const long exitAfterMs = envNumber("FRPC_STANDIN_EXIT_AFTER_MS", -1);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (exitAfterMs >= 0 && std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(exitAfterMs)) {
      std::fputs("frpc stand-in: exiting after the requested time\n", stdout);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(exitAfterMs >= 0 ? 10 : 1000));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The real frpc reads ./frpc.ini when no -c is given.
  const char* config = "./frpc.ini";
  bool verifying = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-v" || arg == "--version") {
      std::puts(FRPC_STANDIN_VERSION);
      return 0;
    }
    if (arg == "verify" && i == 1) verifying = true;
    if (arg == "-c" && i + 1 < argc) config = argv[++i];
  }
  return verifying ? verify(config) : run(argc, argv, config);
}
