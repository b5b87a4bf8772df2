#include "frpc/settings.h"

// Parse errors as values, and none of the library's printing.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace relaydeck::frpc {

util::Result<Settings> ReadSettings(std::string_view configText) { return ReadSettings(configText, ReadContext{}); }

util::Result<Settings> ReadSettings(std::string_view configText, const ReadContext&) {
  toml::parse_result parsed = toml::parse(configText);
  if (!parsed) return util::Fail("toml: " + std::string(parsed.error().description()));
  Settings settings;
  if (auto addr = parsed["serverAddr"].value<std::string>(); addr && !addr->empty()) settings.serverAddr = *addr;
  if (auto port = parsed["serverPort"].value<int>(); port && *port != 0) settings.serverPort = *port;
  if (auto protocol = parsed["transport"]["protocol"].value<std::string>(); protocol && !protocol->empty())
    settings.protocol = *protocol;
  auto proxy = parsed["transport"]["proxyURL"].value<std::string>();
  settings.viaProxy = proxy && !proxy->empty();
  if (auto exit = parsed["loginFailExit"].value<bool>()) settings.loginFailExit = *exit;
  if (auto addr = parsed["webServer"]["addr"].value<std::string>(); addr && !addr->empty())
    settings.webServerAddr = *addr;
  if (auto port = parsed["webServer"]["port"].value<int>(); port && *port != 0) settings.webServerPort = *port;
  settings.webServerUser = parsed["webServer"]["user"].value_or(std::string());
  settings.webServerPassword = parsed["webServer"]["password"].value_or(std::string());
  if (auto to = parsed["log"]["to"].value<std::string>(); to && !to->empty() && *to != "console") settings.logTo = *to;
  if (auto level = parsed["log"]["level"].value<std::string>(); level && !level->empty()) settings.logLevel = *level;
  if (const toml::array* proxies = parsed["proxies"].as_array()) {
    for (const toml::node& node : *proxies) {
      const toml::table* table = node.as_table();
      if (!table) continue;
      ProxySettings p;
      p.name = (*table)["name"].value_or(std::string());
      if (auto type = (*table)["type"].value<std::string>(); type && !type->empty()) p.type = *type;
      if (auto ip = (*table)["localIP"].value<std::string>(); ip && !ip->empty()) p.localIP = *ip;
      p.localPort = (*table)["localPort"].value<int>();
      p.remotePort = (*table)["remotePort"].value<int>();
      settings.proxies.push_back(std::move(p));
    }
  }
  return settings;
}

}  // namespace relaydeck::frpc
