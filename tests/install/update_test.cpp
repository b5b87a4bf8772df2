// How the installed frpc compares with the embedded one, byte for byte and
// without ever blocking on what is not a regular file.
#include "install/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace relaydeck::install {
namespace {

TEST(CompareWithPayload, EveryKindOfInstalledFile) {
  testing::Sandbox sandbox;
  const std::string path = sandbox.work() + "/frpc";
  std::vector<unsigned char> payload(200000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7);
  const std::string same(payload.begin(), payload.end());

  EXPECT_EQ(CompareWithPayload(path, payload), Comparison::kMissing);
  const std::pair<std::string, Comparison> files[] = {
      {same, Comparison::kSame},
      {same.substr(0, same.size() - 1) + "x", Comparison::kDifferent},  // the last byte, past the first chunk
      {same.substr(0, 100), Comparison::kDifferent},
      {same + "x", Comparison::kDifferent},
      {"", Comparison::kDifferent},
  };
  for (const auto& [content, expected] : files) {
    testing::WriteFile(path, content, 0755);
    EXPECT_EQ(CompareWithPayload(path, payload), expected) << content.size();
  }

  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  EXPECT_EQ(CompareWithPayload(path, payload), Comparison::kNotAFile);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(CompareWithPayload(path, payload), Comparison::kNotAFile);
}

}  // namespace
}  // namespace relaydeck::install
