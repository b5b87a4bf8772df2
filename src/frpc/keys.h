#pragma once

#include <string>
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
  std::string_view logTo, logLevel;
  std::string_view webServerSection;  // the admin API's settings as a group
  std::string_view quote;             // around a string value: INI writes none
  // Where a setting of the whole client goes, after the file's name: " 中"
  // (the top), or INI's " 的 [common] 节中".
  std::string_view commonPlace;
};

// The keys of the current formats.
const KeyNames& CurrentKeys();
// The keys of settings' format.
const KeyNames& KeysOf(const Settings& settings);

// The admin API's settings to add, in keys' spelling: address, port, user and
// password, passwordNote right after the password's key.
std::string AdminApiSettings(const KeyNames& keys, std::string_view passwordNote = "");

}  // namespace relaydeck::frpc
