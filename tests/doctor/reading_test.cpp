#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doctor/doctor.h"

namespace relaydeck::doctor {
namespace {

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
  const std::vector<ProxyState> expected = {
      {"ok", "tcp", "running", "127.0.0.1:22", "127.0.0.1:17100", ""},
      {"taken", "tcp", "start error", "127.0.0.1:22", "", "port unavailable"},
      {"dns-名字", "udp", "running", "127.0.0.1:53", ":6053", ""},
  };
  const std::vector<ProxyState> got = ParseProxyStatus(text);
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == expected[i]) << i << ": " << got[i].name;
  EXPECT_TRUE(ParseProxyStatus("Proxy Status...\n").empty());
}

TEST(LastLogError, FindsTheLastErrorSinceTheLastStart) {
  const std::string start = "\x1b[1;34m2026-12-16 12:28:46.131 [I] [sub/root.go:149] start frpc service for config file [frpc.toml]";
  const std::string refused = "\x1b[0m\x1b[1;31m2026-12-16 12:28:46.138 [E] [client/service.go:310] token in login doesn't match token from configuration";
  const std::string stopped = "\x1b[0m\x1b[1;34m2026-12-16 12:28:46.138 [I] [sub/root.go:167] frpc service for config file [frpc.toml] stopped";
  const std::string reason = "\x1b[0mlogin to the server failed: token in login doesn't match token from configuration. With loginFailExit enabled, no additional retries will be attempted";
  const std::string dial = "\x1b[1;33m2026-12-16 12:25:36.124 [W] [client/service.go:328] connect to server error: dial tcp 127.0.0.1:17000: connect: connection refused";
  const std::string login = "\x1b[1;34m2026-12-16 12:25:41.115 [I] [client/service.go:317] [64dc] login to server success, get run id [64dc]";
  const std::string taken = "\x1b[1;33m2026-12-16 12:25:41.117 [W] [client/control.go:170] [64dc] [taken] start error: port unavailable";
  const std::string warning = "\x1b[1;33m2026-12-16 12:25:41.117 [W] [config] the option is deprecated";
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a refused login ends with frpc's reason", {start, refused, stopped, reason}, reason.substr(4)},
      {"an error before the last start is history", {start, refused, stopped, reason, start, login}, std::nullopt},
      {"a login clears the errors before it", {start, dial, login}, std::nullopt},
      {"a proxy's error after the login stays", {start, login, taken, warning}, taken.substr(7)},
      {"frps down", {start, dial, stopped, "\x1b[0mlogin to the server failed: dial tcp 127.0.0.1:17000: connect: connection refused"},
       "login to the server failed: dial tcp 127.0.0.1:17000: connect: connection refused"},
      {"the stand-in's lines are no errors", {"frpc stand-in started pid=1 args=frpc", "frpc stand-in: SIGTERM"}, std::nullopt},
      {"control characters are escaped", {start, "2026 [E] bad\x07thing"}, "2026 [E] bad\\athing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LastLogError(c.lines), c.expected);
  }
}

}  // namespace
}  // namespace relaydeck::doctor
