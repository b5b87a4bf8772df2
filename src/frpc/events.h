#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What frpc's own log lines say about the tunnel: the one reader of frpc's
// words, for the start's verdict and the doctor alike.
namespace relaydeck::frpc {

struct Event {
  enum class Kind {
    kNone,                // nothing the tunnel's state depends on
    kLoginSuccess,        // frpc logged in to frps
    kProxiesAdded,        // after a login, the proxies frpc asks frps to start: proxyList holds their names
    kLoginFailed,         // frps refused the login (a wrong token, for one): reason holds frpc's words
    kConnectFailed,       // frps could not be reached: refused, no route, a name that does not resolve, a timeout
    kProxyStarted,        // proxy started on frps
    kProxyFailed,         // proxy's start was refused (a remote port taken, for one)
    kLocalServiceFailed,  // a connection through proxy found its local service not answering
    kFatal,               // frpc is ending on an error of its own
    kReloaded,            // frpc applied a reload through its admin API
    kReloadFailed,        // frpc refused a reload: reason holds its words
    kConnecting,          // frpc dials frps to log in: after a login, the sign that it lost the connection
  };
  Kind kind = Kind::kNone;
  std::string proxy;   // the proxy's name, for the proxy kinds
  // kProxiesAdded: the names as frpc prints them, "a b c", never split: a
  // name may hold blanks itself.
  std::string proxyList;
  std::string reason;  // frpc's words, as written (escape before printing)
  std::string time;    // the line's time stamp as frpc wrote it, empty when it has none
  char level = 0;      // 'T', 'D', 'I', 'W' or 'E' as frpc wrote it; 0 for a line without one
  // The run id the line is tagged with (frpc tags its lines from its first
  // login on); empty for a line without one.
  std::string runId;
};

// The event one line of frpc's log reports. A line is what frpc's logger
// writes ("2006-01-02 15:04:05.000 [I] [client/service.go:317] [run id]
// message", coloured on a console) or what frpc prints before its logger
// starts and when it ends on an error (the bare message, no time stamp).
// names, the configured proxy names when known: a bracketed name is read
// whole as the longest of them that fits ("[web] [x] start proxy success"
// for the proxy "web] [x"), not cut at its first "] ".
Event ClassifyLine(std::string_view line, const std::vector<std::string>& names = {});

// Whether line is the one frpc writes as a run starts ("start frpc service
// for config file [frpc.toml]"), or the warning it prints on its console
// before that for a legacy INI file: what comes after it belongs to that run.
bool IsStartLine(std::string_view line);
inline constexpr std::string_view kStartWords = "start frpc service for config file";
inline constexpr std::string_view kLegacyStartWarning = "WARNING: ini format is deprecated";

// The host frpc's words say there was no route to (or that it is down), as
// Go words a dial that failed so ("dial tcp 192.168.1.2:7000: connect: no
// route to host", "host is down"; kcp's and quic's UDP writes "write udp
// LOCAL->192.168.1.2:7000: sendto: no route to host"; also inside frpc's last
// words or a local service's failure), brackets dropped from an IPv6
// address; nothing for any other words.
std::optional<std::string> NoRouteHost(std::string_view words);

// line without the colour sequences (ESC [ … m) frpc writes on a console.
std::string DropColours(std::string_view line);

// Whether error, as frpc reports a failed login, is the network's word
// (frps not reached, or silent or gone before it answered) rather than frps's.
bool IsConnectionError(std::string_view error);

// Whether a connection error says frpc reached something that did not answer
// its login in time or closed before answering: a server that is not frps, or
// a transport (tcpMux, TLS) that does not match frps's.
bool IsNoAnswer(std::string_view error);

// Whether error, from an frpc that connects to frps through the proxy at
// proxyURL (transport.proxyURL), says that the proxy failed: not reached, or
// gone before it relayed the connection.
bool IsProxyFailure(std::string_view error, std::string_view proxyURL);

// Whether names, each once and in any order, joined by blanks make up a
// "proxy added" list.
bool ListsExactly(std::string_view proxyList, const std::vector<std::string>& names);

}  // namespace relaydeck::frpc
