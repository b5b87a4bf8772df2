#pragma once

#include <string>
#include <string_view>

namespace relaydeck::util {

// The URL with the password of its user information replaced by "***", so it
// can appear in a message; a URL without a password comes back unchanged.
std::string RedactURL(std::string_view url);

// The text with every "user:password@" form of url's password (as written or
// percent-decoded) shown as "user:***@", and the Basic credentials made from
// them as "***"; for messages that quote something derived from url.
std::string RedactPassword(std::string_view text, std::string_view url);

}  // namespace relaydeck::util
