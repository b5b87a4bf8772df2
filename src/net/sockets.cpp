#include "net/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

namespace relaydeck::net {

namespace {

// The address as IPv4 text when it is one (also when IPv4-mapped), else as given.
std::string plain(std::string_view address) {
  in6_addr v6{};
  const std::string text(address);
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    char v4[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &v6.s6_addr[12], v4, sizeof v4) != nullptr) return v4;
  }
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    char canonical[INET6_ADDRSTRLEN];
    if (::inet_ntop(AF_INET6, &v6, canonical, sizeof canonical) != nullptr) return canonical;
  }
  return text;
}

}  // namespace

bool SameAddress(std::string_view a, std::string_view b) { return plain(a) == plain(b); }

}  // namespace relaydeck::net
