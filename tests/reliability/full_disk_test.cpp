// A file system that fills up half-way through a write: every write the
// program makes fails with a clear line and leaves the earlier files whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/faults.h"
#include "support/orphan_reaper.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

// Room for the stand-in frpc of any build (a sanitizer build's is about 1 MiB)
// and the files beside it; each test fills the rest itself.
constexpr std::size_t kDiskSize = 8 * 1024 * 1024;
constexpr const char* kNoSpace = ": no space left on device\n";

std::string text(std::size_t size, char fill) { return std::string(size - 1, fill) + "\n"; }

class FullDisk : public ::testing::Test {
 protected:
  // Mounts the scratch disk at dir, a directory of the sandbox; false, with
  // the reason in skipReason(), where mounting is not allowed.
  bool mountAt(const std::string& dir) {
    disk_ = std::make_unique<ScratchMount>(dir, kDiskSize);
    return disk_->mounted();
  }
  std::string skipReason() const { return "cannot mount a scratch file system here: " + disk_->error(); }

  // The frpc processes of the sandbox's directory.
  std::size_t frpcs() const { return FrpcProcesses(sandbox_).size(); }

  const bool privateMounts_ = PrivateMounts();  // before any thread of the test starts
  OrphanReaper reaper_;
  Sandbox sandbox_;
  std::unique_ptr<ScratchMount> disk_;  // unmounted before the sandbox is removed
};

TEST_F(FullDisk, DeployThatRunsOutOfSpaceKeepsTheConfiguration) {
  if (!mountAt(sandbox_.Frpc())) GTEST_SKIP() << skipReason();
  const std::string current = text(16 * 1024, 'c'), older = text(8 * 1024, 'o');
  WriteFile(sandbox_.Frpc("frpc.toml"), current, 0600);
  WriteFile(sandbox_.Frpc("frpc.toml.bak"), older, 0600);
  const std::string source = sandbox_.root() + "/new.toml";
  WriteFile(source, text(64 * 1024, 'n'));

  // Room for the backup (16 KB) but not for the new 64 KB file: the atomic write fails part-way.
  disk_->FillLeaving(32 * 1024);
  RunResult r = sandbox_.Relaydeck({"-deploy-config", "-config-source", source});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(NormalizeTempNames(r.err), "部署配置失败：写入配置文件失败: write " + sandbox_.Frpc("tmp-N") + kNoSpace);
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml"), current));
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml.bak"), current)) << "the backup step had succeeded";
  EXPECT_TRUE(TempFiles(sandbox_.Frpc()).empty());

  // Not even room for the new file: the backup is a second name of the
  // configuration, needs no room and is made whole; the write fails.
  unlink(sandbox_.Frpc("frpc.toml.bak").c_str());  // it shares the configuration's file now
  WriteFile(sandbox_.Frpc("frpc.toml.bak"), older, 0600);
  disk_->FillLeaving(4 * 1024);
  r = sandbox_.Relaydeck({"-deploy-config", "-config-source", source});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(NormalizeTempNames(r.err), "部署配置失败：写入配置文件失败: write " + sandbox_.Frpc("tmp-N") + kNoSpace);
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml"), current));
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml.bak"), current));
  EXPECT_TRUE(TempFiles(sandbox_.Frpc()).empty());

  // A configuration of another mode is copied; a copy that finds no room
  // leaves the older backup whole.
  unlink(sandbox_.Frpc("frpc.toml.bak").c_str());
  WriteFile(sandbox_.Frpc("frpc.toml.bak"), older, 0600);
  chmod(sandbox_.Frpc("frpc.toml").c_str(), 0644);
  r = sandbox_.Relaydeck({"-deploy-config", "-config-source", source});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(NormalizeTempNames(r.err), "部署配置失败：备份旧配置失败: write " + sandbox_.Frpc("tmp-N") + kNoSpace);
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml"), current));
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml.bak"), older));
  EXPECT_TRUE(TempFiles(sandbox_.Frpc()).empty());

  // Space again: the same deployment succeeds.
  disk_->FillLeaving(512 * 1024);
  r = sandbox_.Relaydeck({"-deploy-config", "-config-source", source});
  EXPECT_EQ(r.out, "配置已写入：" + sandbox_.Frpc("frpc.toml") + "\n");
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml"), text(64 * 1024, 'n')));
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.toml.bak"), current));
}

// Cut short, the executable must not appear: it would count as installed
// from then on and never run.
TEST_F(FullDisk, InstallThatRunsOutOfSpaceLeavesNoPartialExecutable) {
  if (!mountAt(sandbox_.Frpc())) GTEST_SKIP() << skipReason();
  disk_->FillLeaving(64 * 1024);  // the stand-in frpc is larger
  RunResult r = sandbox_.Relaydeck({"-install"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(NormalizeTempNames(r.err), "安装 frpc 失败：写入 frpc 二进制失败: write " + sandbox_.Frpc("tmp-N") + kNoSpace);
  EXPECT_FALSE(Exists(sandbox_.Frpc("frpc")));
  EXPECT_TRUE(TempFiles(sandbox_.Frpc()).empty());

  // Room for the payload (larger in a sanitizer build) and the file system's own blocks.
  disk_->FillLeaving(ReadFile(StandinFrpcPath()).size() + 256 * 1024);
  r = sandbox_.Relaydeck({"-install"});
  EXPECT_EQ(r.out, "frpc 已安装到：" + sandbox_.Frpc("frpc") + "（版本：" STANDIN_FRPC_VERSION "）\n");
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc"), ReadFile(StandinFrpcPath())));
}

TEST_F(FullDisk, StartThatCannotRecordThePIDKillsWhatItLaunched) {
  if (!mountAt(sandbox_.Frpc())) GTEST_SKIP() << skipReason();
  ASSERT_EQ(sandbox_.Relaydeck({"-install"}).err, "");
  // Owner-only, as deployed: a start makes one others can read so before it launches.
  WriteFile(sandbox_.Frpc("frpc.toml"), "serverPort = 7000\n", 0600);
  const std::string stale = std::to_string(DeadPID()) + "\n";  // an earlier record
  WriteFile(sandbox_.Frpc("frpc.pid"), stale);
  WriteFile(sandbox_.Frpc("frpc.log"), "earlier output\n");
  const TreeSnapshot before = Snapshot(sandbox_.Frpc());

  disk_->FillLeaving(0);
  RunResult r = sandbox_.Relaydeck({"-start"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(NormalizeTempNames(r.err), "启动失败：写入 PID 文件失败: write " + sandbox_.Frpc("tmp-N") + kNoSpace);
  EXPECT_TRUE(WaitFor([&] { return frpcs() == 0; }, 2s)) << "an unrecorded frpc was left running";
  EXPECT_TRUE(FileHolds(sandbox_.Frpc("frpc.pid"), stale));
  EXPECT_TRUE(ReadFile(sandbox_.Frpc("frpc.log")).starts_with("earlier output\n"));
  EXPECT_TRUE(TempFiles(sandbox_.Frpc()).empty());
  const TreeSnapshot after = Snapshot(sandbox_.Frpc());
  for (const auto& [path, entry] : before) {
    if (path == "/frpc.log") continue;  // frpc may have appended its start line
    EXPECT_TRUE(after.contains(path) && after.at(path) == entry) << path << " changed";
  }
}

TEST_F(FullDisk, EnableThatCannotWriteThePropertyListKeepsTheOldOne) {
  if (!mountAt(sandbox_.home())) GTEST_SKIP() << skipReason();
  ASSERT_EQ(sandbox_.Relaydeck({"-install"}).err, "");
  WriteFile(sandbox_.Frpc("frpc.toml"), "serverPort = 7000\n");
  const std::string plist = sandbox_.home() + "/Library/LaunchAgents/com.frpc.client.plist";
  const std::string previous = "<?xml version=\"1.0\"?>\n<!-- an earlier agent of this directory -->\n<plist><dict>"
                               "<key>ProgramArguments</key><array><string>" + sandbox_.Frpc("frpc") +
                               "</string></array></dict></plist>\n";
  WriteFile(plist, previous);

  disk_->FillLeaving(0);
  RunResult r = sandbox_.Relaydeck({"-enable-service"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(NormalizeTempNames(r.err), "安装自启服务失败：write " + sandbox_.home() + "/Library/LaunchAgents/tmp-N" + kNoSpace);
  EXPECT_TRUE(FileHolds(plist, previous));
  EXPECT_TRUE(TempFiles(sandbox_.home() + "/Library/LaunchAgents").empty());
  EXPECT_EQ(frpcs(), 0u) << "nothing may be loaded from a property list that was not written";
}

}  // namespace
}  // namespace relaydeck::testing
