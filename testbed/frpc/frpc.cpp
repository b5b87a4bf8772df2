// Stand-in for frpc used by tests and the demo: reads the file given with -c,
// prints a start line, then runs until SIGTERM. Knobs are environment
// variables, documented in testbed/README.md.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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

}  // namespace

int main(int argc, char** argv) {
  const char* config = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc) config = argv[++i];
  }
  if (config == nullptr) {
    std::fprintf(stderr, "frpc stand-in: usage: frpc -c FILE\n");
    return 1;
  }
  int fd = open(config, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "frpc stand-in: open %s: %s\n", config, std::strerror(errno));
    return 1;
  }
  long bytes = 0;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      std::fprintf(stderr, "frpc stand-in: read %s: %s\n", config, std::strerror(errno));
      return 1;
    }
    bytes += n;
  }
  close(fd);

  std::string line = "frpc stand-in started pid=" + std::to_string(getpid()) + " args=";
  for (int i = 0; i < argc; ++i) line += std::string(i ? " " : "") + argv[i];
  line += " config_bytes=" + std::to_string(bytes) + "\n";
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
