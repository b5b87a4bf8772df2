// A process's TCP sockets as the kernel has them: this test process's own
// loopback connection, both ends, and a process that is gone.
#include "net/sockets.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/portable.h"
#include "support/ports.h"

namespace relaydeck::net {
namespace {

TEST(SameAddress, SpellingsOfOneHost) {
  EXPECT_TRUE(SameAddress("127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(SameAddress("::ffff:127.0.0.1", "127.0.0.1"));
  EXPECT_TRUE(SameAddress("::1", "0:0:0:0:0:0:0:1"));
  EXPECT_FALSE(SameAddress("127.0.0.1", "127.0.0.2"));
  EXPECT_FALSE(SameAddress("::1", "127.0.0.1"));
}

TEST(TcpSocketsOf, AnEstablishedLoopbackConnectionBothWays) {
  const int listener = testing::SocketCloexec(AF_INET, SOCK_STREAM);
  sockaddr_in address = testing::Loopback(0);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int port = ntohs(address.sin_port);
  const int client = testing::SocketCloexec(AF_INET, SOCK_STREAM);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  auto sockets = TcpSocketsOf(getpid());
  ASSERT_TRUE(sockets) << sockets.error().message();
  const auto outgoing = std::find_if(sockets->begin(), sockets->end(), [&](const TcpSocket& s) {
    return s.established && s.remotePort == port && SameAddress(s.remoteAddress, "127.0.0.1");
  });
  ASSERT_NE(outgoing, sockets->end());
  EXPECT_TRUE(SameAddress(outgoing->localAddress, "127.0.0.1"));
  const auto listening = std::find_if(sockets->begin(), sockets->end(),
                                      [&](const TcpSocket& s) { return s.localPort == port && !s.established; });
  EXPECT_NE(listening, sockets->end());

  // Closed, the connection is no longer one of ours.
  close(client);
  sockets = TcpSocketsOf(getpid());
  ASSERT_TRUE(sockets);
  EXPECT_TRUE(std::none_of(sockets->begin(), sockets->end(),
                           [&](const TcpSocket& s) { return s.established && s.remotePort == port; }));
  close(listener);
}

TEST(TcpSocketsOf, AProcessThatIsGone) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  auto sockets = TcpSocketsOf(child);
  ASSERT_FALSE(sockets);
  EXPECT_EQ(sockets.error().errnum(), ESRCH);
}

}  // namespace
}  // namespace relaydeck::net
