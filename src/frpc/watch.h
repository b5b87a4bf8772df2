#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frpc/events.h"
#include "frpc/follow.h"
#include "frpc/settings.h"

// frpc's own verdict on a start, read from what it writes: logged in or
// refused, each proxy started or not, or ended.
namespace relaydeck::frpc {

// frpc's own limit on connecting to frps (transport.dialServerTimeout's
// default), and on waiting for frps's answer to the login once connected.
inline constexpr auto kDialTimeout = std::chrono::seconds(10);
// How long past frpc's dial time-out a start waits for its verdict.
inline constexpr auto kVerdictMargin = std::chrono::seconds(2);
// At log level warn or error frpc does not log its login: a start then counts
// on frpc staying up this long without an error.
inline constexpr auto kQuietTime = std::chrono::seconds(2);

// After the login and the proxies' answers, frpc must still run this long
// for the start to count: an frpc that ends on what the login set up (frps
// closing the session, a proxy's fault) does so within a round trip of the
// last answer, and a distant server's round trip is a few hundred ms; a
// second covers it and delays a good start by no more.
inline constexpr auto kSettleTime = std::chrono::seconds(1);

// What a start expects frpc to report, from its configuration.
struct StartExpectation {
  std::string server;                        // "host:port"; empty when the configuration could not be read
  std::optional<std::vector<std::string>> proxies;  // the configured names; unknown when unreadable
  bool loginFailExit = true;
  bool loginLogged = true;  // the log level shows the login line (info, debug, trace)
  std::string logLevel = "info";
  // log.to names what is not a regular file (a FIFO, a device, a directory),
  // escaped: no login can be read from it.
  std::string logNotFile;
  std::string proxyURL;  // the proxy frpc connects through (may hold a password: never printed as is)
  std::string proxyKey = "transport.proxyURL";  // the key that names it, in the file's format
};

// The expectation of a configuration frpc was started with; settings is
// nothing when it could not be read.
StartExpectation ExpectationOf(const std::optional<Settings>& settings);

struct StartVerdict {
  enum class Outcome {
    kUp,            // logged in, and every proxy started
    kProxiesFailed, // logged in, some proxy's start refused or without answer
    kLoginRefused,  // frps refused the login
    kUnreachable,   // frps could not be reached
    kExited,        // frpc ended
    kTimedOut,      // no login within the bound
    kUnconfirmed,   // the log level hides the login: frpc stayed up without an error
    kInterrupted,   // the wait was given up (the user asked the program to end)
  };
  Outcome outcome = Outcome::kTimedOut;
  bool running = true;     // frpc still ran when the verdict was made
  bool loggedIn = false;
  std::string runId;  // the run id frps gave frpc at its login
  std::vector<std::string> started;                          // proxies frps started
  std::vector<std::pair<std::string, std::string>> failed;   // proxy, frpc's words
  // Proxies without an answer; when the configuration could not be read, one
  // entry: what is left of frpc's list of them.
  std::vector<std::string> pending;
  std::string reason;      // frpc's words on the login or its end (raw: escape to print)
  std::string lastLine;    // what frpc wrote last (its console first), raw
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds bound{0};

  bool Up() const { return outcome == Outcome::kUp; }
};

// Adds up the events of one start.
class StartJudge {
 public:
  explicit StartJudge(StartExpectation expectation);

  void Feed(const Event& event);
  // The verdict when frpc has said enough for one; nothing while it has not.
  std::optional<StartVerdict> Decided() const;
  // What frpc has said so far, as a verdict of outcome.
  StartVerdict Partial(StartVerdict::Outcome outcome) const;
  // A login failure that ends frpc (loginFailExit): wait for the end itself.
  bool Ending() const;
  bool LoggedIn() const { return loggedIn_; }
  // frpc named the proxies it starts.
  bool ProxiesListed() const { return proxyList_.has_value(); }

 private:
  StartExpectation expectation_;
  // The names the start awaits: the configuration's; unknown when it could not be read.
  std::optional<std::vector<std::string>> expectedNames() const;

  bool loggedIn_ = false;
  std::string runId_;
  std::optional<std::string> proxyList_;  // frpc's "proxy added" list, as printed
  std::vector<std::string> started_;
  std::vector<std::pair<std::string, std::string>> failed_;
  std::optional<Event> loginFailure_;
  std::optional<std::string> fatal_;
};

struct WatchOptions {
  std::chrono::milliseconds bound = kDialTimeout + kVerdictMargin;
  std::chrono::milliseconds quiet = kQuietTime;
  std::chrono::milliseconds settle = kSettleTime;
  // Whether frpc still runs; false once it has ended. Asked between reads.
  std::function<bool()> running;
  // Called about every 100 ms while the verdict is out, with the time so far.
  std::function<void(std::chrono::milliseconds)> waiting;
  // Whether to give up waiting now.
  std::function<bool()> giveUp;
};

// Reads logs (the followers of every file frpc writes to, from this start's
// offsets) until frpc's verdict is in or options.bound has passed.
StartVerdict WatchStart(std::vector<LogFollower> logs, const StartExpectation& expectation,
                        const WatchOptions& options);

// The lines that report verdict under "frpc 已启动…", one or two, escaped;
// expectation names the server.
std::vector<std::string> DescribeVerdict(const StartVerdict& verdict, const StartExpectation& expectation);

}  // namespace relaydeck::frpc
