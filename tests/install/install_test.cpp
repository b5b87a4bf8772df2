#include "install/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "install/payload.h"
#include "support/faults.h"
#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::testing {
namespace {

TEST(Install, FirstRunWritesThePayloadSecondRunLeavesItAlone) {
  Sandbox sandbox;
  RunResult first = sandbox.Relaydeck({"-install"});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, "frpc 已安装到：" + sandbox.work() + "/frpc/frpc（版本：" STANDIN_FRPC_VERSION "）\n");
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(ReadFile(sandbox.Frpc("frpc")), ReadFile(StandinFrpcPath()));
  EXPECT_EQ(FileMode(sandbox.Frpc()), 0755u);
  EXPECT_EQ(FileMode(sandbox.Frpc("frpc")), 0755u);

  struct stat before{};
  stat(sandbox.Frpc("frpc").c_str(), &before);
  RunResult second = sandbox.Relaydeck({"-install"});
  EXPECT_EQ(second.out, "检测到已存在 frpc，可执行路径：" + sandbox.work() + "/frpc/frpc\n");
  struct stat after{};
  stat(sandbox.Frpc("frpc").c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// A runnable file is installed, whatever it holds; anything else is no
// installation and is left as it is.
TEST(Install, OnlyARunnableFileCountsAsPresent) {
  Sandbox sandbox;
  const util::Environment env = util::EnvironmentFor(sandbox.work());
  const std::vector<unsigned char> bytes{'x'};
  WriteFile(env.BinaryPath, "#!/bin/sh\n", 0700);
  EXPECT_EQ(install::EnsureFrpcBinary(env, bytes), false);
  ASSERT_EQ(chmod(env.BinaryPath.c_str(), 0600), 0);
  auto unrunnable = install::EnsureFrpcBinary(env, bytes);
  ASSERT_FALSE(unrunnable);
  EXPECT_EQ(unrunnable.error().message(), "frpc 可执行文件没有执行权限：" + env.BinaryPath + "，请执行 -update-binary 重新写入");
  EXPECT_EQ(ReadFile(env.BinaryPath), "#!/bin/sh\n");
  EXPECT_EQ(FileMode(env.BinaryPath), 0600u);
}

TEST(Install, ModeFollowsTheUmask) {
  Sandbox sandbox;
  RunResult r = sandbox.Run("/bin/sh", {"-c", "umask 027 && exec \"$0\" -install", ProgramPath()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(FileMode(sandbox.Frpc("frpc")), 0750u);
}

TEST(Install, FailuresNameTheStepThatFailed) {
  {
    Sandbox sandbox;
    WriteFile(sandbox.Frpc(), "not a directory");
    RunResult r = sandbox.Relaydeck({"-install"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "安装 frpc 失败：检查 frpc 目标路径失败: stat " + sandbox.Frpc("frpc") + ": not a directory\n");
  }
  {
    Sandbox sandbox;  // the working directory is root's; the program runs as nobody
    RunResult r = sandbox.Relaydeck({"-install"}, {.asNobody = true});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "安装 frpc 失败：创建 frpc 目标目录失败: mkdir " + sandbox.Frpc() + ": permission denied\n");
  }
  {
    Sandbox sandbox;
    mkdir(sandbox.Frpc().c_str(), 0755);
    RunResult r = sandbox.Relaydeck({"-install"}, {.asNobody = true});
    EXPECT_EQ(NormalizeTempNames(r.err),
              "安装 frpc 失败：写入 frpc 二进制失败: open " + sandbox.Frpc("tmp-N") + ": permission denied\n");
    EXPECT_FALSE(Exists(sandbox.Frpc("frpc")));
  }
}

// A payload outside the program image cannot be copied from the program file
// and is written from memory instead.
TEST(Install, PayloadOutsideTheImageIsWrittenFromMemory) {
  Sandbox sandbox;
  const std::vector<unsigned char> bytes{'#', '!', 0, 1, 2, 0xFF};
  auto created = install::EnsureFrpcBinary(util::EnvironmentFor(sandbox.work()), bytes);
  ASSERT_TRUE(created);
  EXPECT_TRUE(*created);
  EXPECT_EQ(ReadFile(sandbox.Frpc("frpc")), std::string(bytes.begin(), bytes.end()));
}

TEST(Install, EmptyPayloadAndForeignPlatformFailBeforeLookingAtThePath) {
  Sandbox sandbox;
  util::Environment env = util::EnvironmentFor(sandbox.work());
  auto empty = install::EnsureFrpcBinary(env, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "embedded frpc binary is empty");
  EXPECT_FALSE(Exists(sandbox.Frpc()));

  env.Arch = "amd64";
  auto foreign = install::EnsureFrpcBinary(env);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(install::ErrUnsupportedPlatform()));
  EXPECT_FALSE(install::FrpcPayload().empty());
}

}  // namespace
}  // namespace relaydeck::testing
