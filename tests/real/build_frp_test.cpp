// scripts/build-frp when it cannot build: no go, a go too old, a module the
// proxy will not give. It says what is missing and leaves nothing in OUTDIR.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

// The directory of the go on the tests' own PATH; "" when there is none.
std::string goDirectory() {
  std::stringstream path(getenv("PATH") ? getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) {
    if (!dir.empty() && access((dir + "/go").c_str(), X_OK) == 0) return dir;
  }
  return "";
}

class BuildFrp : public ::testing::Test {
 protected:
  RunResult build(const RunOptions& options) const {
    return sandbox.Run(TestSourceDir() + "/../scripts/build-frp", {"linux", "amd64", out()}, options);
  }
  std::string out() const { return sandbox.root() + "/out"; }
  bool outEmpty() const {
    return !Exists(out()) || std::filesystem::directory_iterator(out()) == std::filesystem::directory_iterator();
  }

  Sandbox sandbox;  // its PATH holds no go
};

TEST_F(BuildFrp, WithoutGoItSaysSo) {
  const RunResult r = build({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "build-frp: go is not on PATH; frp 0.65.0 needs Go 1.24 or newer (https://go.dev/dl/)\n");
  EXPECT_TRUE(outEmpty());
}

TEST_F(BuildFrp, AGoTooOldIsNamed) {
  WriteFile(sandbox.bin() + "/go", "#!/bin/sh\necho go1.23.9\n", 0755);
  const RunResult r = build({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "build-frp: " + sandbox.bin() + "/go is go1.23.9; frp 0.65.0 needs Go 1.24 or newer\n");
  EXPECT_TRUE(outEmpty());
}

// scripts/deps.sh, which scripts/test and scripts/demo run first: Debian's
// golang-go when no go is on PATH, and an older go named with what to install.
TEST_F(BuildFrp, TheSetUpInstallsGoOrNamesTheOneTooOld) {
  auto requireGo = [&](const std::string& installs) {
    // The package installer stands in for apt-get: it records what it was asked
    // for and, like golang-go, may leave a go on PATH.
    const std::string script = "source '" + TestSourceDir() + "/../scripts/deps.sh'\n"
                               "relaydeck_install_packages() { echo \"install $*\"; " + installs + " }\n"
                               "relaydeck_require_go\n";
    return sandbox.Run("/bin/bash", {"-c", script});
  };
  const std::string go = sandbox.bin() + "/go";
  const std::string fresh = "printf '#!/bin/sh\\necho go1.24.4\\n' > " + go + "; chmod 755 " + go + ";";

  RunResult installed = requireGo(fresh);
  EXPECT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(installed.out, "install golang-go\n");
  EXPECT_EQ(installed.err, "");

  RunResult present = requireGo("");
  EXPECT_EQ(present.exitCode, 0) << present.err;
  EXPECT_EQ(present.out, "") << "a go on PATH is not installed again";

  WriteFile(go, "#!/bin/sh\necho go1.19.8\n", 0755);
  RunResult old = requireGo("");
  EXPECT_EQ(old.exitCode, 1);
  EXPECT_EQ(old.out, "");
  EXPECT_EQ(old.err, "deps: " + go + " is go1.19.8, older than the Go 1.24 that building frp 0.65.0 needs; install golang-go "
                     "from Debian 13 or later, or Go 1.24 or later from https://go.dev/dl/, and put it first on PATH\n");

  ASSERT_EQ(unlink(go.c_str()), 0);
  RunResult none = requireGo("");
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "install golang-go\n");
  EXPECT_TRUE(none.err.starts_with("deps: go is not on PATH, also after installing golang-go")) << none.err;
}

// An empty module cache and a proxy that answers nothing: the module and the
// proxy's answer are named, and no program lands in OUTDIR.
TEST_F(BuildFrp, AModuleTheProxyRefusesIsNamedAndNothingIsLeft) {
  const std::string go = goDirectory();
  if (go.empty()) GTEST_SKIP() << "no go on PATH";
  const std::string module = TestSourceDir() + "/../third_party/frp";
  const std::string goMod = ReadFile(module + "/go.mod"), goSum = ReadFile(module + "/go.sum");
  const RunResult r = build({.env = {{"PATH", go + ":/usr/bin:/bin"},
                                     {"GOPROXY", "off"},
                                     {"GOFLAGS", "-modcacherw"},
                                     {"GOMODCACHE", sandbox.root() + "/modules"},
                                     {"GOCACHE", sandbox.root() + "/cache"}},
                             .timeout = 120s});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("github.com/fatedier/frp"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("GOPROXY=off"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("build-frp: building frpc for linux/amd64 from github.com/fatedier/frp v0.65.0 failed"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(outEmpty());
  // go.mod and go.sum are read, never rewritten.
  EXPECT_EQ(ReadFile(module + "/go.mod"), goMod);
  EXPECT_EQ(ReadFile(module + "/go.sum"), goSum);
}

}  // namespace
}  // namespace relaydeck::testing
