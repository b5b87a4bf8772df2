#include "frpc/settings.h"

// Parse errors as values, and none of the library's printing.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/toml.h>

namespace relaydeck::frpc {

util::Result<Settings> ReadSettings(std::string_view configText) {
  toml::parse_result parsed = toml::parse(configText);
  if (!parsed) return util::Fail("toml: " + std::string(parsed.error().description()));
  Settings settings;
  if (auto addr = parsed["serverAddr"].value<std::string>(); addr && !addr->empty()) settings.serverAddr = *addr;
  if (auto port = parsed["serverPort"].value<int>(); port && *port != 0) settings.serverPort = *port;
  auto proxy = parsed["transport"]["proxyURL"].value<std::string>();
  settings.viaProxy = proxy && !proxy->empty();
  if (auto port = parsed["webServer"]["port"].value<int>(); port && *port != 0) settings.webServerPort = *port;
  if (auto to = parsed["log"]["to"].value<std::string>(); to && !to->empty() && *to != "console") settings.logTo = *to;
  return settings;
}

}  // namespace relaydeck::frpc
