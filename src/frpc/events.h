#pragma once

#include <string>
#include <string_view>

// What frpc's own log lines say about the tunnel: the one reader of frpc's
// words, for the start's verdict and the doctor alike.
namespace relaydeck::frpc {

struct Event {
  enum class Kind {
    kNone,                // nothing the tunnel's state depends on
    kLoginSuccess,        // frpc logged in to frps
    kLoginFailed,         // frps refused the login (a wrong token, for one): reason holds frpc's words
    kConnectFailed,       // frps could not be reached: refused, no route, a name that does not resolve, a timeout
    kProxyStarted,        // proxy started on frps
    kProxyFailed,         // proxy's start was refused (a remote port taken, for one)
    kLocalServiceFailed,  // a connection through proxy found its local service not answering
    kFatal,               // frpc is ending on an error of its own
  };
  Kind kind = Kind::kNone;
  std::string proxy;   // the proxy's name, for the proxy kinds
  std::string reason;  // frpc's words, as written (escape before printing)
  std::string time;    // the line's time stamp as frpc wrote it, empty when it has none
};

// The event one line of frpc's log reports.
Event ClassifyLine(std::string_view line);

}  // namespace relaydeck::frpc
