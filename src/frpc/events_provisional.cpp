// Provisional: stands in for the classifier of frpc's log words until it lands
// from its own branch (src/frpc/events.cpp); remove this file then.
#include <string>
#include <string_view>

#include "frpc/events.h"

namespace relaydeck::frpc {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Strips colour at the two ends and leaves any inside the line. ClassifyLine needs this first,
// because it reads the time stamp at fixed offsets and tests one message with starts_with.
std::string_view withoutColour(std::string_view line) {
  while (line.starts_with("\x1b[")) {
    const std::size_t end = line.find('m');
    // npos + 1 wraps to 0, so without this break an unfinished sequence would remove nothing and
    // loop forever.
    if (end == std::string_view::npos) break;
    line.remove_prefix(end + 1);
  }
  while (line.ends_with("\x1b[0m")) line.remove_suffix(4);
  return line;
}

// The name in the last "[...]" before at.
std::string lastBracket(std::string_view line, std::size_t at) {
  // rfind includes at itself, so at may be the closing bracket: "[web] start proxy success"
  // matches at 4 and yields "web".
  const std::size_t close = line.rfind(']', at);
  if (close == std::string_view::npos) return "";
  const std::size_t open = line.rfind('[', close);
  if (open == std::string_view::npos) return "";
  return std::string(line.substr(open + 1, close - open - 1));
}

}  // namespace

Event ClassifyLine(std::string_view raw) {
  const std::string_view line = withoutColour(raw);
  Event event;
  // The stamp fills 23 characters, as in "2006-01-02 15:04:05.000". The size test comes first so
  // that indexes 4 and 10 exist.
  if (line.size() > 23 && line[4] == '-' && line[10] == ' ') event.time = std::string(line.substr(0, 23));
  if (std::size_t at = line.find("login to server success"); at != std::string_view::npos) {
    event.kind = Event::Kind::kLoginSuccess;
  } else if (at = line.find("connect to server error: "); at != std::string_view::npos) {
    event.reason = std::string(line.substr(at + 25));
    // Words of a failed dial or lookup mean frps was not reached; any other reason counts as frps
    // refusing the login.
    const bool network = contains(event.reason, "dial ") || contains(event.reason, "i/o timeout") ||
                         contains(event.reason, "no such host") || contains(event.reason, "connection refused");
    event.kind = network ? Event::Kind::kConnectFailed : Event::Kind::kLoginFailed;
  } else if (at = line.find("] start error: "); at != std::string_view::npos) {
    event.kind = Event::Kind::kProxyFailed;
    event.proxy = lastBracket(line, at);
    event.reason = std::string(line.substr(at + 15));
  } else if (at = line.find("] start proxy success"); at != std::string_view::npos) {
    event.kind = Event::Kind::kProxyStarted;
    event.proxy = lastBracket(line, at);
  } else if (at = line.find("connect to local service "); at != std::string_view::npos) {
    event.kind = Event::Kind::kLocalServiceFailed;
    event.proxy = lastBracket(line, at - 1);
    const std::size_t error = line.find("error: ", at);
    // Without an "error: " part the reason keeps the message from "connect to local service" on,
    // so it is not left empty.
    event.reason = std::string(error == std::string_view::npos ? line.substr(at) : line.substr(error + 7));
  } else if (line.starts_with("login to the server failed: ")) {
    event.kind = Event::Kind::kFatal;
    // The whole line is kept here, prefix included, unlike the reasons above.
    event.reason = std::string(line);
  }
  return event;
}

}  // namespace relaydeck::frpc
