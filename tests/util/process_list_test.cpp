// Processes found by the name of the file they run: a real child of this test
// under the name frpc (the stand-in), its arguments, directory and environment as the
// system keeps them; and a Mac's argument buffer read as the kernel lays it out.
#include "util/process_list.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/sandbox.h"

namespace relaydeck::util {
namespace {

using namespace std::chrono_literals;

// argc, the executable's path, NUL padding, argv, the environment.
std::string procArgs2(int argc, const std::string& path, const std::vector<std::string>& rest) {
  std::string buffer(sizeof argc, '\0');
  std::memcpy(buffer.data(), &argc, sizeof argc);
  buffer += path + std::string(5, '\0');
  for (const std::string& part : rest) buffer += part + '\0';
  return buffer + std::string(3, '\0');
}

TEST(ParseProcArgs2, ArgumentsThenTheEnvironment) {
  ProcessInfo info;
  ASSERT_TRUE(ParseProcArgs2(procArgs2(3, "/opt/homebrew/bin/frpc", {"frpc", "-c", "/opt/homebrew/etc/frp/frpc.toml",
                                                                       "HOME=/Users/demo", "MARK=two=2"}),
                             "MARK", info));
  EXPECT_EQ(info.arguments, (std::vector<std::string>{"frpc", "-c", "/opt/homebrew/etc/frp/frpc.toml"}));
  EXPECT_EQ(info.scope, "two=2");
  EXPECT_EQ(info.launchedAs, "/opt/homebrew/bin/frpc");

  ProcessInfo none;
  EXPECT_TRUE(ParseProcArgs2(procArgs2(1, "/x/frpc", {"frpc"}), "MARK", none));
  EXPECT_EQ(none.scope, "");
  // Cut short, or no buffer at all (another user's process): not read.
  EXPECT_FALSE(ParseProcArgs2(procArgs2(3, "/x/frpc", {"frpc"}).substr(0, 14), "", none));
  EXPECT_FALSE(ParseProcArgs2("", "", none));
}

TEST(ValueIn, OnlyTheWholeName) {
  const std::string environment = std::string("MARKER=no") + '\0' + "EMPTY=" + '\0' + "MARK=yes" + '\0';
  EXPECT_EQ(ValueIn(environment, "MARK"), "yes");
  EXPECT_EQ(ValueIn(environment, "MARKER"), "no");
  EXPECT_EQ(ValueIn(environment, "MAR"), "");
  EXPECT_EQ(ValueIn(environment, "EMPTY"), "");
  EXPECT_EQ(ValueIn(environment, ""), "");
}

TEST(ProcessesNamed, FindsAChildByTheNameOfItsFile) {
  testing::Sandbox sandbox;
  const std::string frpc = sandbox.work() + "/frpc";
  // A copy of the stand-in frpc, which runs on until it is killed.
  testing::WriteFile(frpc, testing::ReadFile(testing::StandinFrpcPath()), 0755);
  testing::WriteFile(sandbox.home() + "/my frpc.toml", "serverAddr = \"127.0.0.1\"\n");
  const std::string mark = sandbox.root();
  testing::Child child;
  child.pid = fork();
  if (child.pid == 0) {
    if (chdir(sandbox.home().c_str()) != 0) _exit(127);
    const std::string variable = "PROCESS_LIST_TEST=" + mark;
    char* const argv[] = {const_cast<char*>("frpc"), const_cast<char*>("-c"), const_cast<char*>("my frpc.toml"), nullptr};
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    char* const envp[] = {const_cast<char*>(variable.c_str()), nullptr};
    execve(frpc.c_str(), argv, envp);
    _exit(127);
  }
  std::vector<ProcessInfo> found;
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        auto listed = ProcessesNamed("frpc", "PROCESS_LIST_TEST");
        found.clear();
        if (listed) {
          for (ProcessInfo& info : *listed) {
            if (info.pid == child.pid && !info.arguments.empty() && info.arguments[0] == "frpc") found.push_back(info);
          }
        }
        return !found.empty();
      },
      5s));
  EXPECT_EQ(found[0].executable, frpc);
  EXPECT_EQ(found[0].arguments, (std::vector<std::string>{"frpc", "-c", "my frpc.toml"}));
  EXPECT_EQ(found[0].directory, sandbox.home());
  EXPECT_EQ(found[0].scope, mark);

  // This test's own process runs another file: never listed under frpc.
  auto listed = ProcessesNamed("frpc");
  ASSERT_TRUE(listed);
  for (const ProcessInfo& info : *listed) EXPECT_NE(info.pid, getpid());

  // Ended and not yet collected, it runs nothing: a zombie is not listed.
  ASSERT_EQ(kill(child.pid, SIGKILL), 0);
  const std::string stat = "/proc/" + std::to_string(child.pid) + "/stat";
  ASSERT_TRUE(testing::WaitFor([&] { return testing::ReadFile(stat).find(") Z ") != std::string::npos; }, 5s));
  auto after = ProcessesNamed("frpc");
  ASSERT_TRUE(after);
  for (const ProcessInfo& info : *after) EXPECT_NE(info.pid, child.pid);
}

}  // namespace
}  // namespace relaydeck::util
