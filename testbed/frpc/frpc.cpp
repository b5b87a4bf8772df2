// Stand-in for frpc used by tests and the demo: `-v` prints the version it was
// built with, `verify -c FILE` checks that FILE looks like TOML and names only what
// frpc's client configuration has at its top, and `-c FILE`
// prints a start line and runs until SIGTERM (a file that is not TOML ends it
// at once with an error, as the real one does). Knobs are environment
// variables, documented in testbed/README.md.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Where the SIGTERM line goes: frpc's log, as one of its logger's lines (a
// bare line would read as frpc's last words). Formatted at the start, since a
// signal handler cannot format the time.
int gLogFd = STDOUT_FILENO;
char gTermLine[512];
std::size_t gTermLineSize = 0;

void onTerminate(int) {
  (void)!write(gLogFd, gTermLine, gTermLineSize);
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

// The value of `log.KEY` at the top level or `KEY` in [log].
std::optional<std::string> logSetting(std::string_view config, std::string_view key) {
  std::string table;
  std::optional<std::string> found;
  const std::string dotted = "log." + std::string(key);
  while (!config.empty()) {
    const auto end = config.find('\n');
    std::string_view line = config.substr(0, end);
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with('[')) {
      table = std::string(line.substr(0, line.find(']') + 1));
      continue;
    }
    auto value = table.empty() ? quotedValue(line, dotted) : table == "[log]" ? quotedValue(line, key) : std::nullopt;
    if (value) found = value;
  }
  return found;
}

// Where frpc logs: `log.to` at the top level or `to` in [log]; "console" or
// nothing means standard output.
std::optional<std::string> logTo(std::string_view config) {
  auto found = logSetting(config, "to");
  if (!found || found->empty() || *found == "console") return std::nullopt;
  return found;
}

// What the stand-in's login reads of a configuration: the server, whether a
// failed first login ends it, and the proxies' names. Top-level keys and
// [[proxies]] tables only; the stand-in's TOML is small.
struct RunSettings {
  std::string serverAddr = "0.0.0.0";
  std::string serverPort = "7000";
  bool loginFailExit = true;
  std::vector<std::string> proxies;
  std::string webServerAddr = "127.0.0.1";
  std::string webServerPort;  // empty: no admin API
  bool tcpMux = true;         // transport.tcpMux
  bool tls = true;            // transport.tls.enable
};

RunSettings runSettings(std::string_view config) {
  RunSettings settings;
  std::string table;
  while (!config.empty()) {
    const auto end = config.find('\n');
    std::string_view line = config.substr(0, end);
    config.remove_prefix(end == std::string_view::npos ? config.size() : end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("[[")) {
      table = std::string(line.substr(0, line.find("]]") + 2));
      continue;
    }
    if (line.starts_with('[')) {
      table = std::string(line.substr(0, line.find(']') + 1));
      continue;
    }
    auto bare = [&](std::string_view key) -> std::optional<std::string> {
      if (!line.starts_with(key)) return std::nullopt;
      std::string_view rest = line.substr(key.size());
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      if (!rest.starts_with('=')) return std::nullopt;
      rest.remove_prefix(1);
      while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
      return std::string(rest.substr(0, rest.find_first_of(" \t#\r")));
    };
    if (table.empty()) {
      if (auto addr = quotedValue(line, "serverAddr")) settings.serverAddr = *addr;
      if (auto port = bare("serverPort")) settings.serverPort = *port;
      if (auto exit = bare("loginFailExit")) settings.loginFailExit = *exit != "false";
      if (auto addr = quotedValue(line, "webServer.addr")) settings.webServerAddr = *addr;
      if (auto port = bare("webServer.port")) settings.webServerPort = *port;
      if (auto mux = bare("transport.tcpMux")) settings.tcpMux = *mux != "false";
      if (auto tls = bare("transport.tls.enable")) settings.tls = *tls != "false";
    } else if (table == "[transport]") {
      if (auto mux = bare("tcpMux")) settings.tcpMux = *mux != "false";
      if (auto tls = bare("tls.enable")) settings.tls = *tls != "false";
    } else if (table == "[transport.tls]") {
      if (auto tls = bare("enable")) settings.tls = *tls != "false";
    } else if (table == "[webServer]") {
      if (auto addr = quotedValue(line, "addr")) settings.webServerAddr = *addr;
      if (auto port = bare("port")) settings.webServerPort = *port;
    } else if (table == "[[proxies]]") {
      if (auto name = quotedValue(line, "name")) settings.proxies.push_back(*name);
    }
  }
  return settings;
}

// frpc's TCP connection to frps while it is logged in, as the kernel shows it.
// The stand-in plays frps itself, where nobody else can meet it: in a network
// namespace of its own (Linux), on its own loopback, at the configured
// address and port when that is a loopback address, and at 127.0.0.1 and the
// configured port for a name. A server beyond loopback gets no connection, as
// the real frpc would have none here; so does a stand-in that cannot have a
// namespace of its own.
class FrpsLink {
 public:
  FrpsLink(std::string addr, std::string port) : addr_(std::move(addr)), port_(std::atoi(port.c_str())) {}
  ~FrpsLink() { Drop(); }

  void Open() {
    Drop();
    if (!isolated()) return;
    sockaddr_storage at{};
    socklen_t size = sizeof(sockaddr_in);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&at);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&at);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port_));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in_addr a4{};
    in6_addr a6{};
    if (inet_pton(AF_INET, addr_.c_str(), &a4) == 1) {
      if ((ntohl(a4.s_addr) >> 24) != 127) return;
      v4->sin_addr = a4;
    } else if (inet_pton(AF_INET6, addr_.c_str(), &a6) == 1) {
      if (!IN6_IS_ADDR_LOOPBACK(&a6)) return;
      at = {};
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = a6;
      v6->sin6_port = htons(static_cast<uint16_t>(port_));
      size = sizeof *v6;
    }
    listener_ = tcpSocket(at.ss_family);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    conn_ = tcpSocket(at.ss_family);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&at), size) != 0 || listen(listener_, 16) != 0 ||
        connect(conn_, reinterpret_cast<sockaddr*>(&at), size) != 0) {
      return Drop();
    }
    accepted_ = accept(listener_, nullptr, nullptr);
  }

  void Drop() {
    for (int* fd : {&conn_, &accepted_, &listener_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

 private:
  // macOS has no SOCK_CLOEXEC.
  static int tcpSocket(int family) {
    const int fd = socket(family, SOCK_STREAM, 0);
    if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
  }

  // A network namespace of the stand-in's own, its loopback up: made once.
  bool isolated() {
#ifdef __linux__
    if (namespaced_ == 0) {
      namespaced_ = -1;
      if (unshare(CLONE_NEWNET) == 0 || unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq lo{};
        std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
        if (fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0) {
          lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
          if (ioctl(fd, SIOCSIFFLAGS, &lo) == 0) namespaced_ = 1;
        }
        if (fd >= 0) close(fd);
      }
    }
    return namespaced_ == 1;
#else
    return false;  // the Mac's payload build runs no tests
#endif
  }

  std::string addr_;
  int port_;
  int conn_ = -1, accepted_ = -1, listener_ = -1;
#ifdef __linux__
  int namespaced_ = 0;  // 0: not tried yet, 1: made, -1: refused
#endif
};

// frpc's logger: "2006-01-02 15:04:05.000 [I] [file.go:N] message", below
// the configured level left out, coloured on a console as frpc colours it.
class Logger {
 public:
  Logger(int fd, bool console, std::string_view level) : fd_(fd), console_(console) {
    static constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warn", "error"};
    for (int i = 0; i < 5; ++i) {
      if (level == kLevels[i]) threshold_ = i;
    }
  }

  void Log(char level, const char* caller, const std::string& message) const {
    const std::string line = Format(level, caller, message);
    (void)!write(fd_, line.data(), line.size());
  }

  // The line Log writes, or nothing below the configured level.
  std::string Format(char level, const char* caller, const std::string& message) const {
    static constexpr std::string_view kLetters = "TDIWE";
    if (static_cast<int>(kLetters.find(level)) < threshold_) return {};
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03d",
                  static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000));
    std::string line = std::string(stamp) + millis + " [" + level + "] [" + caller + "] " + message + "\n";
    if (console_) {
      const char* colour = level == 'E' ? "\x1b[1;31m" : level == 'W' ? "\x1b[1;33m" : "\x1b[1;34m";
      line = colour + line + "\x1b[0m";
    }
    return line;
  }

 private:
  int fd_;
  bool console_;
  int threshold_ = 2;
};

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

  // As frpc does, a relative log.to is opened from the working directory;
  // what frpc prints rather than logs stays on its standard output.
  int logFd = STDOUT_FILENO;
  const auto to = logTo(content);
  if (to) {
    logFd = open(to->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (logFd < 0) {
      std::fprintf(stderr, "frpc stand-in: open log file %s: %s\n", to->c_str(), std::strerror(errno));
      return 1;
    }
  }
  gLogFd = logFd;
  const Logger log(logFd, !to, logSetting(content, "level").value_or("info"));
  const std::string termLine = log.Format('I', "testbed/frpc.cpp:1", "frpc stand-in: received SIGTERM, exiting");
  gTermLineSize = std::min(termLine.size(), sizeof gTermLine);
  std::memcpy(gTermLine, termLine.data(), gTermLineSize);
  const RunSettings settings = runSettings(content);

  log.Log('I', "sub/root.go:149", std::string("start frpc service for config file [") + config + "]");
  std::string line = "frpc stand-in started pid=" + std::to_string(getpid()) + " args=";
  for (int i = 0; i < argc; ++i) line += std::string(i ? " " : "") + argv[i];
  line += " config_bytes=" + std::to_string(content.size());
  log.Log('I', "testbed/frpc.cpp:1", line);

  if (long status = envNumber("FRPC_STANDIN_EXIT_STATUS", -1); status >= 0) return static_cast<int>(status);

  if (envNumber("FRPC_STANDIN_IGNORE_TERM", 0) != 0) {
    signal(SIGTERM, SIG_IGN);
  } else {
    signal(SIGTERM, onTerminate);
  }

  // The login, as frpc logs it: its outcome after the chosen delay, then
  // every configured proxy's start; a failed first login ends frpc with
  // loginFailExit, otherwise it tries again every second.
  using Clock = std::chrono::steady_clock;
  const char* chosen = std::getenv("FRPC_STANDIN_LOGIN");
  const std::string outcome = chosen != nullptr && *chosen != '\0' ? chosen : "ok";
  const std::string refusedProxies = std::getenv("FRPC_STANDIN_PROXY_FAIL") ? std::getenv("FRPC_STANDIN_PROXY_FAIL") : "";
  const auto loginDelay = std::chrono::milliseconds(envNumber("FRPC_STANDIN_LOGIN_DELAY_MS", 0));
  const std::string server = settings.serverAddr + ":" + settings.serverPort;
  const long exitAfterMs = envNumber("FRPC_STANDIN_EXIT_AFTER_MS", -1);
  const long exitAfterLoginMs = envNumber("FRPC_STANDIN_EXIT_AFTER_LOGIN_MS", -1);
  std::optional<Clock::time_point> loggedInAt;
  const auto start = Clock::now();
  auto nextLogin = start + loginDelay;
  // Without tcpMux frpc's TLS handshake waits on a silent server without end.
  bool loggedIn = outcome == "silent" || (outcome == "noanswer" && !settings.tcpMux);
  bool retrying = false;
  char id[24];
  std::snprintf(id, sizeof id, "[%016lx]", static_cast<unsigned long>(getpid()));
  const std::string runId = id;
  FrpsLink link(settings.serverAddr, settings.serverPort);
  // frpc 0.65.0 with over 100 proxies after it lost its connection: logged in by its log, connected to nothing.
  const bool stuck = envNumber("FRPC_STANDIN_STUCK", 0) != 0;
  // A login, as frpc logs it: the run id, then every configured proxy's start.
  const auto logIn = [&] {
    if (!stuck) link.Open();
    log.Log('I', "client/service.go:317", runId + " login to server success, get run id " + runId);
    std::string names;
    for (const std::string& name : settings.proxies) names += (names.empty() ? "" : " ") + name;
    if (!settings.proxies.empty()) log.Log('I', "proxy/proxy_manager.go:177", runId + " proxy added: [" + names + "]");
    for (const std::string& name : settings.proxies) {
      if (("," + refusedProxies + ",").find("," + name + ",") != std::string::npos) {
        log.Log('W', "client/control.go:170", runId + " [" + name + "] start error: port unavailable");
      } else {
        log.Log('I', "client/control.go:172", runId + " [" + name + "] start proxy success");
      }
    }
  };
  // While this file exists frps is gone: frpc, logged in, loses its
  // connection and tries again every second until the file is removed.
  const char* downFile = std::getenv("FRPC_STANDIN_FRPS_DOWN_FILE");
  const bool downKnob = downFile != nullptr && *downFile != '\0';
  bool lost = false;
  log.Log('I', "client/service.go:325", "try to connect to server...");
  for (;;) {
    const auto now = Clock::now();
    if (exitAfterMs >= 0 && now - start >= std::chrono::milliseconds(exitAfterMs)) {
      static const char kLine[] = "frpc stand-in: exiting after the requested time\n";
      (void)!write(logFd, kLine, sizeof kLine - 1);
      return 0;
    }
    if (loggedInAt && exitAfterLoginMs >= 0 && now - *loggedInAt >= std::chrono::milliseconds(exitAfterLoginMs)) {
      log.Log('E', "client/service.go:230", "frpc stand-in: exiting after the login as asked");
      return 1;
    }
    if (loggedIn && downKnob && outcome == "ok") {
      const bool down = access(downFile, F_OK) == 0;
      if (down && (!lost || now >= nextLogin)) {
        link.Drop();
        log.Log('I', "client/service.go:325", runId + " try to connect to server...");
        log.Log('W', "client/service.go:328", runId + " connect to server error: dial tcp " + server + ": connect: connection refused");
        lost = true;
        nextLogin = now + std::chrono::seconds(1);
      } else if (!down && lost && now >= nextLogin) {
        log.Log('I', "client/service.go:325", runId + " try to connect to server...");
        logIn();
        lost = false;
      }
    }
    if (!loggedIn && now >= nextLogin) {
      if (retrying) log.Log('I', "client/service.go:325", "try to connect to server...");
      if (outcome == "ok") {
        logIn();
        loggedIn = true;
        loggedInAt = Clock::now();
      } else {
        std::string error = "dial tcp " + server + ": connect: " + (outcome == "noroute" ? "no route to host" : "connection refused");
        // yamux's words when the login is not written, or not answered, within 10 s.
        if (outcome == "noanswer") error = settings.tls ? "connection write timeout" : "i/o deadline reached";
        if (outcome == "refused") {
          error = "token in login doesn't match token from configuration";
          log.Log('E', "client/service.go:310", error);
        }
        log.Log('W', "client/service.go:328", "connect to server error: " + error);
        if (settings.loginFailExit) {
          log.Log('I', "sub/root.go:167", std::string("frpc service for config file [") + config + "] stopped");
          std::printf("login to the server failed: %s. With loginFailExit enabled, no additional retries will be attempted\n",
                      error.c_str());
          return 1;
        }
        nextLogin = now + std::chrono::seconds(1);
        retrying = true;
      }
    }
    const bool watching = !loggedIn || exitAfterMs >= 0 || exitAfterLoginMs >= 0 || downKnob;
    std::this_thread::sleep_for(std::chrono::milliseconds(watching ? (downKnob ? 10 : 1) : 1000));
  }
}

// `frpc status|reload|stop -c FILE`: the stand-in serves no admin API, so
// it answers as the real frpc does when nothing listens at FILE's webServer.
int admin(std::string_view command, const char* config) {
  std::string content, error;
  if (!readConfig(config, content, error)) {
    std::puts(error.c_str());
    return 1;
  }
  const RunSettings settings = runSettings(content);
  if (settings.webServerPort.empty() || settings.webServerPort == "0") {
    std::puts("web server port should be set if you want to use this feature");
    return 1;
  }
  const std::string address = settings.webServerAddr + ":" + settings.webServerPort;
  std::printf("%s \"http://%s/api/%s\": dial tcp %s: connect: connection refused\n", command == "stop" ? "Post" : "Get",
              address.c_str(), command.data(), address.c_str());
  return 1;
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
  if (argc > 1) {
    const std::string_view command = argv[1];
    if (command == "status" || command == "reload" || command == "stop") return admin(command, config);
  }
  return verifying ? verify(config) : run(argc, argv, config);
}
