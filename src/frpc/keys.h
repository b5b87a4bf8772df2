#pragma once

#include <string_view>

#include "frpc/settings.h"

// The keys relaydeck's advice names, as the configuration's own format spells
// them: frp's current keys (TOML, YAML, JSON) or legacy INI's, which frpc
// reads instead (advice naming the other format's keys changes nothing).
namespace relaydeck::frpc {

struct KeyNames {
  std::string_view serverAddr, serverPort, token, proxyURL;
  std::string_view tcpMux, tlsEnable;
  std::string_view webServerAddr, webServerPort, webServerUser, webServerPassword;
  std::string_view remotePort, localIP, localPort;
  // Where a setting of the whole client is added: "" at the top, "[common] 节中" for INI.
  std::string_view commonPlace;
};

// The keys of the current formats.
const KeyNames& CurrentKeys();
// The keys of settings' format.
const KeyNames& KeysOf(const Settings& settings);

}  // namespace relaydeck::frpc
