#pragma once

#include <string_view>

namespace relaydeck::config {

// The built-in frpc.toml: server address and port, token authentication and
// one TCP proxy for ssh. Users edit the placeholders after deploying it.
extern const std::string_view defaultTemplate;

// The template's token: a configuration that still holds it was never edited.
inline constexpr std::string_view kPlaceholderToken = "fill-in-auth-secret-now";

// The template's server name: a serverAddr that still names it reaches no frps.
inline constexpr std::string_view kPlaceholderServer = "frps.example.com";

bool HoldsPlaceholderToken(std::string_view configText);

}  // namespace relaydeck::config
