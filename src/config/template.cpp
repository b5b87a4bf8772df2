/*
 * Holds the built-in configuration text and a plain substring search for its token.
 */
#include "config/template.h"

namespace relaydeck::config {

const std::string_view defaultTemplate =
    "# 默认 frpc TOML 配置模板，请根据自身需求修改。\n"
    "serverAddr = \"frps.example.com\"\n"
    "serverPort = 7000\n"
    "\n"
    "[auth]\n"
    "token = \"fill-in-auth-secret-now\"\n"
    "\n"
    "[[proxies]]\n"
    "name = \"ssh\"\n"
    "type = \"tcp\"\n"
    "localIP = \"127.0.0.1\"\n"
    "localPort = 22\n"
    "remotePort = 6000\n"
    "\n";

// The search covers the whole text, so the token counts even inside a TOML comment.
bool HoldsPlaceholderToken(std::string_view configText) {
  return configText.find(kPlaceholderToken) != std::string_view::npos;
}

}  // namespace relaydeck::config
