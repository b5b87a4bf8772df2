// Bringing the installed frpc up to the embedded one: -install points the way,
// -update-binary replaces the file atomically around a running frpc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "e2e/e2e.h"

namespace relaydeck::testing::e2e {
namespace {

class UpdateBinary : public EndToEnd {
 protected:
  void installPrevious() { WriteFile(binary(), ReadFile(StandinPreviousFrpcPath()), 0755); }
};

TEST_F(UpdateBinary, InstallOverADifferentFilePointsToTheUpdate) {
  installPrevious();
  const std::string previous = ReadFile(binary());
  expectLine(run({"-install"}), "检测到已存在 frpc，可执行路径：" + binary() + "\n已安装的 frpc 与内置版本不同，可执行 -update-binary 更新。\n");
  EXPECT_EQ(ReadFile(binary()), previous) << "-install replaced an existing file";
}

}  // namespace
}  // namespace relaydeck::testing::e2e
