#include "support/portable.h"
#include "net/reach.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace relaydeck::net {
namespace {

using namespace util;

using namespace std::chrono_literals;

// A listener on a free loopback port.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int backlog) {
    fd = testing::SocketCloexec(AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(fd); }
};

// A loopback listener that answers nothing: its queue (backlog 0) is kept
// full by one connection that is never accepted.
struct FullQueue {
  Listener listener{0};
  int filler = testing::SocketCloexec(AF_INET, SOCK_STREAM);
  FullQueue() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(listener.port));
    EXPECT_EQ(connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~FullQueue() { close(filler); }
  int port() const { return listener.port; }
};

TEST(Reach, NumericHostsNeedNoResolver) {
  for (const char* host : {"127.0.0.1", "::1", "192.0.2.7"}) EXPECT_TRUE(IsNumericHost(host)) << host;
  for (const char* host : {"localhost", "frps.example.com", "", "1.2.3.4.5"}) EXPECT_FALSE(IsNumericHost(host)) << host;
  EXPECT_EQ(ResolveHost("127.0.0.1").value(), std::vector<std::string>{"127.0.0.1"});
  EXPECT_FALSE(ResolveHost("bad..name"));  // refused by the resolver library itself: no query leaves this machine
}

TEST(Reach, LoopbackHostsAreThisMachinesOnly) {
  for (const char* host : {"127.0.0.1", "127.8.0.1", "::1", "[::1]", "localhost", "LocalHost"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "", "192.168.1.2", "128.0.0.1", "localhost.example.com", "::ffff:10.0.0.1"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

TEST(Reach, ConnectsRefusesAndTimesOut) {
  int closed = 0;
  {
    Listener open(8);
    EXPECT_TRUE(ConnectTCP({"127.0.0.1"}, open.port, 3s));
    closed = open.port;
  }
  // Nothing listens: refused at once, in the system's words.
  const auto refused = ConnectTCP({"127.0.0.1"}, closed, 3s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "connection refused");

  // A queue kept full answers nothing: the bound ends the wait.
  const FullQueue full;
  const auto began = std::chrono::steady_clock::now();
  const auto silent = ConnectTCP({"127.0.0.1"}, full.port(), 1s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "1 秒内没有应答");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the limit, not the kernel's minutes of retries, ended it";
}

// One connection to a tunnel's public port: what comes first on it says
// whether the tunnel carried it on.
TEST(Reach, ThroughATunnelWhatComesFirstTells) {
  using Outcome = Carried::Outcome;
  // A service that speaks first (an SSH server's banner), and one that closes at once.
  const auto serving = [](Listener& listener, std::string first) {
    return std::thread([&listener, first] {
      const int conn = accept(listener.fd, nullptr, nullptr);
      if (conn < 0) return;
      if (!first.empty()) (void)!write(conn, first.data(), first.size());
      // Held until the client has gone, then closed.
      char byte;
      if (!first.empty()) (void)!read(conn, &byte, 1);
      close(conn);
    });
  };
  Listener speaks(8), closes(8), waits(8);
  std::thread banner = serving(speaks, "SSH-2.0-OpenSSH_9.6\r\n"), closing = serving(closes, "");
  EXPECT_EQ(ProbeThrough({"127.0.0.1"}, speaks.port, 3s, 5s).outcome, Outcome::kAnswered);
  EXPECT_EQ(ProbeThrough({"127.0.0.1"}, closes.port, 3s, 5s).outcome, Outcome::kClosed);
  banner.join();
  closing.join();
  // Taken by the kernel and kept open, without a word: held for the whole wait.
  EXPECT_EQ(ProbeThrough({"127.0.0.1"}, waits.port, 3s, 200ms).outcome, Outcome::kHeld);

  int gone = 0;
  {
    Listener open(8);
    gone = open.port;
  }
  const Carried refused = ProbeThrough({"127.0.0.1"}, gone, 3s, 1s);
  EXPECT_EQ(refused.outcome, Outcome::kRefused);
  EXPECT_EQ(refused.error, "connection refused");

  const FullQueue full;
  EXPECT_EQ(ProbeThrough({"127.0.0.1"}, full.port(), 500ms, 1s).outcome, Outcome::kNoAnswer);
}

}  // namespace
}  // namespace relaydeck::net
