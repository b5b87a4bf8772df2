// frpc's words read as events: every line below is what the real frpc 0.65.0
// writes (its logger's lines, coloured on a console, and what it prints when
// it ends on an error).
#include "frpc/events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relaydeck::frpc {
namespace {

using Kind = Event::Kind;

struct LineCase {
  const char* name;
  const char* line;
  Kind kind;
  const char* proxy = "";
  const char* reason = "";
  char level = 0;
  const char* time = "";
  const char* proxyList = "";
};

class ClassifyLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ClassifyLineTest, ReadsFrpcsWords) {
  const LineCase& c = GetParam();
  const Event event = ClassifyLine(c.line);
  EXPECT_EQ(event.kind, c.kind);
  EXPECT_EQ(event.proxy, c.proxy);
  EXPECT_EQ(event.reason, c.reason);
  EXPECT_EQ(event.level, c.level);
  EXPECT_EQ(event.time, c.time);
  EXPECT_EQ(event.proxyList, c.proxyList);
}

constexpr const char* kStamp = "2026-12-16 18:16:53.132";

INSTANTIATE_TEST_SUITE_P(
    Cases, ClassifyLineTest,
    ::testing::Values(
        LineCase{"StartLine", "2026-12-16 18:16:51.106 [I] [sub/root.go:149] start frpc service for config file [good.toml]",
                 Kind::kNone, "", "", 'I', "2026-12-16 18:16:51.106"},
        LineCase{"TryToConnect",
                 "\x1b[0m\x1b[1;34m2026-12-16 18:16:53.132 [I] [client/service.go:325] try to connect to server...",
                 Kind::kConnecting, "", "", 'I', kStamp},
        // After a login the run id stands before it: the connection was lost.
        LineCase{"TryToConnectAgain",
                 "2026-12-16 18:16:53.132 [I] [client/service.go:325] [38d79f67ae5e6f6e] try to connect to server...",
                 Kind::kConnecting, "", "", 'I', kStamp},
        LineCase{"LoginSuccess",
                 "\x1b[0m\x1b[1;34m2026-12-16 18:16:53.132 [I] [client/service.go:317] [38d79f67ae5e6f6e] login to "
                 "server success, get run id [38d79f67ae5e6f6e]\n",
                 Kind::kLoginSuccess, "", "", 'I', kStamp},
        LineCase{"ProxiesAdded",
                 "2026-12-16 18:16:53.132 [I] [proxy/proxy_manager.go:177] [38d79f67ae5e6f6e] proxy added: [echo taken]",
                 Kind::kProxiesAdded, "", "", 'I', kStamp, "echo taken"},
        // Names are frpc's to choose: a blank, brackets, any letter.
        LineCase{"ProxiesAddedWithBlanks",
                 "2026-12-16 18:16:53.132 [I] [proxy/proxy_manager.go:177] [38d79f67ae5e6f6e] proxy added: [my ssh "
                 "web[1] 远程桌面]",
                 Kind::kProxiesAdded, "", "", 'I', kStamp, "my ssh web[1] 远程桌面"},
        LineCase{"ProxyWithBlankStarted",
                 "2026-12-16 18:16:53.132 [I] [client/control.go:172] [38d79f67ae5e6f6e] [my ssh] start proxy success",
                 Kind::kProxyStarted, "my ssh", "", 'I', kStamp},
        LineCase{"ProxyWithBracketsStarted",
                 "2026-12-16 18:16:53.132 [I] [client/control.go:172] [38d79f67ae5e6f6e] [web[1]] start proxy success",
                 Kind::kProxyStarted, "web[1]", "", 'I', kStamp},
        LineCase{"Reloaded", "2026-12-16 18:16:53.132 [I] [client/admin_api.go:107] success reload conf", Kind::kReloaded,
                 "", "", 'I', kStamp},
        LineCase{"ReloadRefused",
                 "2026-12-16 18:16:53.132 [W] [client/admin_api.go:93] reload frpc proxy config error: proxy [a]: bad",
                 Kind::kReloadFailed, "", "proxy [a]: bad", 'W', kStamp},
        LineCase{"ProxyStarted",
                 "2026-12-16 18:16:53.132 [I] [client/control.go:172] [38d79f67ae5e6f6e] [echo] start proxy success",
                 Kind::kProxyStarted, "echo", "", 'I', kStamp},
        LineCase{"ProxyStartedDottedName",
                 "2026-12-16 18:16:53.132 [I] [client/control.go:172] [38d79f67ae5e6f6e] [web.v2] start proxy success",
                 Kind::kProxyStarted, "web.v2", "", 'I', kStamp},
        LineCase{"ProxyPortTaken",
                 "2026-12-16 18:16:53.132 [W] [client/control.go:170] [b031f7a302aa2df2] [taken] start error: port "
                 "unavailable",
                 Kind::kProxyFailed, "taken", "port unavailable", 'W', kStamp},
        LineCase{"ProxyPortUsed",
                 "2026-12-16 18:16:53.132 [W] [client/control.go:170] [b031f7a302aa2df2] [taken] start error: port "
                 "already used",
                 Kind::kProxyFailed, "taken", "port already used", 'W', kStamp},
        LineCase{"LocalServiceDown",
                 "2026-12-16 18:16:53.132 [E] [proxy/proxy.go:199] [b031f7a302aa2df2] [echo] connect to local service "
                 "[127.0.0.1:27200] error: dial tcp 127.0.0.1:27200: connect: connection refused",
                 Kind::kLocalServiceFailed, "echo",
                 "connect to local service [127.0.0.1:27200] error: dial tcp 127.0.0.1:27200: connect: connection "
                 "refused",
                 'E', kStamp},
        LineCase{"TokenRefusedError",
                 "\x1b[1;31m2026-12-16 18:16:53.132 [E] [client/service.go:310] token in login doesn't match token "
                 "from configuration\n\x1b[0m",
                 Kind::kLoginFailed, "", "token in login doesn't match token from configuration", 'E', kStamp},
        LineCase{"TokenRefusedWarning",
                 "\x1b[0m\x1b[1;33m2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: token "
                 "in login doesn't match token from configuration",
                 Kind::kLoginFailed, "", "token in login doesn't match token from configuration", 'W', kStamp},
        LineCase{"RefusedAfterReconnect",
                 "2026-12-16 18:16:53.132 [E] [client/service.go:310] [38d79f67ae5e6f6e] register control error",
                 Kind::kLoginFailed, "", "register control error", 'E', kStamp},
        LineCase{"ConnectionRefused",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: dial tcp "
                 "127.0.0.1:27999: connect: connection refused",
                 Kind::kConnectFailed, "", "dial tcp 127.0.0.1:27999: connect: connection refused", 'W', kStamp},
        LineCase{"NameDoesNotResolve",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: dial tcp: lookup "
                 "frps.invalid: no such host",
                 Kind::kConnectFailed, "", "dial tcp: lookup frps.invalid: no such host", 'W', kStamp},
        LineCase{"DialTimeout",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: dial tcp "
                 "127.0.0.1:27999: i/o timeout",
                 Kind::kConnectFailed, "", "dial tcp 127.0.0.1:27999: i/o timeout", 'W', kStamp},
        // kcp and quic resolve the name themselves: Go's resolver speaks, without "dial".
        LineCase{"NameDoesNotResolveOverUDP",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: lookup frps.invalid: "
                 "no such host",
                 Kind::kConnectFailed, "", "lookup frps.invalid: no such host", 'W', kStamp},
        LineCase{"NameDoesNotResolveNamingTheResolver",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: dial tcp: lookup "
                 "frps.invalid on 127.0.0.53:53: no such host",
                 Kind::kConnectFailed, "", "dial tcp: lookup frps.invalid on 127.0.0.53:53: no such host", 'W', kStamp},
        // A server that takes the connection and never answers: yamux's words (tcpMux, with and without TLS).
        LineCase{"NoAnswerWriteTimeout",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: connection write timeout",
                 Kind::kConnectFailed, "", "connection write timeout", 'W', kStamp},
        LineCase{"NoAnswerDeadline",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: i/o deadline reached",
                 Kind::kConnectFailed, "", "i/o deadline reached", 'W', kStamp},
        LineCase{"NoAnswerReadTimeout",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: read tcp "
                 "127.0.0.1:41864->127.0.0.1:40361: i/o timeout",
                 Kind::kConnectFailed, "", "read tcp 127.0.0.1:41864->127.0.0.1:40361: i/o timeout", 'W', kStamp},
        LineCase{"ClosedOverTLS",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: session shutdown",
                 Kind::kConnectFailed, "", "session shutdown", 'W', kStamp},
        LineCase{"SocksProxyClosed",
                 "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: socks connect tcp: EOF",
                 Kind::kConnectFailed, "", "socks connect tcp: EOF", 'W', kStamp},
        LineCase{"ClosedBeforeAnswer", "2026-12-16 18:16:53.132 [W] [client/service.go:328] connect to server error: EOF",
                 Kind::kConnectFailed, "", "EOF", 'W', kStamp},
        LineCase{"NewControlErrorIsNotARefusal",
                 "2026-12-16 18:16:53.132 [E] [client/service.go:354] new control error: session shutdown", Kind::kNone,
                 "", "", 'E', kStamp},
        LineCase{"Stopped",
                 "2026-12-16 18:16:53.132 [I] [sub/root.go:167] frpc service for config file [bad.toml] stopped",
                 Kind::kNone, "", "", 'I', kStamp},
        LineCase{"LoginFailExit",
                 "\x1b[0mlogin to the server failed: token in login doesn't match token from configuration. With "
                 "loginFailExit enabled, no additional retries will be attempted",
                 Kind::kFatal, "",
                 "login to the server failed: token in login doesn't match token from configuration. With "
                 "loginFailExit enabled, no additional retries will be attempted"},
        LineCase{"AdminPortTaken", "listen tcp 127.0.0.1:27000: bind: address already in use", Kind::kFatal, "",
                 "listen tcp 127.0.0.1:27000: bind: address already in use"},
        LineCase{"ValidationWarning", "WARNING: ini format is deprecated and the support will be removed in the future",
                 Kind::kNone},
        LineCase{"Empty", "\x1b[0m", Kind::kNone},
        LineCase{"StampWithoutLevel", "2026-12-16 18:16:53.132 login to server success", Kind::kNone, "", "", 0, kStamp}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// A name may hold "] " itself: the configured names read it whole, the
// longest that fits; without them, or when none fits, the first "] " ends it.
TEST(ClassifyLineNamesTest, ReadsABracketedNameWholeAsTheLongestConfiguredOne) {
  const std::string prefix = std::string(kStamp) + " [I] [client/control.go:172] [38d79f67ae5e6f6e] ";
  struct Case {
    std::string line;
    std::vector<std::string> names;
    Kind kind;
    std::string proxy, reason;
  };
  const std::vector<Case> cases = {
      {prefix + "[web] [x] start proxy success", {"x", "web] [x", "web"}, Kind::kProxyStarted, "web] [x", ""},
      {prefix + "[web] [x] start error: port already used", {"web] [x"}, Kind::kProxyFailed, "web] [x", "port already used"},
      {prefix + "[web] start proxy success", {"web] [x", "web"}, Kind::kProxyStarted, "web", ""},
      {prefix + "[web] [x] start proxy success", {}, Kind::kProxyStarted, "x", ""},
      {prefix + "[other] start proxy success", {"web] [x"}, Kind::kProxyStarted, "other", ""},
  };
  for (const Case& c : cases) {
    const Event event = ClassifyLine(c.line, c.names);
    EXPECT_EQ(event.kind, c.kind) << c.line;
    EXPECT_EQ(event.proxy, c.proxy) << c.line;
    EXPECT_EQ(event.reason, c.reason) << c.line;
  }
}

TEST(DropColoursTest, KeepsEverythingButColourSequences) {
  EXPECT_EQ(DropColours("\x1b[1;34mblue\x1b[0m \x1b[2Jkept"), "blue \x1b[2Jkept");
  EXPECT_EQ(DropColours("\x1b["), "\x1b[");
}

// A connection error is frps silent or gone, or frps not reached; each
// reason as the real frpc 0.65.0 gave it.
TEST(ConnectionErrorTest, TellsASilentServerFromOneNotReached) {
  struct Case {
    const char* error;
    bool noAnswer;
  };
  for (const Case& c : std::vector<Case>{
           {"connection write timeout", true},
           {"i/o deadline reached", true},
           {"read tcp 127.0.0.1:41864->127.0.0.1:40361: i/o timeout", true},
           {"read tcp 127.0.0.1:43128->127.0.0.1:45503: read: connection reset by peer", true},
           {"EOF", true},
           {"session shutdown", true},
           {"dial tcp 127.0.0.1:52853: connect: connection refused", false},
           {"dial tcp 127.0.0.1:7000: i/o timeout", false},
           {"dial tcp: lookup frps.invalid: no such host", false},
       }) {
    SCOPED_TRACE(c.error);
    EXPECT_TRUE(IsConnectionError(c.error));
    EXPECT_EQ(IsNoAnswer(c.error), c.noAnswer);
  }
  EXPECT_FALSE(IsConnectionError("token in login doesn't match token from configuration"));
}

TEST(ProxyFailureTest, NamesTheProxyOnlyWhenFrpcsWordsAreAboutIt) {
  struct Case {
    const char* error;
    const char* proxyURL;
    bool proxy;
  };
  for (const Case& c : std::vector<Case>{
           {"dial tcp 127.0.0.1:52853: connect: connection refused", "http://127.0.0.1:52853", true},
           {"dial tcp 127.0.0.1:52853: connect: connection refused", "socks5://u:p@127.0.0.1:52853/", true},
           {"dial tcp [::1]:3128: connect: connection refused", "http://[::1]:3128", true},
           {"dial tcp: lookup proxy.invalid: no such host", "http://proxy.invalid:3128", true},
           {"socks connect tcp: EOF", "socks5://127.0.0.1:1080", true},
           // The server's address: frps, reached through the proxy or not.
           {"dial tcp 127.0.0.1:7000: connect: connection refused", "http://127.0.0.1:52853", false},
           {"dial tcp 127.0.0.1:52853: connect: connection refused", "", false},
           {"token in login doesn't match token from configuration", "http://127.0.0.1:52853", false},
       }) {
    SCOPED_TRACE(std::string(c.error) + " via " + c.proxyURL);
    EXPECT_EQ(IsProxyFailure(c.error, c.proxyURL), c.proxy);
  }
}

TEST(ListsExactlyTest, MatchesFrpcsListWithoutSplittingIt) {
  using Names = std::vector<std::string>;
  EXPECT_TRUE(ListsExactly("my ssh web[1] 远程桌面", Names{"web[1]", "远程桌面", "my ssh"}));
  EXPECT_TRUE(ListsExactly("a a b", Names{"a b", "a"}));
  EXPECT_FALSE(ListsExactly("my ssh web", Names{"web", "ssh"}));
  EXPECT_FALSE(ListsExactly("my ssh web", Names{"my", "ssh", "web", "web"}));
  EXPECT_FALSE(ListsExactly("echo ", Names{"echo"}));
  EXPECT_TRUE(ListsExactly("", Names{}));
}

}  // namespace
}  // namespace relaydeck::frpc
