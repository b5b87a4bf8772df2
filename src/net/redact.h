#pragma once

#include <string>
#include <string_view>

namespace relaydeck::net {

// The text with the user information of everything in it shaped like
// "scheme://user:password@" (shown as "user:***@") or "scheme://token@" (shown
// as "***@") hidden, and every value of such an address's query too
// ("?token=***&sig=***"; signed addresses carry their credentials there),
// also where a cleaned path left one slash of the two. For any text that may
// quote an address: a message, a server's words, a log line. An address that
// is not valid (a "#", "?" or "/" in the password) still has its user
// information found, up to the "@" before its host.
std::string RedactUserinfo(std::string_view text);

// RedactUserinfo(text), and besides every occurrence in text of source's
// secret (the password, or the user name given without one), as written and
// percent-decoded, and of the Basic credentials made from it, and of each of
// its query values of four characters or more: for messages that quote
// source, whether read as an address or as a path, or what its server sent.
std::string RedactSecrets(std::string_view text, std::string_view source);

}  // namespace relaydeck::net
