#pragma once

// Test support: loopback TCP servers that misbehave on purpose (reset a body
// half-way, never answer, never finish, refuse to complete the handshake), for
// the download fault tests. Each serves from a thread of the test and stops
// when it goes away.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace relaydeck::testing {

// A connection as a scripted behaviour sees it.
class FaultConnection {
 public:
  FaultConnection(int fd, std::stop_token stop) : fd_(fd), stop_(std::move(stop)) {}

  // The next request's head (through the blank line); "" when the peer is gone.
  std::string ReadRequest() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!readable()) return "";
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      head.append(buffer, static_cast<std::size_t>(n));
    }
    return head;
  }

  // The request path of a request head.
  static std::string Path(const std::string& head) {
    const auto start = head.find(' ');
    const auto end = head.find(' ', start + 1);
    return start == std::string::npos || end == std::string::npos ? "" : head.substr(start + 1, end - start - 1);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      pollfd p{fd_, POLLOUT, 0};
      if (stop_.stop_requested()) return false;
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Ends the connection with a TCP reset instead of an orderly close.
  void Reset() {
    linger hard{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }

  // Holds the connection open, sending nothing, until the peer closes it or
  // the server stops.
  void Hold() {
    while (readable()) {
      char buffer[4096];
      if (recv(fd_, buffer, sizeof buffer, 0) <= 0) return;
    }
  }

  bool stopping() const { return stop_.stop_requested(); }

 private:
  // Waits for input, giving up when the server stops.
  bool readable() {
    for (;;) {
      if (stop_.stop_requested()) return false;
      pollfd p{fd_, POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  int fd_;
  std::stop_token stop_;
};

// Serves each connection with behaviour, one thread per connection.
class FaultServer {
 public:
  using Behaviour = std::function<void(FaultConnection& connection)>;

  explicit FaultServer(Behaviour behaviour) : behaviour_(std::move(behaviour)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("fault server: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~FaultServer() {
    acceptor_.request_stop();
    acceptor_.join();
    for (auto& connection : connections_) connection.request_stop();
    connections_.clear();
    close(listener_);
  }
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      connections_.emplace_back([this, fd](std::stop_token connectionStop) {
        FaultConnection connection(fd, connectionStop);
        behaviour_(connection);
        close(fd);
      });
    }
  }

  Behaviour behaviour_;
  int listener_ = -1;
  int port_ = 0;
  std::vector<std::jthread> connections_;  // touched by the acceptor only, until it has been joined
  std::jthread acceptor_;
};

// A loopback port whose listen queue is full: a new connection attempt is
// never completed, as with a host that silently drops packets.
class UnansweredPort {
 public:
  UnansweredPort() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 0) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("unanswered port: cannot listen");
    }
    port_ = ntohs(address.sin_port);
    // Never accepted: these fill the queue, after which the kernel drops new handshakes.
    for (int i = 0; i < 3; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~UnansweredPort() {
    for (int fd : fillers_) close(fd);
    close(listener_);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace relaydeck::testing
