#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace relaydeck::frpc {

// What a configuration says about reaching frps, frpc's admin API and its
// log, with frpc's own defaults for what it leaves out.
struct Settings {
  std::string serverAddr = "0.0.0.0";
  int serverPort = 7000;
  bool viaProxy = false;             // transport.proxyURL names a proxy
  std::optional<int> webServerPort;  // the admin API, when enabled
  std::optional<std::string> logTo;  // log.to, when it names a file rather than the console
};

// The settings of a TOML configuration; an error when the text is not TOML.
util::Result<Settings> ReadSettings(std::string_view configText);

}  // namespace relaydeck::frpc
