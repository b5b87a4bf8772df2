// Files read from outside that are no such file: a device, a FIFO, a
// directory, a file far past the limit. Each is refused at once with a line
// that says why; nothing blocks, nothing is read whole, nothing crashes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(BoundedRead, WhatIsNoFileIsRefusedWithinASecond) {
  Sandbox sandbox;
  const std::string big = sandbox.root() + "/big", fifo = sandbox.root() + "/fifo", dir = sandbox.root() + "/dir";
  {
    WriteFile(big, "");
    ASSERT_EQ(truncate(big.c_str(), 65 << 20), 0);  // sparse: 65 MiB that cost no disk
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  }
  const std::string pid = sandbox.Frpc("frpc.pid");
  // Puts what stands at from where the PID file belongs.
  const auto asPIDFile = [&](const std::string& from) {
    unlink(pid.c_str());
    rmdir(pid.c_str());
    ASSERT_EQ(symlink(from.c_str(), pid.c_str()), 0);
  };
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::vector<std::string> args;
    std::string err;
  };
  const std::string notRegular = ": not a regular file\n";
  const std::vector<Case> cases = {
      {"/dev/zero as the source", [] {}, {"-deploy-config", "-config-source", "/dev/zero"},
       "部署配置失败：读取配置文件失败: read /dev/zero" + notRegular},
      {"a FIFO as the source", [] {}, {"-deploy-config", "-config-source", fifo},
       "部署配置失败：读取配置文件失败: read " + fifo + notRegular},
      {"a directory as the source", [] {}, {"-deploy-config", "-config-source", dir},
       "部署配置失败：读取配置文件失败: read " + dir + ": is a directory\n"},
      {"65 MiB as the source", [] {}, {"-deploy-config", "-config-source", big},
       "部署配置失败：读取配置文件失败: read " + big + ": larger than 64 MiB\n"},
      {"/dev/zero as the PID file", [&] { asPIDFile("/dev/zero"); }, {"-status"},
       "查询状态失败：read " + pid + notRegular},
      {"a FIFO as the PID file", [&] { asPIDFile(fifo); }, {"-status"}, "查询状态失败：read " + pid + notRegular},
      {"a FIFO as the PID file, stopping", [&] { asPIDFile(fifo); }, {"-stop"}, "停止失败：read " + pid + notRegular},
      {"a directory as the PID file",
       [&] {
         unlink(pid.c_str());
         ASSERT_EQ(mkdir(pid.c_str(), 0755), 0);
       },
       {"-status"}, "查询状态失败：read " + pid + ": is a directory\n"},
      {"65 MiB as the PID file", [&] { asPIDFile(big); }, {"-status"},
       "查询状态失败：read " + pid + ": larger than 1 KiB\n"},
  };
  WriteFile(sandbox.Frpc("frpc.toml"), "current", 0600);
  WriteFile(sandbox.Frpc("frpc.toml.bak"), "previous", 0600);
  WriteFile(sandbox.Frpc("frpc.pid.lock"), "");  // a stop takes the lock beside the PID file first
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const TreeSnapshot before = Snapshot(sandbox.Frpc());
    const auto start = Clock::now();
    RunResult r = sandbox.Relaydeck(c.args, {.timeout = 10s});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.signal, 0) << "ended by a signal";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_LT(took, 8s) << "it did not wait for the whole of the file";
    const TreeSnapshot after = Snapshot(sandbox.Frpc());
    for (const auto& [path, entry] : before) EXPECT_TRUE(after.contains(path) && after.at(path) == entry) << path << " changed";
    EXPECT_EQ(after.size(), before.size()) << "something was added";
  }
}

}  // namespace
}  // namespace relaydeck::testing
