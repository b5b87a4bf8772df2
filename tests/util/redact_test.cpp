// Hiding the secrets of a URL in the texts that quote it.
#include "util/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace relaydeck::util {
namespace {

TEST(RedactURL, HidesOnlyThePassword) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"https://user:secret@example.com/x", "https://user:***@example.com/x"},
           {"http://user:p%40ss@example.com:81/?q=a:b@c", "http://user:***@example.com:81/?q=a:b@c"},
           {"http://user@example.com/x", "http://user@example.com/x"},
           {"http://user:@example.com/x", "http://user:@example.com/x"},
           {"http://example.com/a:b@c", "http://example.com/a:b@c"},
           {"http://u:a@b@example.com:x/", "http://u:***@example.com:x/"},  // not a URL, still hidden
           {"no url at all", "no url at all"},
       }) {
    EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
  }
  // Cleaning a path turns "://" into ":/"; the password is still found.
  EXPECT_EQ(RedactPassword("open /w/http:/u:secret@h:x/y: no such file", "http://u:secret@h:x/y"),
            "open /w/http:/u:***@h:x/y: no such file");
  EXPECT_EQ(RedactPassword("secret alone is not a password form", "http://u:secret@h/"),
            "secret alone is not a password form");
}

}  // namespace
}  // namespace relaydeck::util
