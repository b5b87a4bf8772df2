/*
 * Gives tests real loopback endpoints: an frps process, a TCP echo server, reserved ports, frpc
 * configuration text and probes that send bytes through a tunnel. A typical path is to start an
 * EchoServer and an Frps, build a config with ClientConfig that joins them, then let WaitForTunnel
 * send a probe to a remote port until it comes back unchanged. Sockets are handled by the small
 * connect, send and receive helpers at the top, which report failure by value, while constructors
 * that cannot get a port throw. Frps does not throw when the server fails to come up, so its
 * readiness has to be checked before use.
 */
#include "support/frp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/sandbox.h"
#include "support/portable.h"
#include "support/ports.h"

namespace relaydeck::testing {

namespace {

using namespace std::chrono_literals;

#ifdef RELAYDECK_REAL_PROGRAM
// One macro selects all three paths, so a build that defines it has to define REAL_FRPC and
// REAL_FRPS as well.
constexpr const char* kRealProgram = RELAYDECK_REAL_PROGRAM;
constexpr const char* kRealFrpc = REAL_FRPC;
constexpr const char* kRealFrps = REAL_FRPS;
#else
constexpr const char* kRealProgram = "";
constexpr const char* kRealFrpc = "";
constexpr const char* kRealFrps = "";
#endif

// A connected socket to 127.0.0.1:port, or -1.
int connectTo(int port) {
  int fd = SocketCloexec(AF_INET, SOCK_STREAM);
  if (fd < 0) return -1;
  sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return; without it SIGPIPE would end the whole test process.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until want bytes came, the peer closed, or the deadline passed.
std::string receive(int fd, std::size_t want, std::chrono::steady_clock::time_point deadline) {
  std::string got;
  while (got.size() < want) {
    // Worked out again on each pass, so a peer that trickles bytes cannot stretch the total wait
    // beyond the deadline. The cast drops fractions, so less than a millisecond left counts as
    // none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    // The read is not limited to what is still missing, so the result can be longer than want. On
    // timeout or close it is shorter, and callers see the difference by comparing contents.
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Packs three bytes into 24 bits and emits four 6-bit digits, with '=' for missing bytes. For
// "te", v is 0x746500, the digits are 29, 6 and 20, and the result is "dGU=".
std::string base64(const std::string& text) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The cast to unsigned char matters where char is signed: a byte of 0x80 or more would
    // otherwise extend its sign over the higher bits.
    unsigned v = static_cast<unsigned char>(text[i]) << 16;
    if (i + 1 < text.size()) v |= static_cast<unsigned char>(text[i + 1]) << 8;
    if (i + 2 < text.size()) v |= static_cast<unsigned char>(text[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < text.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < text.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

}  // namespace

std::string RealProgramPath() { return kRealProgram; }
std::string RealFrpcPath() { return kRealFrpc; }
std::string RealFrpsPath() { return kRealFrps; }

int FreePort() {
  int fd = SocketCloexec(AF_INET, SOCK_STREAM);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  // Bound without SO_REUSEADDR, so no other socket holds the port; the option
  // set afterwards lets a server that sets it too listen there.
  const int on = 1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  // The descriptor stays open on purpose: it holds the port until the test's process ends.
  return ntohs(address.sin_port);
}

EchoServer::EchoServer() {
  listener_ = SocketCloexec(AF_INET, SOCK_STREAM);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      PipeCloexec(wake_) != 0) {
    throw std::runtime_error("echo server: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  // Started last, because serve uses the listener and the wake pipe at once. Clients can connect
  // as soon as the constructor returns, since the socket already listens.
  thread_ = std::thread([this] { serve(); });
}

// The byte written to the pipe ends a poll that has no timeout. The join comes before the closes
// so that serve never polls a descriptor that is already closed.
EchoServer::~EchoServer() {
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(listener_);
  close(wake_[0]);
  close(wake_[1]);
}

// One thread serves every connection with poll: the listener, the wake pipe
// and each accepted socket.
void EchoServer::serve() {
  std::vector<int> connections;
  for (;;) {
    // Rebuilt each round with the pipe at 0 and the listener at 1, which is why connections start
    // at index 2 below.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (int fd : connections) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      // A new socket joins connections but not this round's fds, so it is first polled on the next
      // pass.
      int fd = AcceptCloexec(listener_);
      if (fd >= 0) connections.push_back(fd);
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors also set revents; recv then returns 0 or -1 and the connection is
      // dropped below.
      if (fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
      // n is tested first, so a negative count is never converted to a string length.
      if (n <= 0 || !sendAll(fds[i].fd, std::string(buffer, static_cast<std::size_t>(n)))) {
        close(fds[i].fd);
        // Erasing here does not disturb the loop, which walks fds and not connections.
        std::erase(connections, fds[i].fd);
      }
    }
  }
  for (int fd : connections) close(fd);
}

// Without listening the port is taken but connections to it are refused. With listening the kernel
// completes handshakes, yet nothing here accepts them or answers.
HeldPort::HeldPort(bool listening) {
  fd_ = SocketCloexec(AF_INET, SOCK_STREAM);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (listening && listen(fd_, 1) != 0) || getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot hold a port on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

HeldPort::~HeldPort() { close(fd_); }

Frps::Frps(std::string token, std::string frps) : token_(std::move(token)) {
  dir_ = MakeTestDirectory("relaydeck-frps");
  // The ports are held for this process (FreePort); should anything else
  // still have taken one, frps says so and it is started again on new ones.
  for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
    // The log is truncated at each launch, so this reads only the previous attempt's output. A
    // failure for another reason would repeat on new ports, so it ends the retries.
    if (attempt > 0 && ReadFile(dir_ + "/frps.log").find("address already in use") == std::string::npos) break;
    start(frps);
  }
}

// Starts frps on two new ports and waits until it serves them, or until it ends.
void Frps::start(const std::string& frps) {
  port_ = FreePort();
  dashboardPort_ = FreePort();
  frps_ = frps;
  launch();
}

void Frps::Stop() {
  // Also keeps kill away from -1, which would signal every process the test is allowed to signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // The predicate collects the child itself, so the blocking waitpid is needed only after SIGKILL.
  if (!WaitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3s)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  ready_ = false;
}

bool Frps::Restart() {
  // The old process has to be gone first, because launch reuses the same two ports; clients
  // configured for them can therefore reconnect.
  Stop();
  launch();
  return ready_;
}

// frps on port_ and dashboardPort_, waited for as start says.
void Frps::launch() {
  const std::string& frps = frps_;
  // The token is placed between TOML quotes unescaped, so it must not contain a quote or
  // backslash. The web user and password have to match the credentials that clients() sends.
  WriteFile(dir_ + "/frps.toml", "bindAddr = \"127.0.0.1\"\n"
                                 "bindPort = " + std::to_string(port_) + "\n"
                                 "proxyBindAddr = \"127.0.0.1\"\n"
                                 "auth.method = \"token\"\n"
                                 "auth.token = \"" + token_ + "\"\n"
                                 "webServer.addr = \"127.0.0.1\"\n"
                                 "webServer.port = " + std::to_string(dashboardPort_) + "\n"
                                 "webServer.user = \"test\"\n"
                                 "webServer.password = \"test\"\n");
  // Built before the fork: the test may have other threads, and allocating in the child could
  // block on a lock one of them held.
  const std::string config = dir_ + "/frps.toml", output = dir_ + "/frps.log";
  pid_ = fork();
  if (pid_ == 0) {
    DieWithParent();  // never outlives a test that crashed
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    dup2(null, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    execl(frps.c_str(), "frps", "-c", config.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; the parent then sees the child end and stops waiting. _exit
    // skips the exit handlers and stdio buffers copied from the test.
    _exit(127);
  }
  bool ended = false;
  ready_ = WaitFor(
      [&] {
        // waitpid reports the child only once, so the result is kept in ended. Returning true then
        // merely cuts the wait short, and the test of ended after WaitFor makes ready_ false.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) ended = true;
        if (ended) return true;
        int fd = connectTo(port_);
        if (fd >= 0) close(fd);
        return fd >= 0 && clients().has_value();
      },
      10s) && !ended;
  // The child is already collected, so its id may be reused; clearing it keeps Stop from
  // signalling a stranger.
  if (ended) pid_ = -1;
}

Frps::~Frps() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string Frps::log() const { return ReadFile(dir_ + "/frps.log"); }

std::optional<int> Frps::clients() const {
  int fd = connectTo(dashboardPort_);
  if (fd < 0) return std::nullopt;
  // With HTTP/1.0 the server closes after its reply, which ends receive early instead of at the
  // two-second deadline.
  const std::string request = "GET /api/serverinfo HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                              base64("test:test") + "\r\n\r\n";
  std::string reply;
  if (sendAll(fd, request)) reply = receive(fd, 1 << 20, std::chrono::steady_clock::now() + 2s);
  close(fd);
  const std::string key = "\"clientCounts\":";
  const auto at = reply.find(key);
  if (!reply.starts_with("HTTP/1.0 200") && !reply.starts_with("HTTP/1.1 200")) return std::nullopt;
  if (at == std::string::npos) return std::nullopt;
  // atoi stops at the first non-digit, so a reply containing "clientCounts":3, gives 3. A missing
  // key has already returned nullopt, which keeps it distinct from zero clients.
  return std::atoi(reply.c_str() + at + key.size());
}

std::string ClientConfig(const Frps& server, int localPort, const std::vector<int>& remotePorts,
                         const std::string& extra) {
  return ClientConfig("127.0.0.1", server.port(), server.token(), localPort, remotePorts, extra);
}

std::string ClientConfig(const std::string& serverAddr, int serverPort, const std::string& token, int localPort,
                         const std::vector<int>& remotePorts, const std::string& extra) {
  // extra goes before the first [[proxies]] header, since TOML would assign top-level keys placed
  // after it to that proxy.
  std::string text = "serverAddr = \"" + serverAddr + "\"\n"
                     "serverPort = " + std::to_string(serverPort) + "\n"
                     "auth.method = \"token\"\n"
                     "auth.token = \"" + token + "\"\n" + extra;
  for (std::size_t i = 0; i < remotePorts.size(); ++i) {
    // Names are numbered from 1 to stay distinct within a config: two remote ports give echo-1 and
    // echo-2, both leading to the same localPort.
    text += "\n[[proxies]]\n"
            "name = \"echo-" + std::to_string(i + 1) + "\"\n"
            "type = \"tcp\"\n"
            "localIP = \"127.0.0.1\"\n"
            "localPort = " + std::to_string(localPort) + "\n"
            "remotePort = " + std::to_string(remotePorts[i]) + "\n";
  }
  return text;
}

OpenConnection::OpenConnection(int port) : fd_(connectTo(port)) {}

OpenConnection::~OpenConnection() {
  if (fd_ >= 0) close(fd_);
}

std::optional<std::string> OpenConnection::Exchange(const std::string& bytes, std::chrono::milliseconds timeout) {
  // nullopt means no connection or a failed send; a late or cut-off echo comes back as a shorter
  // string instead.
  if (fd_ < 0 || !sendAll(fd_, bytes)) return std::nullopt;
  return receive(fd_, bytes.size(), std::chrono::steady_clock::now() + timeout);
}

std::optional<std::string> Exchange(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  // Taken before connecting, so time spent on connecting and sending is deducted from the wait for
  // the reply.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = connectTo(port);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> got;
  if (sendAll(fd, bytes)) got = receive(fd, bytes.size(), deadline);
  close(fd);
  return got;
}

bool WaitForTunnel(int port, std::chrono::milliseconds timeout) {
  const std::string probe = "relaydeck tunnel probe\n";
  // A full round trip is required because an accepted connection alone does not show that bytes
  // reach the echo server. A nullopt never equals the probe, so refusals simply lead to another
  // try.
  return WaitFor([&] { return Exchange(port, probe, 500ms) == probe; }, timeout);
}

bool WaitForTunnelDown(int port, std::chrono::milliseconds timeout) {
  const std::string probe = "relaydeck tunnel probe\n";
  // Anything but a complete echo within 500 ms counts as down, including a refused connection and
  // a partial reply.
  return WaitFor([&] { return Exchange(port, probe, 500ms) != probe; }, timeout);
}

}  // namespace relaydeck::testing
