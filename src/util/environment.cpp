/*
 * Fixes the target's names at compile time and derives the managed paths from one base directory.
 * DetectEnvironment finds that directory and hands it to EnvironmentFor, which only joins strings
 * and touches no file. A working directory that cannot be determined becomes an empty base rather
 * than an error.
 */
#include "util/environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/path.h"

namespace relaydeck::util {

namespace {

// The override names of a testbed build win over the compiler's own target.
#if defined(RELAYDECK_TARGET_OS)
constexpr std::string_view kOS = RELAYDECK_TARGET_OS;
#elif defined(__APPLE__)
constexpr std::string_view kOS = "darwin";
#elif defined(__linux__)
constexpr std::string_view kOS = "linux";
#elif defined(__FreeBSD__)
constexpr std::string_view kOS = "freebsd";
#else
constexpr std::string_view kOS = "unknown";
#endif

#if defined(RELAYDECK_TARGET_ARCH)
constexpr std::string_view kArch = RELAYDECK_TARGET_ARCH;
#elif defined(__aarch64__) || defined(__arm64__)
constexpr std::string_view kArch = "arm64";
#elif defined(__x86_64__)
constexpr std::string_view kArch = "amd64";
#elif defined(__i386__)
constexpr std::string_view kArch = "386";
#elif defined(__arm__)
constexpr std::string_view kArch = "arm";
#elif defined(__riscv)
constexpr std::string_view kArch = "riscv64";
#else
constexpr std::string_view kArch = "unknown";
#endif

// An inode number is unique only within its device, so both must match.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string workingDirectory() {
  struct stat dot{};
  if (stat(".", &dot) != 0) return {};
  // A directory reached through a symbolic link keeps the form the shell shows.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat named{};
    // PWD is inherited text and may be stale, so it counts only when it leads to the same
    // directory as ".".
    if (stat(pwd, &named) == 0 && sameFile(named, dot)) return pwd;
  }
  std::vector<char> buffer(4096);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the path did not fit: the buffer doubles, 4096 to 8192 bytes and so on. Other
    // failures give up with an empty path.
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

}  // namespace

Environment EnvironmentFor(std::string baseDir) {
  Environment env;
  env.OS = std::string(kOS);
  env.Arch = std::string(kArch);
  // Must come before baseDir is moved from on the next line.
  env.FrpcDir = JoinPath({baseDir, "frpc"});
  env.BaseDir = std::move(baseDir);
  env.BinaryPath = JoinPath({env.FrpcDir, "frpc"});
  env.ConfigPath = JoinPath({env.FrpcDir, "frpc.toml"});
  env.PIDFilePath = JoinPath({env.FrpcDir, "frpc.pid"});
  env.LogFilePath = JoinPath({env.FrpcDir, "frpc.log"});
  env.AutostartKind = std::string(AutostartKindLaunchd);
  return env;
}

Environment DetectEnvironment() { return EnvironmentFor(workingDirectory()); }

}  // namespace relaydeck::util
