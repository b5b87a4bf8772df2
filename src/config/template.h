#pragma once

#include <string_view>

namespace relaydeck::config {

// The built-in frpc.toml: server address and port, token authentication and
// one TCP proxy for ssh. Users edit the placeholders after deploying it.
extern const std::string_view defaultTemplate;

}  // namespace relaydeck::config
