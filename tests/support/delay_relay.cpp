/*
 * Accepts TCP connections on a loopback port, opens one to the target port for each, and copies
 * bytes both ways with a delay. One acceptor thread hands each connected pair to two forwarding
 * threads, one per direction. The descriptors stay in a shared list until the destructor, which
 * closes them after the threads have ended.
 */
#include "support/delay_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "support/portable.h"
#include "support/ports.h"

namespace relaydeck::testing {

namespace {

constexpr int kPollMs = 20;  // how soon a stop is noticed

}  // namespace

DelayRelay::DelayRelay(int target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
  listener_ = SocketCloexec(AF_INET, SOCK_STREAM);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  // Binding to port 0 lets the kernel pick a free port; getsockname then reads back which one it
  // was.
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("relay: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept(); });
}

DelayRelay::~DelayRelay() {
  stopping_ = true;
  // Joined first, so no socket or thread is added while the lists are walked below.
  acceptor_.join();
  std::lock_guard lock(mutex_);
  // Wakes forwarders blocked in send; closing waits until they are joined, so none can touch a
  // reused descriptor number.
  for (int fd : sockets_) shutdown(fd, SHUT_RDWR);
  for (std::thread& thread : threads_) thread.join();
  for (int fd : sockets_) close(fd);
  close(listener_);
}

void DelayRelay::accept() {
  while (!stopping_) {
    pollfd ready{listener_, POLLIN, 0};
    if (poll(&ready, 1, kPollMs) <= 0) continue;
    const int client = AcceptCloexec(listener_);
    if (client < 0) continue;
    const int server = SocketCloexec(AF_INET, SOCK_STREAM);
    const sockaddr_in address = Loopback(target_);
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    if (server < 0 || connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      // The client sees its connection end at once, though the descriptor stays open until
      // destruction.
      shutdown(client, SHUT_RDWR);
      continue;
    }
    threads_.emplace_back([this, client, server] { forward(client, server); });
    threads_.emplace_back([this, client, server] { forward(server, client); });
  }
}

// Each piece goes on delay after it was read; the end of one side ends the other's writing.
void DelayRelay::forward(int from, int to) {
  char buffer[16384];
  while (!stopping_) {
    pollfd ready{from, POLLIN, 0};
    if (poll(&ready, 1, kPollMs) <= 0) continue;
    const ssize_t n = recv(from, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    std::this_thread::sleep_for(delay_);
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t m = send(to, buffer + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
      if (m <= 0) return;
      sent += m;
    }
  }
  shutdown(to, SHUT_WR);
}

}  // namespace relaydeck::testing
