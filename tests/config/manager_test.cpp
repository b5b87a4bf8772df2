#include "config/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "config/template.h"
#include "support/http_server.h"
#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::config {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::Sandbox;
using testing::WriteFile;

std::string text(const util::Result<std::string>& r) { return r ? *r : "error: " + r.error().message(); }

TEST(Template, IsFourteenLinesEndingInABlankLine) {
  const std::string t(defaultTemplate);
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 14);
  EXPECT_TRUE(t.starts_with("# 默认 frpc TOML 配置模板，请根据自身需求修改。\nserverAddr = \"frps.example.com\"\n"));
  EXPECT_TRUE(t.ends_with("localIP = \"127.0.0.1\"\nlocalPort = 22\nremotePort = 6000\n\n"));
  EXPECT_NE(t.find("\n[auth]\ntoken = \"fill-in-auth-secret-now\"\n\n[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\n"),
            std::string::npos);
}

TEST(Load, PicksTheTemplateOrAFileByTheExactText) {
  Sandbox sandbox;
  Manager manager(util::EnvironmentFor(sandbox.work()), 5s);
  WriteFile(sandbox.work() + "/cfg/a.toml", "a");
  WriteFile(sandbox.root() + "/outside.toml", "outside");
  WriteFile(sandbox.work() + "/~/x.toml", "tilde");
  WriteFile(sandbox.home() + "/x.toml", "home");
  WriteFile(sandbox.work() + "/Default", "capital");
  WriteFile(sandbox.work() + "/ default", "blank");
  struct Case {
    std::string source, content;
  };
  for (const Case& c : std::vector<Case>{
           {"", std::string(defaultTemplate)},
           {"default", std::string(defaultTemplate)},
           {"Default", "capital"},
           {" default", "blank"},
           {"cfg/a.toml", "a"},
           {"./cfg//./a.toml", "a"},
           {"../outside.toml", "outside"},
           {"~/x.toml", "tilde"},
           {sandbox.work() + "/cfg/a.toml", "a"},
       }) {
    EXPECT_EQ(text(manager.Load(util::CancelToken{}, c.source)), c.content) << "source: \"" << c.source << "\"";
  }
}

TEST(Load, RelativePathsFollowTheStartUpDirectoryNotTheCurrentOne) {
  Sandbox sandbox;
  WriteFile(sandbox.work() + "/a.toml", "from start-up");
  Manager manager(util::EnvironmentFor(sandbox.work()), 5s);
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(sandbox.home());
  auto loaded = manager.Load(util::CancelToken{}, "a.toml");
  std::filesystem::current_path(before);
  EXPECT_EQ(text(loaded), "from start-up");
}

// From a directory reached through a symbolic link, ".." is where the system
// goes (the parent of the link's target), as cat would read it; the failure
// still shows the path as it is spelt.
TEST(Load, RelativePathsAreResolvedByTheSystemNotCleanedAsText) {
  Sandbox sandbox;
  WriteFile(sandbox.root() + "/real/work/.keep", "");
  WriteFile(sandbox.root() + "/real/a.toml", "beside the real directory");
  WriteFile(sandbox.root() + "/a.toml", "beside the link");
  const std::string link = sandbox.root() + "/link";
  ASSERT_EQ(symlink((sandbox.root() + "/real/work").c_str(), link.c_str()), 0);
  Manager manager(util::EnvironmentFor(link), 5s);
  EXPECT_EQ(text(manager.Load(util::CancelToken{}, "../a.toml")), "beside the real directory");
  EXPECT_EQ(text(manager.Load(util::CancelToken{}, "./../real/a.toml")), "error: 读取配置文件失败: open " +
                                                                            sandbox.root() + "/real/a.toml: no such file or directory");
}

// With the start-up directory unknown, a relative path stays relative: it must
// not turn into a path under the root.
TEST(Load, RelativePathsStayRelativeWhenTheStartUpDirectoryIsUnknown) {
  Sandbox sandbox;
  WriteFile(sandbox.home() + "/b.toml", "from the current directory");
  Manager manager(util::EnvironmentFor(""), 5s);
  const std::string before = std::filesystem::current_path();
  std::filesystem::current_path(sandbox.home());
  auto loaded = manager.Load(util::CancelToken{}, "./b.toml");
  std::filesystem::current_path(before);
  EXPECT_EQ(text(loaded), "from the current directory");
}

TEST(Load, UnreadableFilesFailWithTheFileSystemCause) {
  Sandbox sandbox;
  Manager manager(util::EnvironmentFor(sandbox.work()), 5s);
  mkdir((sandbox.work() + "/dir").c_str(), 0755);
  auto missing = manager.Load(util::CancelToken{}, "missing.toml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "读取配置文件失败: open " + sandbox.work() + "/missing.toml: no such file or directory");
  EXPECT_TRUE(util::IsNotExist(missing.error()));
  EXPECT_EQ(text(manager.Load(util::CancelToken{}, "dir")), "error: 读取配置文件失败: read " + sandbox.work() + "/dir: is a directory");
  // Empty, like an empty download: there is nothing to deploy.
  WriteFile(sandbox.work() + "/empty.toml", "");
  EXPECT_EQ(text(manager.Load(util::CancelToken{}, "./empty.toml")), "error: 读取配置文件失败: " + sandbox.work() + "/empty.toml: 内容为空");
  // A text that only looks like a URL is read as a path; when there is no such
  // file, what is wrong with the address is said, and its password stays hidden.
  auto badPort = manager.Load(util::CancelToken{}, "http://u:s3cret@127.0.0.1:http/x");
  ASSERT_FALSE(badPort);
  EXPECT_EQ(badPort.error().message(), "配置来源地址无效：主机名或端口不合法");
  mkdir((sandbox.work() + "/http:").c_str(), 0755);
  mkdir((sandbox.work() + "/http:/u:s3cret@127.0.0.1:http").c_str(), 0755);
  WriteFile(sandbox.work() + "/http:/u:s3cret@127.0.0.1:http/x", "from the file");
  EXPECT_EQ(text(manager.Load(util::CancelToken{}, "http://u:s3cret@127.0.0.1:http/x")), "from the file");
}

class LoadURL : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  testing::TestHttpServer server_;
  Manager manager_{util::EnvironmentFor(sandbox_.work()), 5s};
};

TEST_F(LoadURL, BodiesOfSuccessfulAnswersAreTakenUnchanged) {
  const std::string agents10 = [] {
    std::string s;
    for (int i = 0; i < 10; ++i) s += "relaydeck/1.0\n";
    return s;
  }();
  std::string compressed;
  for (int i = 0; i < 200; ++i) compressed += "compressed = true\n";
  struct Case {
    std::string path, content;
  };
  for (const Case& c : std::vector<Case>{
           {"/ok", "serverAddr = \"remote.example.com\"\nserverPort = 7000\n"},
           {"/html", "<!DOCTYPE html>\n<html><body><p>not a config</p></body></html>\n"},
           {"/gzip", compressed},
           {"/redirect/9", agents10},  // ten requests, each with the user agent
           {"/echo", "User-Agent: relaydeck/1.0\nAuthorization: \nVia: \n"},
       }) {
    EXPECT_EQ(text(manager_.Load(util::CancelToken{}, server_.URL(c.path))), c.content) << c.path;
  }
}

TEST_F(LoadURL, ErrorStatusesQuoteTheTrimmedStartOfTheBody) {
  // 2 blanks, then 340 whole characters and two bytes of the next one.
  const std::string cut = std::string([] {
                            std::string s;
                            for (int i = 0; i < 340; ++i) s += "汉";
                            return s;
                          }()) +
                          "\\xe6\\xb1";  // the cut character's bytes, escaped
  struct Case {
    std::string path, message;
  };
  for (const Case& c : std::vector<Case>{
           {"/notfound", "下载远程配置失败: HTTP 404 "},
           {"/to-notfound", "下载远程配置失败: HTTP 404 "},
           {"/blank-error", "下载远程配置失败: HTTP 400 "},
           {"/big-error", "下载远程配置失败: HTTP 500 " + cut},
           {"/nothing-here", "下载远程配置失败: HTTP 404 no such test page"},
       }) {
    auto loaded = manager_.Load(util::CancelToken{}, server_.URL(c.path));
    ASSERT_FALSE(loaded) << c.path;
    EXPECT_EQ(loaded.error().message(), c.message) << c.path;
    EXPECT_EQ(loaded.error().cause(), nullptr);
  }
}

TEST_F(LoadURL, RequestFailuresAndBodyFailuresAreToldApart) {
  Manager quick(util::EnvironmentFor(sandbox_.work()), 800ms);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::FreePort()) + "/x";
  struct Case {
    std::string url, prefix;
    Manager* manager;
  };
  for (const Case& c : std::vector<Case>{
           {server_.URL("/redirect/10"),
            "下载远程配置失败: GET " + server_.URL("/redirect/10") + ": Maximum (9) redirects followed", &manager_},
           {server_.URL("/to-ftp"), "下载远程配置失败: GET " + server_.URL("/to-ftp") + ": ", &manager_},
           {refused, "下载远程配置失败: GET " + refused + ": Failed to connect", &manager_},
           {server_.URL("/slow-headers"), "下载远程配置失败: GET " + server_.URL("/slow-headers") + ": ", &quick},
           {server_.URL("/slow"), "读取远程配置失败: GET " + server_.URL("/slow") + ": ", &quick},
       }) {
    auto loaded = c.manager->Load({}, c.url);
    ASSERT_FALSE(loaded) << c.url;
    EXPECT_TRUE(loaded.error().message().starts_with(c.prefix)) << loaded.error().message();
    EXPECT_NE(loaded.error().cause(), nullptr);
  }
}

TEST_F(LoadURL, UserInformationBecomesBasicAuthForTheFirstHostOnly) {
  EXPECT_EQ(text(manager_.Load(util::CancelToken{}, server_.URL("/echo", "user:pa55"))),
            "User-Agent: relaydeck/1.0\nAuthorization: Basic dXNlcjpwYTU1\nVia: \n");
  EXPECT_EQ(text(manager_.Load(util::CancelToken{}, server_.URL("/to-host/localhost/echo", "user:pa55"))),
            "User-Agent: relaydeck/1.0\nAuthorization: \nVia: \n");
  EXPECT_EQ(text(manager_.Load(util::CancelToken{}, server_.URL("/to?url=/echo", "user:pa55"))),
            "User-Agent: relaydeck/1.0\nAuthorization: Basic dXNlcjpwYTU1\nVia: \n");
}

// Another port of the same host is another origin: another service that may
// not learn the password.
TEST_F(LoadURL, CredentialsNeverFollowARedirectToAnotherPortOfTheSameHost) {
  testing::TestHttpServer other;
  const std::string there = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(other.port()) + "%2Fecho";
  EXPECT_EQ(text(manager_.Load(util::CancelToken{}, server_.URL("/to?url=" + there, "user:pa55"))),
            "User-Agent: relaydeck/1.0\nAuthorization: \nVia: \n");
}

// The page quotes the Basic credentials it received and the user information
// decoded from them; neither may show, in the form written in the address
// (with an escape) or decoded.
TEST_F(LoadURL, AnErrorPageQuotingTheCredentialsShowsThemHidden) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  auto loaded = manager_.Load(util::CancelToken{}, server_.URL("/denied", "admin:pa%24%24w0rd"));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "下载远程配置失败: HTTP 401 Authorization: Basic ***\\nadmin:***@" + host + " may not read /denied");
}

TEST_F(LoadURL, ThePasswordNeverAppearsInAFailure) {
  Manager quick(util::EnvironmentFor(sandbox_.work()), 800ms);
  const std::string user = "user:s3cr3t-pw";
  const std::string refused = "http://" + user + "@127.0.0.1:" + std::to_string(testing::FreePort()) + "/";
  for (const std::string& url :
       {server_.URL("/redirect/10", user), server_.URL("/slow", user), server_.URL("/slow-headers", user), refused}) {
    auto loaded = quick.Load(util::CancelToken{}, url);
    ASSERT_FALSE(loaded) << url;
    EXPECT_NE(loaded.error().message().find("user:***@"), std::string::npos) << loaded.error().message();
    for (const util::Error* e = &loaded.error(); e != nullptr; e = e->cause()) {
      EXPECT_EQ(e->message().find("s3cr3t-pw"), std::string::npos) << e->message();
    }
  }
}

}  // namespace
}  // namespace relaydeck::config
