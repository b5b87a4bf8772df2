#include "net/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relaydeck::net {
namespace {

TEST(IsHTTPURL, ReadsTheTextAsAnRFC3986Reference) {
  struct Case {
    std::string text;
    bool url;
  };
  for (const Case& c : std::vector<Case>{
           {"http://example.com", true},
           {"https://example.com/frpc.toml", true},
           {"HTTP://EXAMPLE.COM/x", true},
           {"HttpS://example.com", true},
           {"http://example.com:8080/a?b=c#d", true},
           {"http://user:secret@example.com/x", true},
           {"http://127.0.0.1:80", true},
           {"http://[::1]:8080/", true},
           {"http://example.com:/x", true},   // an empty port is allowed
           {"http://:80/x", true},            // the host part keeps its port
           {"http://例子.example/x", true},   // internationalised names as UTF-8
           {"http://example.com/a b", true},  // white space after the host is sent encoded
           {"", false},
           {"ftp://example.com/x", false},
           {"file:///etc/passwd", false},
           {"http:example.com/x", false},
           {"http:/example.com/x", false},
           {"http:///x", false},
           {"http://", false},
           {"http://user@/x", false},
           {"http://example.com:http/x", false},
           {"http://example.com:80a", false},
           {"http://exa mple.com/", false},
           {"http://exa<mple.com/", false},
           {"http://user@name@example.com/", false},
           {"http://[::1/x", false},
           {"http://example.com/%zz", false},
           {"http://example.com/\x7f", false},
           {"http://example.com/a\tb", false},
           {"http://example.com/\n", false},
           {" http://example.com", false},
           {"//example.com/x", false},
           {"example.com/frpc.toml", false},
           {"1http://example.com", false},
       }) {
    EXPECT_EQ(IsHTTPURL(c.text), c.url) << c.text;
  }
}

TEST(HostPort, BracketsAnIPv6Address) {
  EXPECT_EQ(HostPort("127.0.0.1", 7000), "127.0.0.1:7000");
  EXPECT_EQ(HostPort("frps.example", 443), "frps.example:443");
  EXPECT_EQ(HostPort("::1", 7400), "[::1]:7400");
  EXPECT_EQ(HostPort("fe80::1%en0", 7000), "[fe80::1%en0]:7000");
}

}  // namespace
}  // namespace relaydeck::net
