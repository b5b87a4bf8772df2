#pragma once

// Test support for real tunnels: a real frps on loopback, a small echo service
// behind it, a client configuration joining the two, and a way to send bytes
// through frps's remote ports. Everything started here stops with its owner.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.h"

namespace relaydeck::testing {

// Set when the build has real frp programs (RELAYDECK_REAL_FRP_DIR); "" otherwise.
std::string RealProgramPath();  // the testbed program carrying the real frpc
std::string RealFrpcPath();
std::string RealFrpsPath();


// A port on 127.0.0.1 held for as long as this lives, with no race: bound, and
// listening (never accepting) or not (a connection to it is refused).
class HeldPort {
 public:
  explicit HeldPort(bool listening);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Echoes every byte it reads back on the same connection, on 127.0.0.1.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  int port() const { return port_; }

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written to end the serving thread
  int port_ = 0;
  std::thread thread_;
};

// A real frps on 127.0.0.1 with token authentication and its dashboard API
// (for the count of logged-in clients), its output in a file of its own.
class Frps {
 public:
  explicit Frps(std::string token = "relaydeck-test-token", std::string frps = RealFrpsPath());
  ~Frps();  // SIGTERM, then SIGKILL, and reaped; its directory removed
  Frps(const Frps&) = delete;
  Frps& operator=(const Frps&) = delete;

  bool ready() const { return ready_; }  // accepted connections on its port in time
  // Ends frps (SIGTERM, then SIGKILL) and reaps it; its ports stay this test's.
  void Stop();
  // Stops it and starts it again on the same ports: whether it serves them in time.
  bool Restart();
  int port() const { return port_; }
  pid_t pid() const { return pid_; }  // -1 while it does not run
  const std::string& token() const { return token_; }
  // The token its next Restart asks of frpc.
  void SetToken(std::string token) { token_ = std::move(token); }
  std::string log() const;  // everything frps printed
  // Clients logged in now, from the dashboard API; nullopt when it does not answer.
  std::optional<int> clients() const;

 private:
  void start(const std::string& frps);
  void launch();

  std::string token_, dir_, frps_;
  int port_ = 0, dashboardPort_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// A client configuration for server with one TCP proxy per remote port, each in
// front of 127.0.0.1:localPort; extra is appended as is (more keys, or a
// mistake on purpose).
std::string ClientConfig(const Frps& server, int localPort, const std::vector<int>& remotePorts,
                         const std::string& extra = "");
// The same against any server address and token.
std::string ClientConfig(const std::string& serverAddr, int serverPort, const std::string& token, int localPort,
                         const std::vector<int>& remotePorts, const std::string& extra = "");

// Connects to 127.0.0.1:port, sends bytes and returns what comes back once as
// many bytes have come (or the peer closed, or timeout passed); nullopt when
// the connection is refused or fails.
std::optional<std::string> Exchange(int port, const std::string& bytes,
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
// One connection through a tunnel kept open, as an SSH session through it is.
class OpenConnection {
 public:
  explicit OpenConnection(int port);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

  // Sends bytes and returns what comes back once as many bytes have come, the
  // peer closed or timeout passed; nothing when the connection is gone.
  std::optional<std::string> Exchange(const std::string& bytes,
                                      std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

 private:
  int fd_ = -1;
};

// True once bytes sent to the remote port come back unchanged within timeout.
bool WaitForTunnel(int port, std::chrono::milliseconds timeout);
// True once the port no longer carries bytes to the echo service within timeout.
bool WaitForTunnelDown(int port, std::chrono::milliseconds timeout);

}  // namespace relaydeck::testing
