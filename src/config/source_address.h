#pragma once

// The words for a configuration source that is meant as an address but is
// not one relaydeck can download from.

#include <optional>
#include <string>
#include <string_view>

namespace relaydeck::config {

// Why source, shaped like an address ("scheme://…"), cannot be a
// configuration source: a scheme other than http and https, or the first
// character that must be percent-encoded (named with its encoding, never with
// the text around it: no secret is quoted). nullopt for a valid address and
// for text of any other shape (a path).
std::optional<std::string> WhyNotSourceAddress(std::string_view source);

}  // namespace relaydeck::config
