#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace relaydeck::testing {

// Forwards every connection to 127.0.0.1:target, holding each piece of bytes
// back for delay in either direction: a server that far away, on loopback.
// Listens on 127.0.0.1 at a port it holds from the start; everything stops
// with it.
class DelayRelay {
 public:
  DelayRelay(int target, std::chrono::milliseconds delay);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }

 private:
  void accept();
  void forward(int from, int to);

  int target_;
  std::chrono::milliseconds delay_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;  // guards sockets_ and threads_
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace relaydeck::testing
