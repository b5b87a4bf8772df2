#pragma once

// Addresses read as RFC 3986 reads them: which ones are http or https
// addresses, and why text shaped like an address is not one.

#include <optional>
#include <string>
#include <string_view>

namespace relaydeck::net {

// Whether a and b are equal but for the case of ASCII letters, as schemes,
// host names and header names compare.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// True for an absolute http or https URL with a non-empty host: the text is
// read as an RFC 3986 reference, unchanged, and anything malformed is false.
bool IsHTTPURL(std::string_view s);

// What is wrong with text shaped like an address ("scheme://…") that
// IsHTTPURL does not take. Facts only: the caller words them.
struct URLProblem {
  enum class Kind {
    kScheme,            // a scheme other than http and https (scheme names it)
    kControlCharacter,  // a control character anywhere
    kUnencoded,         // a character of the user name or password that must be percent-encoded
    kNoHost,
    kInvalidHostPort,
    kInvalidEscape,     // a "%" after the host not followed by two hex digits
    kOther,
  };
  Kind kind = Kind::kOther;
  std::string scheme;     // kScheme: as written
  std::string character;  // kUnencoded: the whole UTF-8 character, never the text around it
};

// Why s, shaped like an address, is not one IsHTTPURL takes; nullopt for a
// valid address and for text of any other shape (a path).
std::optional<URLProblem> WhyNotHTTPURL(std::string_view s);

// "host:port", an IPv6 address in brackets ("[::1]:7000") as an address
// writes it.
std::string HostPort(std::string_view host, int port);

// bytes percent-encoded, every byte of them ("%20" for a space).
std::string PercentEncoded(std::string_view bytes);

}  // namespace relaydeck::net
