#pragma once

// Test support for downloads: the loopback HTTP(S) server of http_server.py,
// throw-away certificates, and tinyproxy as a real forward proxy. Every
// process started here is stopped when its owner goes away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"
#include "support/portable.h"
#include "support/sandbox.h"

namespace relaydeck::testing {

// A process started for a test: SIGTERM, then SIGKILL, and reaped when this goes away.
class BackgroundProcess {
 public:
  explicit BackgroundProcess(const std::vector<std::string>& argv) {
    int out[2];
    if (PipeCloexec(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<char*> cArgv;
    std::vector<std::string> copy = argv;
    for (auto& arg : copy) cArgv.push_back(arg.data());
    cArgv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      DieWithParent();  // never outlives a test that crashed
      dup2(out[1], 1);
      int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      execvp(cArgv[0], cArgv.data());
      _exit(127);
    }
    close(out[1]);
    out_ = out[0];
  }
  ~BackgroundProcess() {
    if (out_ >= 0) close(out_);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The next line of the process's standard output, without its line feed;
  // "" at end of output or after timeout.
  std::string ReadLine(std::chrono::milliseconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      char c;
      if (read(out_, &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

inline std::string PythonPath() { return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

struct TestHttpServerOptions {
  std::string host = "127.0.0.1";
  std::string certFile, keyFile;  // both set: HTTPS
};

// The loopback test server; see http_server.py for its pages.
class TestHttpServer {
 public:
  using Options = TestHttpServerOptions;
  explicit TestHttpServer(const Options& options = {}) : options_(options), process_(argv(options)) {
    const std::string line = process_.ReadLine(std::chrono::seconds(10));
    if (!line.starts_with("PORT ")) throw std::runtime_error("test server did not start");
    port_ = std::stoi(line.substr(5));
  }

  int port() const { return port_; }

  // Waits for the next line the server prints after its port (a page may
  // announce a request); "" after timeout.
  std::string ReadLine(std::chrono::milliseconds timeout) { return process_.ReadLine(timeout); }

  // scheme://[userinfo@]host:port + path; host defaults to the address served.
  std::string URL(const std::string& path, const std::string& userinfo = "", const std::string& host = "") const {
    std::string url = options_.certFile.empty() ? "http://" : "https://";
    if (!userinfo.empty()) url += userinfo + "@";
    return url + (host.empty() ? options_.host : host) + ":" + std::to_string(port_) + path;
  }

 private:
  static std::vector<std::string> argv(const Options& options) {
    std::vector<std::string> args = {PythonPath(), TestSourceDir() + "/support/http_server.py", "--host", options.host};
    if (!options.certFile.empty()) {
      args.insert(args.end(), {"--cert", options.certFile, "--key", options.keyFile});
    }
    return args;
  }

  Options options_;
  BackgroundProcess process_;
  int port_ = 0;
};

inline bool AcceptsConnections(int port) {
  int fd = SocketCloexec(AF_INET, SOCK_STREAM);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// This machine's own name when it resolves to a loopback address (it does on
// Debian through /etc/hosts): a host that is neither "localhost" nor an IP
// literal, so proxy rules apply to it, yet it stays on this machine.
struct LoopbackName {
  std::string name;
  std::string address;
};
inline std::optional<LoopbackName> LoopbackHostName() {
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) != 0 || std::string(name) == "localhost") return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
  const bool loopback = (ntohl(address->sin_addr.s_addr) >> 24) == 127;
  freeaddrinfo(found);
  if (!loopback) return std::nullopt;
  return LoopbackName{name, text};
}

// Writes ca.pem (a throw-away CA), server.pem and server.key (for 127.0.0.1
// and hostName, signed by that CA) into dir.
inline void MakeTestCertificates(const Sandbox& sandbox, const std::string& dir, const std::string& hostName = "") {
  RunResult r = sandbox.Run("/bin/sh", {TestSourceDir() + "/support/make_certs.sh", dir, hostName});
  if (r.exitCode != 0) throw std::runtime_error("make_certs.sh failed: " + r.err);
}

// A directory holding a libcurl.so.4 that behaves like macOS 11's libcurl
// 7.64.1 (see libcurl_7_64.cpp), for LD_LIBRARY_PATH.
inline std::string OldLibcurlDir() { return OLD_LIBCURL_DIR; }

// tinyproxy in the foreground on a free loopback port; its log in dir.
class TestProxy {
 public:
  explicit TestProxy(const std::string& dir) : port_(FreePort()), process_(argv(dir, port_)) {
    if (!WaitFor([this] { return AcceptsConnections(port_); }, std::chrono::seconds(10))) {
      throw std::runtime_error("tinyproxy did not start");
    }
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::vector<std::string> argv(const std::string& dir, int port) {
    const std::string config = dir + "/tinyproxy.conf";
    WriteFile(config, "Port " + std::to_string(port) +
                          "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\nLogFile \"" + dir +
                          "/tinyproxy.log\"\n");
    return {"tinyproxy", "-d", "-c", config};
  }

  int port_;
  BackgroundProcess process_;
};

// A plain static file server on loopback, serving dir as it is at each request.
class StaticFileServer {
 public:
  explicit StaticFileServer(const std::string& dir)
      : process_({"/bin/sh", "-c", "exec \"$0\" -u -m http.server 0 --bind 127.0.0.1 --directory \"$1\" 2>/dev/null",
                  PythonPath(), dir}) {
    // "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..."
    const std::string line = process_.ReadLine(std::chrono::seconds(10));
    const auto at = line.find(" port ");
    if (at == std::string::npos) throw std::runtime_error("static file server did not start: " + line);
    port_ = std::stoi(line.substr(at + 6));
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  BackgroundProcess process_;
  int port_ = 0;
};

}  // namespace relaydeck::testing
