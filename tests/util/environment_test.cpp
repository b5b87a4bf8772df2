/*
 * Checks how paths are cleaned, which paths follow from a base directory, and which base an
 * install picks. The first two tests work on plain strings and need no directory to exist. The
 * last two run the program itself in a sandbox, because its choice depends on the PWD and the
 * working directory a process starts with.
 */
#include "util/environment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "support/sandbox.h"
#include "util/path.h"

namespace relaydeck::util {
namespace {

TEST(Path, CleanJoinAndParent) {
  struct Case {
    std::string in, clean, parent;
  };
  for (const Case& c : std::vector<Case>{{"", ".", "."},
                                         {"/", "/", "/"},
                                         {"/../x", "/x", "/"},
                                         {"a//b/./c/", "a/b/c", "a/b/c"},
                                         {"a/../..", "..", "a/.."},
                                         {"frpc.toml", "frpc.toml", "."},
                                         {"/frpc", "/frpc", "/"},
                                         {"/a/b/../c", "/a/c", "/a/b/.."}}) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    // The parent is the text before the last slash, then cleaned. So "a//b/./c/" gives "a/b/c",
    // its trailing slash being the last one, and "a/../.." gives "a/..", which cleans to ".".
    EXPECT_EQ(ParentDir(c.in), CleanPath(c.parent)) << c.in;
  }
  // An empty part adds no slash, so the result stays relative, and a root part does not double its
  // slash.
  EXPECT_EQ(JoinPath({"", "frpc"}), "frpc");
  EXPECT_EQ(JoinPath({"/", "frpc"}), "/frpc");
  EXPECT_EQ(JoinPath({"/u/./x//", "frpc", "frpc.toml"}), "/u/x/frpc/frpc.toml");
}

TEST(Environment, DerivesEveryPathFromTheBase) {
  Environment env = EnvironmentFor("/Users/demo/edge");
  EXPECT_EQ(env.OS, "darwin");
  EXPECT_EQ(env.Arch, "arm64");
  EXPECT_EQ(env.FrpcDir, "/Users/demo/edge/frpc");
  EXPECT_EQ(env.BinaryPath, "/Users/demo/edge/frpc/frpc");
  EXPECT_EQ(env.ConfigPath, "/Users/demo/edge/frpc/frpc.toml");
  EXPECT_EQ(env.PIDFilePath, "/Users/demo/edge/frpc/frpc.pid");
  EXPECT_EQ(env.LogFilePath, "/Users/demo/edge/frpc/frpc.log");
  EXPECT_EQ(env.AutostartKind, "launchd");

  Environment unknown = EnvironmentFor("");
  EXPECT_EQ(unknown.BaseDir, "");
  EXPECT_EQ(unknown.FrpcDir, "frpc");
  EXPECT_EQ(unknown.LogFilePath, "frpc/frpc.log");
  EXPECT_EQ(EnvironmentFor("/").BinaryPath, "/frpc/frpc");
  // The base is kept as it was given; only the paths derived from it are cleaned.
  Environment messy = EnvironmentFor("/a/./b//");
  EXPECT_EQ(messy.BaseDir, "/a/./b//");
  EXPECT_EQ(messy.FrpcDir, "/a/b/frpc");
}

// The working directory rule, observed through the program's install line.
TEST(Environment, PwdIsUsedOnlyWhenItNamesTheWorkingDirectory) {
  testing::Sandbox sandbox;
  const std::string link = sandbox.root() + "/link";
  ASSERT_EQ(symlink(sandbox.work().c_str(), link.c_str()), 0);
  struct Case {
    std::string pwd, base;
  };
  for (const Case& c : std::vector<Case>{{link, link},
                                         {link + "/./", link + "/./"},
                                         {sandbox.home(), sandbox.work()},
                                         {"work", sandbox.work()}}) {
    // Every row that passes installs into the same real directory, whatever name it goes by, so
    // the copy of the row before has to go first.
    std::filesystem::remove_all(sandbox.Frpc());
    auto r = sandbox.Relaydeck({"-install"}, {.env = {{"PWD", c.pwd}}});
    EXPECT_EQ(r.out, "frpc 已安装到：" + CleanPath(c.base + "/frpc/frpc") + "（版本：" STANDIN_FRPC_VERSION "）\n") << c.pwd;
  }
}

TEST(Environment, GoneWorkingDirectoryGivesRelativePaths) {
  testing::Sandbox sandbox;
  const std::string gone = sandbox.root() + "/gone";
  // The arguments after the script become $0, the program, and $1, the directory. The shell enters
  // the directory, removes it and then execs, so the program starts where no path can be resolved.
  auto r = sandbox.Run("/bin/sh", {"-c", "mkdir \"$1\" && cd \"$1\" && rmdir \"$1\" && exec \"$0\" -install",
                                   testing::ProgramPath(), gone});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.find("frpc/frpc"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("安装 frpc 失败：创建 frpc 目标目录失败: mkdir frpc: "), std::string::npos) << r.err;
}

}  // namespace
}  // namespace relaydeck::util
