// The configuration deployment dialog (main-menu item 2) on a real
// pseudo-terminal, in a sandbox.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "menu/dialog.h"
#include "menu/menu_screens.h"
#include "support/portable.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

namespace screens = testing::screens;
using screens::kCancelled;
using screens::kPause;

// Serves one HTTP response on a loopback port, to whoever asks first.
class OneShotHTTPServer {
 public:
  explicit OneShotHTTPServer(std::string body) {
    listener_ = SocketCloexec(AF_INET, SOCK_STREAM);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, body = std::move(body)] { serve(body); });
  }
  ~OneShotHTTPServer() {
    shutdown(listener_, SHUT_RDWR);  // wakes accept when nobody came
    thread_.join();
    close(listener_);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string request() const { return request_; }

 private:
  void serve(const std::string& body) {
    int client = AcceptCloexec(listener_);
    if (client < 0) return;
    char buffer[4096];
    ssize_t n;
    while (request_.find("\r\n\r\n") == std::string::npos && (n = read(client, buffer, sizeof buffer)) > 0) {
      request_.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
    (void)write(client, response.data(), response.size());
    close(client);
  }

  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override { pty = SpawnRelaydeck(sandbox); ASSERT_TRUE(pty->ExpectNext(screens::FreshMain())); }

  std::string config() const { return sandbox.Frpc("frpc.toml"); }
  std::string question() const { return "检测到已存在配置文件 " + config() + "，是否覆盖？(y/N): "; }
  std::string written() const { return "配置已写入：" + config() + "\n"; }

  // Ends the dialog's pause and expects the main screen again.
  void BackToMain() {
    pty->Send("\n");
    ASSERT_TRUE(pty->Expect(screens::kClear + "====================="));
    ASSERT_TRUE(pty->Expect("请选择操作编号并回车: "));
  }

  void Leave() {
    pty->Send("5\n");
    EXPECT_TRUE(pty->ExpectNext("已退出。\n"));
    EXPECT_EQ(pty->WaitExit(), 0);
  }

  Sandbox sandbox;
  std::unique_ptr<Pty> pty;
};

TEST_F(DialogTest, WithoutAFileTheSourceScreenComesFirstAndTwoDeploysTheTemplate) {
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext("将使用内置本地模板。\n" + written() + kPause));
  const std::string deployed = ReadFile(config());
  EXPECT_NE(deployed.find("remotePort = 6000\n"), std::string::npos) << deployed;
  EXPECT_FALSE(Exists(config() + ".bak"));
  BackToMain();
  Leave();
}

TEST_F(DialogTest, OverwriteQuestionProceedsOnlyOnYes) {
  for (const char* reply : {"Y", " yes ", "YES", "y"}) {
    WriteFile(config(), "old\n");
    pty->Send("2\n");
    ASSERT_TRUE(pty->ExpectNext(screens::Source()));
    pty->Send("2\n");
    ASSERT_TRUE(pty->ExpectNext("将使用内置本地模板。\n" + question()));
    pty->Send(std::string(reply) + "\n");
    ASSERT_TRUE(pty->ExpectNext(written() + kPause)) << reply;
    EXPECT_NE(ReadFile(config()), "old\n");
    EXPECT_EQ(ReadFile(config() + ".bak"), "old\n");
    BackToMain();
  }
  Leave();
}

TEST_F(DialogTest, OverwriteQuestionCancelsOnAnythingElse) {
  WriteFile(config(), "old\n");
  for (const char* reply : {"n", "", "是", "yess", "no", "y es", "Yes please"}) {
    pty->Send("2\n");
    ASSERT_TRUE(pty->ExpectNext(screens::Source()));
    pty->Send("2\n");
    ASSERT_TRUE(pty->ExpectNext("将使用内置本地模板。\n" + question()));
    pty->Send(std::string(reply) + "\n");
    ASSERT_TRUE(pty->ExpectNext(kCancelled + kPause)) << reply;
    EXPECT_EQ(ReadFile(config()), "old\n");
    EXPECT_FALSE(Exists(config() + ".bak"));
    BackToMain();
  }
  Leave();
}

TEST_F(DialogTest, DirectoryAtTheConfigPathIsAskedAbout) {
  ASSERT_EQ(mkdir(sandbox.Frpc().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(config().c_str(), 0755), 0);
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext(screens::kURLPrompt));
  pty->Send(sandbox.root() + "/any.toml\n");
  ASSERT_TRUE(pty->ExpectNext(question()));
  pty->Send("N\n");
  ASSERT_TRUE(pty->ExpectNext(kCancelled + kPause));
  BackToMain();
  Leave();
}

// Checking the deployed file writes nothing, so nothing asks about overwriting it.
TEST_F(DialogTest, CheckingTheDeployedFileNeedsNoYes) {
  ASSERT_EQ(sandbox.Relaydeck({"-install"}).exitCode, 0);
  WriteFile(config(), "serverAddr = \"old.example.com\"\n");
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("3\n");
  ASSERT_TRUE(pty->ExpectNext("frpc 校验通过："));
  ASSERT_TRUE(pty->Expect(kPause));
  EXPECT_EQ(pty->Pending(), "");
  EXPECT_EQ(ReadFile(config()), "serverAddr = \"old.example.com\"\n");
  EXPECT_FALSE(Exists(config() + ".bak"));
  BackToMain();
  Leave();
}

// Ctrl-D at the end of a typed reply ends the input: the reply is cut short,
// and that step is cancelled, saying so; the menu goes on at the terminal.
TEST_F(DialogTest, EndOfInputAfterTypedTextCancelsThatStep) {
  const std::string source = sandbox.root() + "/my.toml";
  WriteFile(source, "serverAddr = \"local.example.com\"\n");
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext(screens::kURLPrompt));
  pty->Send(source);
  pty->SendEOF();
  pty->SendEOF();
  ASSERT_TRUE(pty->ExpectNext(kCancelled + kPause));
  EXPECT_FALSE(Exists(config()));
  BackToMain();

  WriteFile(config(), "old\n");
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext("将使用内置本地模板。\n" + question()));
  pty->Send("y");
  pty->SendEOF();
  pty->SendEOF();
  ASSERT_TRUE(pty->ExpectNext(kCancelled + kPause));
  EXPECT_EQ(ReadFile(config()), "old\n");
  EXPECT_FALSE(Exists(config() + ".bak"));
  BackToMain();
  Leave();
}

TEST_F(DialogTest, SourceScreenChoices) {
  for (const char* leave : {"Q", "QUIT", "0", " q "}) {
    pty->Send("2\n");
    ASSERT_TRUE(pty->ExpectNext(screens::Source()));
    pty->Send(std::string(leave) + "\n");
    ASSERT_TRUE(pty->ExpectNext(kCancelled + kPause)) << leave;
    BackToMain();
  }
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  // An invalid choice waits for one line and shows the screen again.
  pty->Send("4\n");
  ASSERT_TRUE(pty->ExpectNext("无效选择，请重试。按回车继续...\n"));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  // An empty choice is "1"; an empty URL goes back without a message.
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::kURLPrompt));
  pty->Send("  \n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext(screens::kURLPrompt));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("quit\n");
  ASSERT_TRUE(pty->ExpectNext(kCancelled + kPause));
  EXPECT_FALSE(Exists(config()));
  BackToMain();
  Leave();
}

TEST_F(DialogTest, LocalPathAtTheURLPromptIsDeployed) {
  const std::string source = sandbox.root() + "/my.toml";
  WriteFile(source, "serverAddr = \"local.example.com\"\n");
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("\n");
  ASSERT_TRUE(pty->ExpectNext(screens::kURLPrompt));
  pty->Send("  " + source + " \n");
  ASSERT_TRUE(pty->ExpectNext(written() + kPause));
  EXPECT_EQ(ReadFile(config()), "serverAddr = \"local.example.com\"\n");
  BackToMain();
  Leave();
}

TEST_F(DialogTest, HTTPURLFromALoopbackServerIsDeployed) {
  OneShotHTTPServer server("serverAddr = \"remote.example.com\"\nserverPort = 7000\n");
  pty->Send("2\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source()));
  pty->Send("1\n");
  ASSERT_TRUE(pty->ExpectNext(screens::kURLPrompt));
  pty->Send(server.URL("/frpc.toml") + "\n");
  ASSERT_TRUE(pty->ExpectNext(written() + kPause));
  EXPECT_EQ(ReadFile(config()), "serverAddr = \"remote.example.com\"\nserverPort = 7000\n");
  EXPECT_EQ(server.request().rfind("GET /frpc.toml HTTP/1.1\r\n", 0), 0u) << server.request();
  BackToMain();
  Leave();
}

TEST_F(DialogTest, FailedDeploymentIsReportedAndPaused) {
  pty->Send("2\n1\n" + sandbox.root() + "/missing.toml\n");
  ASSERT_TRUE(pty->ExpectNext(screens::Source() + screens::kURLPrompt + "部署配置失败："));
  ASSERT_TRUE(pty->Expect("\n" + kPause));
  EXPECT_FALSE(Exists(config()));
  BackToMain();
  Leave();
}

// Input ending inside the dialog, through a pipe.
TEST(DialogInputEnd, EndOfInputCancelsTheDialogAndThenEndsTheMenu) {
  Sandbox sandbox;
  for (const char* input : {"2\n", "2\n1\n", "2\n1", "2\n4\n"}) {
    auto run = sandbox.Relaydeck({}, {.stdinData = input});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find(kCancelled + kPause + screens::FreshMain()), std::string::npos) << input;
    EXPECT_EQ(run.out.find("部署配置失败"), std::string::npos) << input;
    EXPECT_EQ(run.err, "读取输入失败：EOF\n") << input;
    EXPECT_FALSE(Exists(sandbox.Frpc("frpc.toml")));
  }
}

TEST(DialogInputEnd, TextBeforeEndOfInputIsNoReply) {
  Sandbox sandbox;
  const std::string source = sandbox.root() + "/my.toml";
  WriteFile(source, "x = 1\n");
  auto run = sandbox.Relaydeck({}, {.stdinData = "2\n1\n" + source});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_NE(run.out.find(screens::kURLPrompt + kCancelled + kPause), std::string::npos) << run.out;
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc.toml")));
  EXPECT_EQ(run.err, "读取输入失败：EOF\n");

  WriteFile(sandbox.Frpc("frpc.toml"), "old\n");
  run = sandbox.Relaydeck({}, {.stdinData = "2\n2\nyes"});
  EXPECT_NE(run.out.find("，是否覆盖？(y/N): " + kCancelled + kPause), std::string::npos) << run.out;
  EXPECT_EQ(ReadFile(sandbox.Frpc("frpc.toml")), "old\n");
}

TEST(DialogInputEnd, UnqueryableConfigPathSkipsTheQuestion) {
  Sandbox sandbox;
  WriteFile(sandbox.Frpc(), "a file where the frpc directory belongs\n");
  auto run = sandbox.Relaydeck({}, {.stdinData = "2\n2\n"});
  // Whether frpc runs cannot be told either: the header says so.
  const std::string header = screens::Main(screens::kYellowUnknown, screens::kNotEnabled);
  EXPECT_EQ(run.out.rfind(header + screens::Source() + "将使用内置本地模板。\n", 0), 0u) << run.out;
  EXPECT_NE(run.err.find("部署配置失败："), std::string::npos) << run.err;
}

TEST(ConfigExists, AnyEntryCountsAndOnlyMissingIsQuiet) {
  Sandbox sandbox;
  const std::string file = sandbox.root() + "/file";
  WriteFile(file, "x");
  EXPECT_EQ(menu::configExists(""), false);
  EXPECT_EQ(menu::configExists(sandbox.root() + "/missing"), false);
  EXPECT_EQ(menu::configExists(file), true);
  EXPECT_EQ(menu::configExists(sandbox.work()), true);
  auto underFile = menu::configExists(file + "/frpc.toml");
  ASSERT_FALSE(underFile);
  EXPECT_EQ(underFile.error().message(), "stat " + file + "/frpc.toml: not a directory");
}

}  // namespace
}  // namespace relaydeck::testing
