// frpc that dies at once or ignores SIGTERM, and PID files that hold anything
// but a process id: every outcome is stated, and nothing is signalled that
// is not our own frpc.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/faults.h"
#include "support/orphan_reaper.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kConfig = "serverAddr = \"127.0.0.1\"\nserverPort = 7000\n";
const std::string kStarted = "frpc 已启动（模式：process）\n" + LoggedIn("127.0.0.1:7000");
constexpr const char* kStopped = "frpc 已停止（模式：process）\n";

// A process in a session of its own, which signals to our process group or to
// the PID file's group reading would never reach, but kill(-1, …) would.
struct Bystander {
  pid_t pid = fork();
  Bystander() {
    if (pid == 0) {
      setsid();
      execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Bystander() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  bool alive() const { return waitpid(pid, nullptr, WNOHANG) == 0; }
};

class ProcessFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sandbox_.Relaydeck({"-install"}).err, "");
    WriteFile(sandbox_.Frpc("frpc.toml"), kConfig);
  }

  RunResult run(const std::string& option, const std::map<std::string, std::string>& env = {}) {
    return sandbox_.Relaydeck({option}, {.env = env});
  }

  // The frpc processes of the sandbox's directory.
  std::vector<long> frpcs() const {
    const std::vector<pid_t> found = FrpcProcesses(sandbox_);
    return {found.begin(), found.end()};
  }
  long recorded() const { return std::stol(ReadFile(sandbox_.Frpc("frpc.pid"))); }
  std::string pidFile() const { return sandbox_.Frpc("frpc.pid"); }

  OrphanReaper reaper_;  // collects the frpc processes the program releases
  Sandbox sandbox_;
};

// status, stop and restart refuse a PID file they cannot read as one process id
// and keep it; start launches and replaces it.
TEST_F(ProcessFaults, BadPIDFilesAreReportedKeptAndNeverSignalled) {
  Bystander bystander;
  struct Case {
    std::string content, shown;
  };
  const std::vector<Case> cases = {
      {"", "\"\""},
      {" \t\n", "\"\""},
      {"0\n", "\"0\""},                    // kill(0, …) would reach our own process group
      {"-1\n", "\"-1\""},                  // kill(-1, …) would reach every process we may signal
      {"-4321\n", "\"-4321\""},            // a process group
      {"99999999999999999999\n", "\"99999999999999999999\""},  // beyond 64 bits
      {"2147483648\n", "\"2147483648\""},  // beyond the process-id type
      {"12abc\n", "\"12abc\""},
      {"0x1f\n", "\"0x1f\""},
      {"\x01\xff\n", "\"\\x01\\xff\""},
  };
  int tried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("PID file holding \"" + c.content + "\"");
    WriteFile(pidFile(), c.content);
    const std::string invalid = "无效的 PID 值: " + c.shown + "\n";
    RunResult status = run("-status"), stop = run("-stop"), restart = run("-restart");
    EXPECT_EQ(status.err, "查询状态失败：" + invalid);
    EXPECT_EQ(stop.err, "停止失败：" + invalid);
    EXPECT_EQ(restart.err, "重启失败：" + invalid);
    EXPECT_EQ(status.out + stop.out + restart.out, "");
    EXPECT_TRUE(FileHolds(pidFile(), c.content));
    EXPECT_TRUE(frpcs().empty());

    EXPECT_EQ(run("-start").out, kStarted);
    ASSERT_EQ(frpcs(), std::vector<long>{recorded()});
    EXPECT_EQ(run("-stop").out, kStopped);
    EXPECT_TRUE(frpcs().empty());
    tried += 5;
  }
  EXPECT_TRUE(bystander.alive()) << "a process outside the program was signalled";
  RecordFigure("bad-pid-files contents=" + std::to_string(cases.size()) + " operations=" + std::to_string(tried) +
               " wrong-signals=0 pid-files-lost=0");
}

// A directory where the PID file belongs: queries fail with the read error; a
// start cannot record what it launched, so it kills it again.
TEST_F(ProcessFaults, ADirectoryInPlaceOfThePIDFile) {
  ASSERT_EQ(mkdir(pidFile().c_str(), 0755), 0);
  const std::string readError = "read " + pidFile() + ": is a directory\n";
  EXPECT_EQ(run("-status").err, "查询状态失败：" + readError);
  EXPECT_EQ(run("-stop").err, "停止失败：" + readError);
  EXPECT_EQ(run("-restart").err, "重启失败：" + readError);

  // Refused before anything is launched, as the doctor's advice says.
  RunResult start = run("-start");
  EXPECT_EQ(start.out, "");
  EXPECT_EQ(start.err, "启动失败：PID 文件无效：" + readError.substr(0, readError.size() - 1) +
                           "；它是一个目录，启动无法替换它：请删除 " + pidFile() + "，再执行 relaydeck -start\n");
  EXPECT_FALSE(Exists(sandbox_.Frpc("frpc.log"))) << "nothing was launched";
  EXPECT_NE(run("-doctor").out.find("  → 删除 " + pidFile() + "，再执行 relaydeck -start\n"), std::string::npos);
  EXPECT_TRUE(frpcs().empty());
  struct stat st{};
  EXPECT_TRUE(stat(pidFile().c_str(), &st) == 0 && S_ISDIR(st.st_mode));
  EXPECT_TRUE(TempFiles(sandbox_.Frpc()).empty());
}

// 50 MB of digits: not read at all past what a PID file can sensibly hold, so
// the answer is quick, small, cheap and names the limit.
TEST_F(ProcessFaults, AHugePIDFileIsRejectedWithoutReadingItWhole) {
  auto measure = [&](const std::string& option) {
    StartedProgram program(sandbox_, ProgramPath(), {option});
    return program.Wait();
  };
  WriteFile(pidFile(), "12abc\n");
  const long baselineKb = measure("-status").maxRssKb;

  constexpr std::size_t kSize = 50 * 1024 * 1024;
  {
    // Written in pieces, so that our own memory stays small for the measurements.
    std::ofstream out(pidFile(), std::ios::binary | std::ios::trunc);
    const std::string piece(1024 * 1024, '7');
    for (std::size_t written = 0; written < kSize; written += piece.size()) out << piece;
  }
  const std::string tooLarge = "read " + pidFile() + ": larger than 1 KiB\n";
  for (const auto& [option, line] : std::map<std::string, std::string>{{"-status", "查询状态失败：" + tooLarge},
                                                                       {"-stop", "停止失败：" + tooLarge}}) {
    SCOPED_TRACE(option);
    const Finished f = measure(option);
    EXPECT_EQ(f.exitCode, 1);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, line);
    // A child's peak counts what it inherited from us before exec, which a
    // sanitizer's quarantine inflates: the memory check is for plain builds.
    if (!kSanitized) {
      EXPECT_LT(f.maxRssKb, baselineKb + 16 * 1024) << "the whole file was read into memory";
    }
    RecordFigure("huge-pid-file option=" + option + " file-bytes=" + std::to_string(kSize) + " message-bytes=" +
                 std::to_string(f.err.size()) + " peak-rss-kb=" + std::to_string(f.maxRssKb) +
                 " baseline-rss-kb=" + std::to_string(baselineKb) + " took-ms=" + std::to_string(f.took.count()));
  }
  struct stat st{};
  EXPECT_TRUE(stat(pidFile().c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == kSize);

  EXPECT_EQ(run("-start").out, kStarted);
  EXPECT_EQ(ReadFile(pidFile()), std::to_string(recorded()) + "\n");
  EXPECT_EQ(run("-stop").out, kStopped);
}

// Launched is not started: a start or restart whose frpc dies at once fails,
// quoting frpc's last line, and leaves no record behind.
TEST_F(ProcessFaults, AnFrpcThatDiesAtOnce) {
  const std::map<std::string, std::string> dies = {{"FRPC_STANDIN_EXIT_STATUS", "1"}};
  const std::string failed = "frpc 启动后立即退出（exit status 1），日志最后一行：frpc stand-in started pid=";
  for (const std::string option : {"-start", "-restart"}) {
    SCOPED_TRACE(option);
    RunResult r = run(option, dies);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(WithoutStamps(r.err).starts_with((option == "-start" ? "启动失败：" : "重启失败：") + failed)) << r.err;
    EXPECT_FALSE(Exists(pidFile()));
    EXPECT_TRUE(frpcs().empty());
    EXPECT_EQ(run("-status").out, "frpc 未运行（PID 文件不存在）\n");
  }
  EXPECT_EQ(run("-stop").out, kStopped);
  const std::string log = ReadFile(sandbox_.Frpc("frpc.log"));
  // Two starts, each ended right after its start lines.
  EXPECT_EQ(WithoutStamps(log).find("try to connect"), std::string::npos) << log;
  EXPECT_EQ(static_cast<int>(std::count(log.begin(), log.end(), '\n')), 4) << log;
}

// A restart whose stop half meets an frpc that ignores SIGTERM: signal 9
// about 5 s later, then one new frpc, recorded.
TEST_F(ProcessFaults, ARestartOverAnFrpcThatIgnoresSIGTERM) {
  EXPECT_EQ(run("-start", {{"FRPC_STANDIN_IGNORE_TERM", "1"}}).out, kStarted);
  const long stubborn = recorded();
  ASSERT_TRUE(WaitFor([&] { return ReadFile(sandbox_.Frpc("frpc.log")).find("started") != std::string::npos; }, 5s));

  const auto start = Clock::now();
  EXPECT_EQ(run("-restart").out, "frpc 已重启（模式：process）\n" + LoggedIn("127.0.0.1:7000"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 20s) << "the time-out ends the wait";
  const long fresh = recorded();
  EXPECT_NE(fresh, stubborn);
  EXPECT_EQ(frpcs(), std::vector<long>{fresh});
  EXPECT_EQ(run("-stop").out, kStopped);
  EXPECT_TRUE(frpcs().empty());
}

}  // namespace
}  // namespace relaydeck::testing
