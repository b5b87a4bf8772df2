/*
 * Holds two constant tables of key spellings, one for frp's current formats and one for its legacy
 * INI, and builds advice from them. KeysOf picks the table by the settings' legacyIni flag, and
 * AdminApiSettings takes whichever table it is given, so the same advice comes out in either
 * spelling.
 */
#include "frpc/keys.h"

namespace relaydeck::frpc {

namespace {

// Designated initializers must follow the order in which KeyNames declares its members.
constexpr KeyNames kCurrent{
    .serverAddr = "serverAddr",
    .serverPort = "serverPort",
    .token = "auth.token",
    .proxyURL = "transport.proxyURL",
    .tcpMux = "transport.tcpMux",
    .tlsEnable = "transport.tls.enable",
    .webServerAddr = "webServer.addr",
    .webServerPort = "webServer.port",
    .webServerUser = "webServer.user",
    .webServerPassword = "webServer.password",
    .remotePort = "remotePort",
    .localIP = "localIP",
    .localPort = "localPort",
    .logTo = "log.to",
    .logLevel = "log.level",
    .webServerSection = "webServer",
    .quote = "\"",
    .commonPlace = " 中",
};

// frp's legacy client configuration: [common] and one section per proxy.
constexpr KeyNames kLegacyIni{
    .serverAddr = "server_addr",
    .serverPort = "server_port",
    .token = "token",
    .proxyURL = "http_proxy",
    .tcpMux = "tcp_mux",
    .tlsEnable = "tls_enable",
    .webServerAddr = "admin_addr",
    .webServerPort = "admin_port",
    .webServerUser = "admin_user",
    .webServerPassword = "admin_pwd",
    .remotePort = "remote_port",
    .localIP = "local_ip",
    .localPort = "local_port",
    .logTo = "log_file",
    .logLevel = "log_level",
    .webServerSection = "admin_*",
    .quote = "",
    .commonPlace = " 的 [common] 节中",
};

}  // namespace

const KeyNames& CurrentKeys() { return kCurrent; }

// Both tables are static, so the reference outlives settings.
const KeyNames& KeysOf(const Settings& settings) { return settings.legacyIni ? kLegacyIni : kCurrent; }

std::string AdminApiSettings(const KeyNames& keys, std::string_view passwordNote) {
  const std::string quote(keys.quote);
  return std::string(keys.webServerAddr) + " = " + quote + "127.0.0.1" + quote + "、" + std::string(keys.webServerPort) +
         " = 7400、" + std::string(keys.webServerUser) + " 与 " + std::string(keys.webServerPassword) +
         std::string(passwordNote);
}

}  // namespace relaydeck::frpc
