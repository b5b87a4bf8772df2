#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::frpc {

// One proxy of a configuration, as frpc reads it.
struct ProxySettings {
  std::string name;
  std::string type = "tcp";  // tcp, udp, http, https, stcp, sudp, xtcp, tcpmux
  std::string localIP = "127.0.0.1";
  std::optional<int> localPort;
  std::optional<int> remotePort;
};

// What a configuration says about reaching frps, frpc's admin API, its log
// and its proxies, with frpc's own defaults for what it leaves out.
struct Settings {
  std::string serverAddr = "0.0.0.0";
  int serverPort = 7000;
  std::string protocol = "tcp";  // transport.protocol: tcp, kcp, quic, websocket, wss
  bool viaProxy = false;         // transport.proxyURL names a proxy
  bool loginFailExit = true;     // frpc ends when its first login fails
  std::string webServerAddr = "127.0.0.1";
  std::optional<int> webServerPort;  // the admin API, when enabled
  std::string webServerUser;
  std::string webServerPassword;  // a secret: never printed
  std::optional<std::string> logTo;  // log.to, when it names a file rather than the console
  std::string logLevel = "info";
  std::vector<ProxySettings> proxies;  // includes' proxies too
  // Names the configuration takes from the environment ({{ .Envs.NAME }}).
  std::vector<std::string> envNames;
  // The proxy (transport.proxyURL, else http_proxy); may hold a password: never printed as is.
  std::string proxyURL;
  bool legacyIni = false;  // the legacy INI format, whose keys have names of their own
};

// Where a configuration is read from: the values of its environment
// templates, and the directory its relative includes are taken from.
struct ReadContext {
  std::function<std::optional<std::string>(std::string_view)> getenv;
  std::string baseDir;
};

// The settings of a configuration, read as frpc reads it; an error saying
// why when it cannot be read that way.
util::Result<Settings> ReadSettings(std::string_view configText);
util::Result<Settings> ReadSettings(std::string_view configText, const ReadContext& context);

// The settings frpc reads only at its start that differ between two texts of
// a configuration: everything but its proxies and visitors (and includes and
// start, which choose them), which a reload through the admin API re-reads.
// Each is named by its key path as written ("serverAddr", "auth.token",
// "webServer.port"; INI: "server_addr"), in key order, then those only
// before has; values are never named. An error when either text cannot
// be read as frpc reads it.
util::Result<std::vector<std::string>> StartOnlyChanges(std::string_view before, std::string_view after,
                                                        const ReadContext& context);

// The context of an frpc that this process starts in baseDir: it inherits
// this process's environment.
ReadContext ProcessContext(std::string baseDir);

// The settings of env's deployed configuration, as the frpc that -start
// launches in BaseDir reads it; the file's error when it cannot be read.
util::Result<Settings> ReadDeployedSettings(const util::Environment& env);

}  // namespace relaydeck::frpc
