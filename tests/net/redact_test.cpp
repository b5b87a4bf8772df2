// Hiding the secrets of an address in the texts that quote it.
#include "net/redact.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace relaydeck::net {
namespace {

TEST(RedactUserinfo, HidesThePasswordOrTheLoneTokenOfEveryAddressInAText) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"https://user:secret@example.com/x", "https://user:***@example.com/x"},
           {"https://TOKEN@example.com/x", "https://***@example.com/x"},
           {"http://user:p%40ss@example.com:81/?q=a:b@c", "http://user:***@example.com:81/?q=***"},
           {"http://user:@example.com/x", "http://user:@example.com/x"},
           {"http://example.com/a:b@c", "http://example.com/a:b@c"},  // an "@" in a valid address's path
           {"https://example.com/@alice/frpc.toml", "https://example.com/@alice/frpc.toml"},
           {"no address at all: a@b, x:/y", "no address at all: a@b, x:/y"},
           // Not valid addresses: the user information still ends at the "@" before the host.
           {"http://u:a@b@example.com:x/", "http://u:***@example.com:x/"},
           {"http://alice:pa#ss@host/frpc.toml", "http://alice:***@host/frpc.toml"},
           {"http://alice:p?ss@host/frpc.toml", "http://alice:***@host/frpc.toml"},
           {"http://alice:pa/ss@host/frpc.toml", "http://alice:***@host/frpc.toml"},
           {"https://TO#KEN@host/x", "https://***@host/x"},
           // A cleaned path keeps one slash; free text ends an address at a blank or a quote.
           {"open /w/http:/alice:pa#ss@host/frpc.toml: no such file", "open /w/http:/alice:***@host/frpc.toml: no such file"},
           {"GET ftp://a:1@h/ and \"git+ssh://tok@h\" then me@example.com",
            "GET ftp://a:***@h/ and \"git+ssh://***@h\" then me@example.com"},
           {"proxyURL = 'socks5://u:p@127.0.0.1:1080'", "proxyURL = 'socks5://u:***@127.0.0.1:1080'"},
       }) {
    EXPECT_EQ(RedactUserinfo(c.in), c.out) << c.in;
  }
}

// Signed addresses carry their credentials in the query: every value is hidden,
// the names and the rest of the text stay.
TEST(RedactUserinfo, HidesEveryQueryValueOfEveryAddressInAText) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"GET http://127.0.0.1:1/x.toml?token=querySECRET&sig=abc: Failed to connect to 127.0.0.1 port 1",
            "GET http://127.0.0.1:1/x.toml?token=***&sig=***: Failed to connect to 127.0.0.1 port 1"},
           {"https://h/x?SECRET#part", "https://h/x?***#part"},
           {"https://h/x?a=&b&=c&&d=e", "https://h/x?a=&***&=***&&d=***"},
           {"https://u:p@h/x?a=1 and 'http://h/?k=v' then ?plain=text", "https://u:***@h/x?a=*** and 'http://h/?k=***' then ?plain=text"},
           {"https://h/x? and https://h/y", "https://h/x? and https://h/y"},
           {"open /w/http:/h/x.toml?token=t: no such file", "open /w/http:/h/x.toml?token=***: no such file"},
           {"redirect to http://h/next?sig=a:b:", "redirect to http://h/next?sig=***:"},
       }) {
    EXPECT_EQ(RedactUserinfo(c.in), c.out) << c.in;
  }
}

// A long line of a log, many "scheme:/" in one word, is read once, not once per colon.
TEST(RedactUserinfo, ALongWordOfSchemesTakesNoTime) {
  std::string line;
  for (int i = 0; i < 200000; ++i) line += "x:/";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RedactUserinfo(line), line);
  // Reading it once per colon would take minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// What a server or the file system says about the source: every occurrence of
// its secret, as written and decoded, and the Basic credentials made from it.
TEST(RedactSecrets, HidesEveryOccurrenceOfTheSourcesSecret) {
  struct Case {
    std::string text, source, out;
  };
  for (const Case& c : std::vector<Case>{
           {"wrong password pa$$w0rd for admin", "http://admin:pa%24%24w0rd@h/x", "wrong password *** for admin"},
           {"pa%24%24w0rd or pa$$w0rd", "http://admin:pa%24%24w0rd@h/x", "*** or ***"},
           {"Authorization: Basic YWRtaW46cGEkJHcwcmQ=", "http://admin:pa%24%24w0rd@h/x", "Authorization: Basic ***"},
           {"token ghp_abc123 is expired", "https://ghp_abc123@h/x", "token *** is expired"},
           {"Basic Z2hwX2FiYzEyMzo=", "https://ghp_abc123@h/x", "Basic ***"},
           // A source read as a path: the password with a "#" or a blank, found whole.
           {"open /w/http:/alice:pa#ss@host/frpc.toml: no such file", "http://alice:pa#ss@host/frpc.toml",
            "open /w/http:/alice:***@host/frpc.toml: no such file"},
           {"open /w/http:/alice:pa ss@host/x: no such file", "http://alice:pa ss@host/x",
            "open /w/http:/alice:***@host/x: no such file"},
           // The user name beside a password is not the secret; an empty password hides nothing.
           {"admin may not read /x", "http://admin:pw@h/x", "admin may not read /x"},
           {"admin may not read /x", "http://admin:@h/x", "admin may not read /x"},
           {"secret", "not an address with secret@h", "secret"},
           // The source's query values of four characters or more, wherever they stand.
           {"bad signature querySECRET (sig abc)", "http://h/x?token=querySECRET&sig=abc",
            "bad signature *** (sig abc)"},
           {"key a b", "http://h/x?key=a%20b", "key ***"},
       }) {
    EXPECT_EQ(RedactSecrets(c.text, c.source), c.out) << c.text;
  }
}

}  // namespace
}  // namespace relaydeck::net
