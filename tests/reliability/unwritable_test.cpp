// Every write the program makes, on a read-only file system and in directories
// it may not write to: one clear failure line each time, and every file that
// was there before is still there, unchanged.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/orphan_reaper.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConfig = "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n";

// "$W" is the working directory, "$H" the home directory.
std::string expand(std::string text, const Sandbox& sandbox) {
  // Two passes over the text, first for $W and then for $H, so a message may name either
  // directory, or one of them twice as the link message does.
  for (const auto& [key, value] : {std::pair{"$W", sandbox.work()}, std::pair{"$H", sandbox.home()}}) {
    // The search resumes after the inserted path, not at it, so a path that itself held the key
    // could not make the loop run forever.
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
      text.replace(at, 2, value);
    }
  }
  return text;
}

// Must stay the same path as the one spelled out after $H in the expected messages of the disable
// cases.
std::string plistPath(const Sandbox& sandbox) { return sandbox.home() + "/Library/LaunchAgents/com.frpc.client.plist"; }

void installFrpc(const Sandbox& sandbox) { WriteFile(sandbox.Frpc("frpc"), ReadFile(StandinFrpcPath()), 0755); }

// What enabling needs first: frpc and its configuration.
void installAndConfigure(const Sandbox& sandbox) {
  installFrpc(sandbox);
  // Mode 0644 because this helper also serves the cases run as nobody, where the program has to
  // read a file that root owns.
  WriteFile(sandbox.Frpc("frpc.toml"), kConfig, 0644);
}

// An agent installed earlier from this directory.
void installEarlierAgent(const Sandbox& sandbox) {
  installAndConfigure(sandbox);
  // The agent's program is this sandbox's own frpc, which is what makes it an agent of this
  // directory and not a foreign one.
  WriteFile(plistPath(sandbox), "<?xml version=\"1.0\"?>\n<!-- an earlier agent -->\n<plist><dict><key>ProgramArguments</key>"
                                "<array><string>" + sandbox.Frpc("frpc") + "</string></array></dict></plist>\n");
}

// The ASSERTs return from this helper only, not from the test that calls it; a case goes on after
// a failure here, though the test is marked as failed. Changing the owner needs root, so only the
// test that skips without root calls it.
void chownToNobody(const std::string& path) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << path;
}

// One write that has to fail. What prepare creates is part of the state that must survive, since
// the snapshot is taken after it. The text in err is the whole of the expected stderr, with
// temporary names written as tmp-N.
struct Case {
  std::string name;
  std::function<void(const Sandbox&)> prepare;
  std::string option;
  std::string err;  // with $W and $H
};

// Both trees as they were, except what the case allows to change.
void expectUnchanged(const TreeSnapshot& before, const TreeSnapshot& after, const std::string& mayGrow = "") {
  // Checks what was there before: lost, changed, or for mayGrow only added to. The failures are
  // non-fatal, so one run reports each path that differs. The default empty mayGrow matches no
  // path, as snapshotAll starts its keys with W or H.
  for (const auto& [path, entry] : before) {
    if (!after.contains(path)) {
      ADD_FAILURE() << path << " was lost";
    } else if (path == mayGrow) {
      // A prefix test: an entry that ends in "earlier output" may gain lines after it, but
      // truncating or rewriting it fails.
      EXPECT_TRUE(after.at(path).starts_with(entry)) << path << " was changed, not added to";
    } else {
      EXPECT_EQ(after.at(path), entry) << path << " was changed";
    }
  }
  // The loop above visits only old paths, so new ones, such as a leftover temporary file, need
  // this second pass. mayGrow gives no exemption here: that file must have existed before.
  for (const auto& [path, entry] : after) EXPECT_TRUE(before.contains(path)) << path << " was left behind";
}

// The W and H prefixes keep equal relative paths of the two trees from overwriting each other in
// one map; frpc's log becomes W/frpc/frpc.log.
TreeSnapshot snapshotAll(const Sandbox& sandbox) {
  TreeSnapshot all;
  for (const auto& [path, entry] : Snapshot(sandbox.work())) all["W" + path] = entry;
  for (const auto& [path, entry] : Snapshot(sandbox.home())) all["H" + path] = entry;
  return all;
}

TEST(ReadOnlyFileSystem, EveryWriteFailsWithItsLineAndLosesNothing) {
  (void)PrivateMounts();  // before any thread of the test starts
  const std::vector<Case> cases = {
      {"install, no frpc directory", [](const Sandbox&) {}, "-install",
       "安装 frpc 失败：创建 frpc 目标目录失败: mkdir $W/frpc: read-only file system\n"},
      {"install into the frpc directory",
       [](const Sandbox& s) { WriteFile(s.Frpc("frpc.toml"), kConfig, 0600); }, "-install",
       "安装 frpc 失败：写入 frpc 二进制失败: open $W/frpc/tmp-N: read-only file system\n"},
      {"deploy, no frpc directory", [](const Sandbox&) {}, "-deploy-config",
       "部署配置失败：创建 frpc 目录失败: mkdir $W/frpc: read-only file system\n"},
      {"deploy over a configuration: the backup",
       [](const Sandbox& s) {
         // Both files exist, so the deployment has a configuration to back up and an older backup
         // it could lose; the unchanged trees show that neither was touched.
         WriteFile(s.Frpc("frpc.toml"), kConfig, 0600);
         WriteFile(s.Frpc("frpc.toml.bak"), "older\n", 0600);
       },
       "-deploy-config", "部署配置失败：备份旧配置失败: link $W/frpc/frpc.toml $W/frpc/tmp-N: read-only file system\n"},
      {"deploy a first configuration: the write",
       [](const Sandbox& s) { installFrpc(s); }, "-deploy-config",
       "部署配置失败：写入配置文件失败: open $W/frpc/tmp-N: read-only file system\n"},
      {"start: the lock beside the PID file",
       [](const Sandbox& s) {
         // With frpc and its configuration in place, the lock is the first thing the start cannot
         // write. The log's earlier output has to survive the attempt.
         installFrpc(s);
         WriteFile(s.Frpc("frpc.toml"), kConfig, 0600);
         WriteFile(s.Frpc("frpc.log"), "earlier output\n");
       },
       "-start", "启动失败：open $W/frpc/frpc.pid.lock: read-only file system\n"},
      {"enable, no agent directory", installAndConfigure, "-enable-service",
       "安装自启服务失败：mkdir $H/Library: read-only file system\n"},
      {"enable over an earlier agent", installEarlierAgent, "-enable-service",
       "安装自启服务失败：open $H/Library/LaunchAgents/tmp-N: read-only file system\n"},
      {"disable: the removal", installEarlierAgent, "-disable-service",
       "卸载自启服务失败：remove $H/Library/LaunchAgents/com.frpc.client.plist: read-only file system\n"},
  };
  // Counts the cases that ran to their end. A skip or a failed ASSERT in the loop leaves the test
  // before the figure is recorded.
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    // Declared after the sandbox, so destroyed before it, while the directories they are mounted
    // on still exist.
    ScratchMount work(sandbox.work(), 4 << 20), home(sandbox.home(), 1 << 20);
    if (!work.mounted() || !home.mounted()) GTEST_SKIP() << "cannot mount a scratch file system here: " << work.error();
    c.prepare(sandbox);
    // Only now, since prepare has to write into both trees first.
    ASSERT_TRUE(work.RemountReadOnly() && home.RemountReadOnly());
    const TreeSnapshot before = snapshotAll(sandbox);

    // launchd's state is not in the user's files.
    const std::string launchd = sandbox.root() + "/launchd";
    RunResult r = sandbox.Relaydeck({c.option}, {.env = {{"TESTBED_LAUNCHD_DIR", launchd}}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Equality, not a search: a second line or a different path in the message fails the case too.
    EXPECT_EQ(NormalizeTempNames(r.err), expand(c.err, sandbox));
    expectUnchanged(before, snapshotAll(sandbox));
    EXPECT_TRUE(sandbox.Processes().empty()) << "something was started";
    ++tried;
  }
  RecordFigure("read-only-file-system writes-tried=" + std::to_string(tried) + " clear-failures=" +
               std::to_string(tried) + " files-lost=0");
}

// A stop can end frpc but not remove its record: it says both and succeeds,
// and the stale record is harmless (the next query finds no frpc of ours
// behind it, and says it is still there).
TEST(ReadOnlyFileSystem, StopEndsFrpcButReportsTheRecordItCouldNotRemove) {
  (void)PrivateMounts();  // before any thread of the test starts
  OrphanReaper reaper;
  Sandbox sandbox;
  installFrpc(sandbox);
  WriteFile(sandbox.Frpc("frpc.toml"), kConfig, 0600);
  // The start comes before the directory is frozen, because it has to write its PID file there.
  ASSERT_EQ(sandbox.Relaydeck({"-start"}).out, "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  const std::string record = ReadFile(sandbox.Frpc("frpc.pid"));
  // A bind mount can be made read-only while a file beneath it is open for writing; remounting the
  // file system itself would be refused as busy.
  ReadOnlyBind frozen(sandbox.Frpc());  // frpc keeps its log open for writing
  if (!frozen.readOnly()) GTEST_SKIP() << "cannot make a read-only bind mount here: " << frozen.error();

  // The same reason appears in the warning of -stop on stderr and in the answer of -status on
  // stdout.
  const std::string kept = "remove " + sandbox.Frpc("frpc.pid") + ": read-only file system";
  const std::string warning = "警告：未能删除 PID 文件（" + kept + "），frpc 确已停止。\n";
  RunResult r = sandbox.Relaydeck({"-stop"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "frpc 已停止（模式：process）\n");
  EXPECT_EQ(r.err, warning);
  EXPECT_TRUE(WaitFor([&] { return sandbox.Processes().empty(); }, 2s)) << "frpc still runs";
  EXPECT_TRUE(FileHolds(sandbox.Frpc("frpc.pid"), record));
  // Never a clean-up it could not do, however often it is asked.
  for (int i = 0; i < 2; ++i) {
    r = sandbox.Relaydeck({"-status"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "检测到遗留 PID 文件，但未能删除（" + kept + "）。frpc 未运行。\n");
  }
  // Stopping again with no frpc left gives the same answer and warning as the first time, since
  // the record is still there.
  r = sandbox.Relaydeck({"-stop"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "frpc 已停止（模式：process）\n");
  EXPECT_EQ(r.err, warning);
  EXPECT_TRUE(FileHolds(sandbox.Frpc("frpc.pid"), record));
}

// Root-owned directories, the program running as nobody.
TEST(UnwritableDirectories, EveryWriteFailsWithItsLineAndLosesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as nobody";
  OrphanReaper reaper;  // the frpc that a failed start kills is collected
  const std::vector<Case> cases = {
      {"install, no frpc directory", [](const Sandbox&) {}, "-install",
       "安装 frpc 失败：创建 frpc 目标目录失败: mkdir $W/frpc: permission denied\n"},
      {"install into the frpc directory", [](const Sandbox& s) { mkdir(s.Frpc().c_str(), 0755); }, "-install",
       "安装 frpc 失败：写入 frpc 二进制失败: open $W/frpc/tmp-N: permission denied\n"},
      {"deploy, no frpc directory", [](const Sandbox&) {}, "-deploy-config",
       "部署配置失败：创建 frpc 目录失败: mkdir $W/frpc: permission denied\n"},
      {"deploy over a configuration: the backup",
       [](const Sandbox& s) {
         // Readable by nobody, so the deployment gets as far as the backup. The expected failure
         // here is opening the temporary file, not the link as on the read-only file system.
         WriteFile(s.Frpc("frpc.toml"), kConfig, 0644);
         WriteFile(s.Frpc("frpc.toml.bak"), "older\n", 0644);
       },
       "-deploy-config", "部署配置失败：备份旧配置失败: open $W/frpc/tmp-N: permission denied\n"},
      {"deploy a first configuration: the write", [](const Sandbox& s) { installFrpc(s); }, "-deploy-config",
       "部署配置失败：写入配置文件失败: open $W/frpc/tmp-N: permission denied\n"},
      {"start: the lock beside the PID file",
       [](const Sandbox& s) {
         installFrpc(s);
         WriteFile(s.Frpc("frpc.toml"), kConfig, 0644);
       },
       "-start", "启动失败：open $W/frpc/frpc.pid.lock: permission denied\n"},
      {"start: the log",
       [](const Sandbox& s) {
         installFrpc(s);
         WriteFile(s.Frpc("frpc.toml"), kConfig, 0644);
         // A lock file that nobody owns lets the start pass the previous case's failure and reach
         // the next write, creating the log in root's directory.
         WriteFile(s.Frpc("frpc.pid.lock"), "");
         chownToNobody(s.Frpc("frpc.pid.lock"));
       },
       "-start", "启动失败：创建日志文件失败: open $W/frpc/frpc.log: permission denied\n"},
      {"start: the PID file",
       [](const Sandbox& s) {
         installFrpc(s);
         WriteFile(s.Frpc("frpc.toml"), kConfig, 0644);
         WriteFile(s.Frpc("frpc.pid.lock"), "");
         // Lock and log both exist and are handed to nobody, so the PID file's temporary is the
         // first write refused. By then frpc may have been launched, which is why this log may
         // grow.
         WriteFile(s.Frpc("frpc.log"), "earlier output\n");
         chownToNobody(s.Frpc("frpc.pid.lock"));
         chownToNobody(s.Frpc("frpc.log"));
       },
       "-start", "启动失败：写入 PID 文件失败: open $W/frpc/tmp-N: permission denied\n"},
      {"enable, no agent directory", installAndConfigure, "-enable-service",
       "安装自启服务失败：mkdir $H/Library: permission denied\n"},
      {"enable over an earlier agent", installEarlierAgent, "-enable-service",
       "安装自启服务失败：open $H/Library/LaunchAgents/tmp-N: permission denied\n"},
      {"disable: the removal", installEarlierAgent, "-disable-service",
       "卸载自启服务失败：remove $H/Library/LaunchAgents/com.frpc.client.plist: permission denied\n"},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sandbox;
    c.prepare(sandbox);
    const TreeSnapshot before = snapshotAll(sandbox);

    // launchd's state is not in the user's files, and the user's own.
    const std::string launchd = sandbox.root() + "/launchd";
    // Created by root, so it is given to nobody; otherwise a refusal could come from here and not
    // from the directory under test.
    ASSERT_EQ(mkdir(launchd.c_str(), 0755), 0);
    chownToNobody(launchd);
    RunResult r = sandbox.Relaydeck({c.option}, {.env = {{"TESTBED_LAUNCHD_DIR", launchd}}, .asNobody = true});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(NormalizeTempNames(r.err), expand(c.err, sandbox));
    // A launched frpc may have written its start line before it was killed.
    expectUnchanged(before, snapshotAll(sandbox), "W/frpc/frpc.log");
    // Waits up to two seconds, because a frpc killed after its PID file could not be written may
    // take a moment to disappear.
    EXPECT_TRUE(WaitFor([&] { return sandbox.Processes().empty(); }, 2s)) << "an unrecorded frpc was left running";
    ++tried;
  }
  RecordFigure("unwritable-directories writes-tried=" + std::to_string(tried) + " clear-failures=" +
               std::to_string(tried) + " files-lost=0");
}

}  // namespace
}  // namespace relaydeck::testing
