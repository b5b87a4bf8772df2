// The frpc stand-in against the real frpc: one table of cases run through
// both, comparing exit statuses and the words relaydeck takes from frpc (its
// verification verdict and -v), so the stand-in the other tests use stays
// honest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <algorithm>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "frpc/events.h"
#include "frpc/program.h"
#include "support/frp.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

struct ConformanceCase {
  const char* name;
  std::optional<std::string> content;  // written to the file; nothing: no file
  std::vector<std::string> args;       // FILE stands for the file's path
  // Both refuse, in words of their own (what relaydeck needs of them: exit
  // status 1 and one line); otherwise the words must be the same.
  bool ownWords = false;
};

// Test names show the case's name, not its bytes.
void PrintTo(const ConformanceCase& c, std::ostream* os) { *os << c.name; }

class Conformance : public ::testing::TestWithParam<ConformanceCase> {
 protected:
  RunResult runFrpc(const std::string& frpc) const {
    std::vector<std::string> args;
    for (const std::string& arg : GetParam().args) args.push_back(arg == "FILE" ? file() : arg);
    return sandbox.Run(frpc, args);
  }
  std::string file() const { return sandbox.work() + "/frpc.toml"; }

  Sandbox sandbox;
};

TEST_P(Conformance, StandinAnswersAsTheRealFrpc) {
  if (GetParam().content) WriteFile(file(), *GetParam().content);
  const RunResult real = runFrpc(RealFrpcPath()), standin = runFrpc(StandinFrpcPath());
  EXPECT_EQ(standin.exitCode, real.exitCode);
  if (GetParam().ownWords) {
    EXPECT_EQ(real.exitCode, 1);
    for (const RunResult* r : {&real, &standin}) {
      EXPECT_EQ(r->err, "");
      EXPECT_TRUE(r->out.size() > 1 && r->out.find('\n') == r->out.size() - 1) << r->out;
    }
  } else {
    EXPECT_EQ(standin.out, real.out);
    EXPECT_EQ(standin.err, real.err);
  }

  // What relaydeck makes of it: the verdict, or the version.
  const auto& args = GetParam().args;
  if (args[0] == "verify" && !args.back().empty()) {
    const auto fromReal = frpc::Verify(RealFrpcPath(), file());
    const auto fromStandin = frpc::Verify(StandinFrpcPath(), file());
    ASSERT_EQ(fromStandin.has_value(), fromReal.has_value());
    if (fromReal) {
      EXPECT_EQ(*fromStandin, *fromReal);
    } else {
      EXPECT_TRUE(fromReal.error().Is(frpc::ErrRefused()));
      EXPECT_TRUE(fromStandin.error().Is(frpc::ErrRefused()));
      if (!GetParam().ownWords) {
        EXPECT_EQ(fromStandin.error().message(), fromReal.error().message());
      }
    }
  }
  if (args[0] == "-v") {
    EXPECT_EQ(frpc::Version(StandinFrpcPath()), frpc::Version(RealFrpcPath()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Conformance,
    ::testing::Values(
        ConformanceCase{"Valid",
                        "serverAddr = \"127.0.0.1\"\nserverPort = 7000\nauth.token = \"t\"\n\n[[proxies]]\n"
                        "name = \"ssh\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 22\nremotePort = 6000\n",
                        {"verify", "-c", "FILE"}},
        ConformanceCase{"UnknownKey", "serverAddr = \"127.0.0.1\"\nserverName = \"x\"\n", {"verify", "-c", "FILE"}},
        ConformanceCase{"UnknownTable", "serverAddr = \"127.0.0.1\"\n[tls]\nenable = true\n", {"verify", "-c", "FILE"}},
        ConformanceCase{"NotToml", "<html><body>404</body></html>\n", {"verify", "-c", "FILE"}, true},
        ConformanceCase{"MissingFile", std::nullopt, {"verify", "-c", "FILE"}},
        ConformanceCase{"EmptyFileName", std::nullopt, {"verify", "-c", ""}},
        ConformanceCase{"ReloadWithoutAdminAPI", "serverAddr = \"127.0.0.1\"\n", {"reload", "-c", "FILE"}},
        ConformanceCase{"StatusWithoutAdminAPI", "serverAddr = \"127.0.0.1\"\n", {"status", "-c", "FILE"}},
        ConformanceCase{"Version", std::nullopt, {"-v"}},
        ConformanceCase{"LongVersion", std::nullopt, {"--version"}}),
    [](const auto& info) { return std::string(info.param.name); });

// frpc's run: the events relaydeck reads from its lines (login, refusals,
// connection errors, each proxy's start, its last words) must be the same
// from the stand-in, told the outcome, as from the real frpc against a real
// frps.
struct LoginCase {
  const char* name;
  std::map<std::string, std::string> standin;  // the stand-in's knobs for the same outcome
  // frps; nothing listening; a listener that takes the connection and never reads.
  enum class Server { kFrps, kDown, kSilent } server = Server::kFrps;
  const char* token = nullptr;  // nothing: frps's own
  bool loginFailExit = true;
  bool takenPort = false;       // a second proxy's remote port is held by another program
  const char* transport = "";   // more of the configuration: transport settings
  // How long frpc runs at most: a silent server costs frpc's own 10 s time-out.
  std::chrono::milliseconds run{1500};
  bool speaks = true;           // the real frpc reports something within run
};

void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

// The events of out's lines in the order they first appear, each once; frpc
// starts its proxies at once, so a run of proxy results is taken in name order.
std::vector<std::string> eventsOf(const std::string& out) {
  std::vector<std::string> events;
  std::size_t proxyRun = 0;  // where the current run of proxy results begins
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const frpc::Event event = frpc::ClassifyLine(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
    // Every run begins by trying to connect: an outcome is what follows it
    // (the lost connection's test below holds the attempts in order).
    if (event.kind == frpc::Event::Kind::kNone || event.kind == frpc::Event::Kind::kConnecting) continue;
    std::string text = std::to_string(static_cast<int>(event.kind)) + " " + event.proxy + " " + event.reason;
    if (!event.proxyList.empty()) text += " [" + event.proxyList + "]";
    if (std::find(events.begin(), events.end(), text) != events.end()) continue;
    const bool proxyResult =
        event.kind == frpc::Event::Kind::kProxyStarted || event.kind == frpc::Event::Kind::kProxyFailed;
    if (!proxyResult) proxyRun = events.size() + 1;
    events.push_back(std::move(text));
    if (proxyResult) {
      std::sort(events.begin() + static_cast<std::ptrdiff_t>(proxyRun), events.end(),
                [](const std::string& a, const std::string& b) { return a.substr(a.find(' ')) < b.substr(b.find(' ')); });
    }
  }
  return events;
}

class LoginConformance : public ::testing::TestWithParam<LoginCase> {};

TEST_P(LoginConformance, StandinSaysWhatTheRealFrpcSays) {
  const LoginCase& c = GetParam();
  Frps server;
  ASSERT_TRUE(server.ready()) << server.log();
  const HeldPort down(false), taken(true), silent(true);
  const int port = c.server == LoginCase::Server::kFrps   ? server.port()
                   : c.server == LoginCase::Server::kDown ? down.port()
                                                          : silent.port();
  std::vector<int> remotes{FreePort()};
  if (c.takenPort) remotes.push_back(taken.port());
  Sandbox sandbox;
  const std::string file = sandbox.work() + "/frpc.toml";
  WriteFile(file, ClientConfig("127.0.0.1", port, c.token ? c.token : server.token(), 1, remotes,
                               std::string(c.loginFailExit ? "" : "loginFailExit = false\n") + c.transport));
  // Long enough for a loopback login and every proxy's answer; an frpc that runs on is ended then.
  RunOptions real{.timeout = c.run};
  RunOptions standin = real;
  standin.env = c.standin;
  const RunResult fromReal = sandbox.Run(RealFrpcPath(), {"-c", file}, real);
  const RunResult fromStandin = sandbox.Run(StandinFrpcPath(), {"-c", file}, standin);
  EXPECT_EQ(fromStandin.exitCode, fromReal.exitCode);
  EXPECT_EQ(eventsOf(fromStandin.out), eventsOf(fromReal.out)) << "real:\n" << fromReal.out << "stand-in:\n"
                                                               << fromStandin.out;
  EXPECT_EQ(eventsOf(fromReal.out).empty(), !c.speaks) << fromReal.out;
  // A server that is down or silent refused nothing: relaydeck reads no refusal in frpc's words.
  if (c.server != LoginCase::Server::kFrps) {
    const std::string refused = std::to_string(static_cast<int>(frpc::Event::Kind::kLoginFailed)) + " ";
    for (const std::string& event : eventsOf(fromReal.out)) EXPECT_FALSE(event.starts_with(refused)) << event;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginConformance,
    ::testing::Values(LoginCase{"LoggedIn", {}},
                      LoginCase{"WrongToken", {{"FRPC_STANDIN_LOGIN", "refused"}}, LoginCase::Server::kFrps, "not-it"},
                      LoginCase{"WrongTokenRetrying", {{"FRPC_STANDIN_LOGIN", "refused"}}, LoginCase::Server::kFrps,
                                "not-it", false},
                      LoginCase{"FrpsDown", {{"FRPC_STANDIN_LOGIN", "unreachable"}}, LoginCase::Server::kDown},
                      LoginCase{"FrpsDownRetrying", {{"FRPC_STANDIN_LOGIN", "unreachable"}}, LoginCase::Server::kDown,
                                nullptr, false},
                      LoginCase{"RemotePortTaken", {{"FRPC_STANDIN_PROXY_FAIL", "echo-2"}}, LoginCase::Server::kFrps,
                                nullptr, true, true},
                      // A server that never answers: no refusal by frps, in yamux's words (tcpMux,
                      // over TLS and without); without tcpMux, frpc's TLS handshake waits in silence.
                      LoginCase{"NoAnswer", {{"FRPC_STANDIN_LOGIN", "noanswer"}}, LoginCase::Server::kSilent, nullptr,
                                true, false, "", std::chrono::seconds(12)},
                      LoginCase{"NoAnswerWithoutTLS", {{"FRPC_STANDIN_LOGIN", "noanswer"}}, LoginCase::Server::kSilent,
                                nullptr, true, false, "transport.tls.enable = false\n", std::chrono::seconds(12)},
                      LoginCase{"NoAnswerWithoutTcpMux", {{"FRPC_STANDIN_LOGIN", "noanswer"}}, LoginCase::Server::kSilent,
                                nullptr, true, false, "transport.tcpMux = false\n", std::chrono::seconds(12), false}),
    [](const auto& info) { return std::string(info.param.name); });


// A connection lost and regained: frps stopped and started again under the
// real frpc, and the stand-in told the same by its knob (a file that exists
// while frps is gone), say the same events in the same order; how often each
// retries differs, so a retry repeating the one before it counts once.
std::vector<std::string> sequenceOf(const std::string& out) {
  std::vector<std::string> events;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const frpc::Event event = frpc::ClassifyLine(out.substr(at, end - at));
    at = end == std::string::npos ? out.size() : end + 1;
    if (event.kind == frpc::Event::Kind::kNone) continue;
    // The real frpc's first attempt may still reach frps on its way out ("session
    // shutdown" instead of a refusal): the kind of a failed attempt is what counts.
    const bool attempt = event.kind == frpc::Event::Kind::kConnectFailed;
    events.push_back(std::to_string(static_cast<int>(event.kind)) + " " + event.proxy + " " + (attempt ? "" : event.reason));
    const std::size_t n = events.size();
    if (n >= 4 && events[n - 1] == events[n - 3] && events[n - 2] == events[n - 4]) events.resize(n - 2);
  }
  return events;
}

// frpc (real or stand-in) on config with its output in output and env added; killed at the end.
struct RunningFrpc {
  pid_t pid = -1;
  RunningFrpc(const Sandbox& sandbox, const std::string& frpc, const std::string& config, const std::string& output,
              const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    auto all = sandbox.Environment();
    for (const auto& [key, value] : extra) all[key] = value;
    for (const auto& [key, value] : all) env.push_back(key + "=" + value);
    pid = fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (std::string& entry : env) envp.push_back(entry.data());
      envp.push_back(nullptr);
      const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      char* const argv[] = {const_cast<char*>("frpc"), const_cast<char*>("-c"), const_cast<char*>(config.c_str()), nullptr};
      execve(frpc.c_str(), argv, envp.data());
      _exit(127);
    }
  }
  ~RunningFrpc() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
};

std::size_t occurrences(const std::string& text, const std::string& words) {
  std::size_t n = 0;
  for (std::size_t at = text.find(words); at != std::string::npos; at = text.find(words, at + 1)) ++n;
  return n;
}

TEST(LostConnectionConformance, StandinLosesAndRegainsItAsTheRealFrpcDoes) {
  Frps server;
  ASSERT_TRUE(server.ready()) << server.log();
  Sandbox sandbox;
  const std::string config = sandbox.work() + "/frpc.toml";
  WriteFile(config, ClientConfig(server, 1, {FreePort()}));
  const std::string down = sandbox.work() + "/frps-down";
  std::map<std::string, std::vector<std::string>> seen;
  for (const bool real : {true, false}) {
    const std::string output = sandbox.work() + (real ? "/real.log" : "/standin.log");
    RunningFrpc frpc(sandbox, real ? RealFrpcPath() : StandinFrpcPath(), config, output,
                     real ? std::map<std::string, std::string>{} : std::map<std::string, std::string>{{"FRPC_STANDIN_FRPS_DOWN_FILE", down}});
    const auto said = [&](const std::string& words, std::size_t times) {
      return WaitFor([&] { return occurrences(ReadFile(output), words) >= times; }, std::chrono::seconds(30));
    };
    ASSERT_TRUE(said("start proxy success", 1)) << ReadFile(output);
    if (real) {
      server.Stop();
    } else {
      WriteFile(down, "");
    }
    ASSERT_TRUE(said("connect to server error", 2)) << ReadFile(output);
    if (real) {
      ASSERT_TRUE(server.Restart()) << server.log();
    } else {
      unlink(down.c_str());
    }
    ASSERT_TRUE(said("start proxy success", 2)) << ReadFile(output);
    seen[real ? "real" : "standin"] = sequenceOf(ReadFile(output));
  }
  EXPECT_EQ(seen["standin"], seen["real"]);
}

}  // namespace
}  // namespace relaydeck::testing
