/*
 * Feeds hand-written frpc output to the doctor's three readers and compares what they return, with
 * no process, file or network involved. ParseProxyStatus turns the printed status tables into one
 * record per proxy, EventsSinceStart narrows log lines to the events after the last start, and
 * StillTrue folds a sequence of events into what still holds at its end. The tests share no state,
 * and order within each input decides the result.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doctor/doctor.h"

namespace relaydeck::doctor {
namespace {

// Being in the unnamed namespace, it is found by the direct == in the test's loop, but not by
// argument-dependent lookup from within std::vector's own ==, so the lists are compared element by
// element.
bool operator==(const ProxyState& a, const ProxyState& b) {
  return a.name == b.name && a.type == b.type && a.status == b.status && a.localAddr == b.localAddr &&
         a.remoteAddr == b.remoteAddr && a.error == b.error;
}

TEST(ParseProxyStatus, ReadsFrpcsTables) {
  // As frpc 0.65.0 prints it, with a second type and a name wider than its header.
  const std::string text =
      "Proxy Status...\n"
      "\n"
      "TCP\n"
      "Name   Status       LocalAddr     Plugin  RemoteAddr       Error             \n"
      "ok     running      127.0.0.1:22          127.0.0.1:17100                    \n"
      "taken  start error  127.0.0.1:22                           port unavailable  \n"
      "\n"
      "UDP\n"
      "Name    Status   LocalAddr     Plugin  RemoteAddr  Error  \n"
      "dns-名字  running  127.0.0.1:53          :6053              \n"
      "\n";
  // The type is the table's heading in lower case. "start error" holds a space and blank cells
  // stay "", so splitting on whitespace would misplace values. Columns count characters, not
  // bytes: under the UDP header Status begins at 8, where the dns-名字 row has it too, though that
  // is byte 12.
  const std::vector<ProxyState> expected = {
      {"ok", "tcp", "running", "127.0.0.1:22", "127.0.0.1:17100", ""},
      {"taken", "tcp", "start error", "127.0.0.1:22", "", "port unavailable"},
      {"dns-名字", "udp", "running", "127.0.0.1:53", ":6053", ""},
  };
  const std::vector<ProxyState> got = ParseProxyStatus(text);
  // Fatal, because the loop indexes expected by got's size.
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << i << ": " << got[i].name;
  EXPECT_TRUE(ParseProxyStatus("Proxy Status...\n").empty());
}

// frpc's own lines, as 0.65.0 writes them.
TEST(EventsSinceStart, OnlyTheLastStartCounts) {
  const std::string start = "\x1b[1;34m2026-12-16 12:28:46.131 [I] [sub/root.go:149] start frpc service for config file [frpc.toml]";
  const std::string login = "\x1b[1;34m2026-12-16 12:25:41.115 [I] [client/service.go:317] [64dc] login to server success, get run id [64dc]";
  const std::string taken = "\x1b[1;33m2026-12-16 12:25:41.117 [W] [client/control.go:170] [64dc] [taken] start error: port unavailable";
  // Position decides, not the timestamp: login is stamped earlier than start yet counts, as it
  // stands after the last one. The start line itself yields no event.
  EXPECT_EQ(EventsSinceStart({start, taken, start, login}).size(), 1u);
  EXPECT_EQ(EventsSinceStart({start, taken, start, login})[0].kind, frpc::Event::Kind::kLoginSuccess);
  // With no start line in the list, every event in it counts.
  EXPECT_EQ(EventsSinceStart({taken, login}).size(), 2u);
  EXPECT_TRUE(EventsSinceStart({login, start}).empty());
}

TEST(StillTrue, AnErrorFollowedByItsSuccessIsHistory) {
  using Kind = frpc::Event::Kind;
  const frpc::Event login{Kind::kLoginSuccess, "", {}, "", ""};
  const frpc::Event refused{Kind::kConnectFailed, "", {}, "dial tcp 127.0.0.1:7000: connect: connection refused", ""};
  const frpc::Event taken{Kind::kProxyFailed, "web", {}, "port unavailable", ""};
  const frpc::Event webUp{Kind::kProxyStarted, "web", {}, "", ""};
  const frpc::Event sshUp{Kind::kProxyStarted, "ssh", {}, "", ""};
  const frpc::Event local{Kind::kLocalServiceFailed, "ssh", {}, "dial tcp 127.0.0.1:22: connect: connection refused", ""};
  struct Case {
    const char* name;
    std::vector<frpc::Event> events;
    // Empty until a login or a failed connection is seen; after that, the later of the two.
    std::optional<Kind> login;
    std::vector<std::string> failedProxies;
    // True once a later success has cleared a failure, and false while one still stands.
    bool recovered;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, std::nullopt, {}, false},
      {"a port taken, then freed: frpc retried", {login, taken, webUp, sshUp}, Kind::kLoginSuccess, {}, true},
      {"a port still taken", {login, sshUp, taken}, Kind::kLoginSuccess, {"web"}, false},
      {"a reconnect that logged in again", {login, refused, refused, login}, Kind::kLoginSuccess, {}, true},
      {"a reconnect still failing", {login, sshUp, refused}, Kind::kConnectFailed, {}, false},
      {"a new login starts every proxy again", {login, taken, refused, login}, Kind::kLoginSuccess, {}, true},
      {"one proxy's success is not another's", {login, taken, sshUp}, Kind::kLoginSuccess, {"web"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TunnelState state = StillTrue(c.events);
    // The login is tested before its kind is read, since no events leave it unset.
    EXPECT_EQ(state.login ? std::optional(state.login->kind) : std::nullopt, c.login);
    std::vector<std::string> failed;
    for (const frpc::Event& e : state.proxyFailures) failed.push_back(e.proxy);
    EXPECT_EQ(failed, c.failedProxies);
    EXPECT_EQ(state.recovered, c.recovered);
  }
  // A failed connection to a local service has no success to follow it: the last one per proxy is kept.
  const TunnelState state = StillTrue({login, local, sshUp, local});
  ASSERT_EQ(state.localFailures.size(), 1u);
  EXPECT_EQ(state.localFailures[0].proxy, "ssh");
}

}  // namespace
}  // namespace relaydeck::doctor
