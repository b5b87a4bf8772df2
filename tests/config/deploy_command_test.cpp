// -deploy-config as the user meets it: the built program in a sandbox.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "config/template.h"
#include "support/faults.h"
#include "support/http_server.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

class DeployCommand : public ::testing::Test {
 protected:
  RunResult deploy(const std::string& source, const RunOptions& options = {}) const {
    return sandbox_.Relaydeck({"-deploy-config", "-config-source", source}, options);
  }
  std::string written() const { return "配置已写入：" + sandbox_.Frpc("frpc.toml") + "\n"; }
  // A deployment that writes whatever it fetches: identical content would not be written again.
  RunResult deployAfresh(const std::string& source, const RunOptions& options = {}) const {
    std::remove(sandbox_.Frpc("frpc.toml").c_str());
    return deploy(source, options);
  }
  std::string config() const { return ReadFile(sandbox_.Frpc("frpc.toml")); }
  std::string backup() const { return ReadFile(sandbox_.Frpc("frpc.toml.bak")); }

  Sandbox sandbox_;
};

TEST_F(DeployCommand, EachDeploymentKeepsThePreviousFileAsBackup) {
  RunResult first = sandbox_.Relaydeck({"-deploy-config"});
  EXPECT_EQ(first.exitCode, 0);
  EXPECT_EQ(first.out, written());
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(config(), std::string(config::defaultTemplate));
  EXPECT_EQ(FileMode(sandbox_.Frpc()), 0755u);
  EXPECT_EQ(FileMode(sandbox_.Frpc("frpc.toml")), 0600u);  // it holds the auth token
  EXPECT_FALSE(Exists(sandbox_.Frpc("frpc.toml.bak")));

  WriteFile(sandbox_.work() + "/second.toml", "second");
  EXPECT_EQ(deploy("second.toml").out, written());
  EXPECT_EQ(config(), "second");
  EXPECT_EQ(backup(), std::string(config::defaultTemplate));
  EXPECT_EQ(FileMode(sandbox_.Frpc("frpc.toml.bak")), 0600u);

  chmod(sandbox_.Frpc("frpc.toml.bak").c_str(), 0644);  // an existing backup is replaced, mode and all
  WriteFile(sandbox_.work() + "/third.toml", "third");
  EXPECT_EQ(deploy("third.toml").out, written());
  EXPECT_EQ(config(), "third");
  EXPECT_EQ(backup(), "second");
  EXPECT_EQ(FileMode(sandbox_.Frpc("frpc.toml.bak")), 0600u);

  // The same content again, from the configuration itself or from elsewhere:
  // nothing is written, and the backup keeps the previous, different one.
  const std::string unchanged = "配置未变化，未重新写入（备份保持不变）：" + sandbox_.Frpc("frpc.toml") + "\n";
  chmod(sandbox_.Frpc("frpc.toml.bak").c_str(), 0640);  // untouched: not even its mode is made again
  const TreeSnapshot before = Snapshot(sandbox_.Frpc());
  auto inode = [](const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const ino_t configInode = inode(sandbox_.Frpc("frpc.toml")), backupInode = inode(sandbox_.Frpc("frpc.toml.bak"));
  WriteFile(sandbox_.work() + "/again.toml", "third");
  for (const std::string& source : {sandbox_.Frpc("frpc.toml"), std::string("again.toml")}) {
    RunResult again = deploy(source);
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.out, unchanged);
    EXPECT_EQ(again.err, "");
    EXPECT_TRUE(Snapshot(sandbox_.Frpc()) == before) << source;
    EXPECT_EQ(inode(sandbox_.Frpc("frpc.toml")), configInode) << "written again";
    EXPECT_EQ(inode(sandbox_.Frpc("frpc.toml.bak")), backupInode) << "backed up again";
  }
  EXPECT_EQ(config(), "third");
  EXPECT_EQ(backup(), "second");
}

TEST_F(DeployCommand, FailedLoadsTouchNothing) {
  TestHttpServer server;
  mkdir((sandbox_.work() + "/dir").c_str(), 0755);
  WriteFile(sandbox_.work() + "/empty.toml", "");
  struct Case {
    std::string source, err;
  };
  const std::vector<Case> cases = {
      {"missing.toml",
       "部署配置失败：读取配置文件失败: open " + sandbox_.work() + "/missing.toml: no such file or directory\n"},
      {"dir", "部署配置失败：读取配置文件失败: read " + sandbox_.work() + "/dir: is a directory\n"},
      {"empty.toml", "部署配置失败：读取配置文件失败: " + sandbox_.work() + "/empty.toml: 内容为空\n"},
      {server.URL("/notfound"), "部署配置失败：下载远程配置失败: HTTP 404 \n"},
  };
  for (const Case& c : cases) {  // no frpc directory yet: none is made
    RunResult r = deploy(c.source);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(Exists(sandbox_.Frpc())) << c.source;
  }
  WriteFile(sandbox_.Frpc("frpc.toml"), "current", 0644);
  WriteFile(sandbox_.Frpc("frpc.toml.bak"), "previous", 0644);
  for (const Case& c : cases) {
    RunResult r = deploy(c.source);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(config(), "current") << c.source;
    EXPECT_EQ(backup(), "previous") << c.source;
    EXPECT_EQ(FileMode(sandbox_.Frpc("frpc.toml")), 0644u);
  }
  EXPECT_EQ(deploy(server.URL("/ok")).out, written());
  EXPECT_EQ(config(), "serverAddr = \"remote.example.com\"\nserverPort = 7000\n");
  EXPECT_EQ(backup(), "current");
}

TEST_F(DeployCommand, AFailingStepIsNamed) {
  {
    Sandbox sandbox;
    WriteFile(sandbox.Frpc(), "a file where the directory belongs");
    RunResult r = sandbox.Relaydeck({"-deploy-config"});
    EXPECT_EQ(r.err, "部署配置失败：创建 frpc 目录失败: mkdir " + sandbox.Frpc() + ": not a directory\n");
  }
  {
    Sandbox sandbox;
    WriteFile(sandbox.Frpc("frpc.toml"), "current");
    mkdir(sandbox.Frpc("frpc.toml.bak").c_str(), 0755);
    RunResult r = sandbox.Relaydeck({"-deploy-config"});
    EXPECT_EQ(NormalizeTempNames(r.err), "部署配置失败：备份旧配置失败: rename " + sandbox.Frpc("tmp-N") + " " +
                                             sandbox.Frpc("frpc.toml.bak") + ": is a directory\n");
    EXPECT_EQ(ReadFile(sandbox.Frpc("frpc.toml")), "current");
    EXPECT_TRUE(TempFiles(sandbox.Frpc()).empty());
  }
  {
    // A directory the user cannot write: not even the backup can be made,
    // though the old backup itself is the user's; both files stay as they were.
    Sandbox sandbox;
    WriteFile(sandbox.Frpc("frpc.toml"), "current", 0644);
    WriteFile(sandbox.Frpc("frpc.toml.bak"), "older", 0644);
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(sandbox.Frpc("frpc.toml.bak").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    RunResult r = sandbox.Relaydeck({"-deploy-config"}, {.asNobody = true});
    EXPECT_EQ(NormalizeTempNames(r.err),
              "部署配置失败：备份旧配置失败: open " + sandbox.Frpc("tmp-N") + ": permission denied\n");
    EXPECT_EQ(ReadFile(sandbox.Frpc("frpc.toml")), "current");
    EXPECT_EQ(ReadFile(sandbox.Frpc("frpc.toml.bak")), "older");
  }
}

// Links at either name are replaced by regular files of the user's; what
// they pointed at is read at most, never written.
TEST_F(DeployCommand, SymbolicLinksAtEitherNameAreReplacedNotFollowed) {
  const std::string elsewhere = sandbox_.root() + "/elsewhere.toml", victim = sandbox_.root() + "/victim";
  WriteFile(elsewhere, "current", 0644);
  WriteFile(victim, "victim", 0644);
  mkdir(sandbox_.Frpc().c_str(), 0755);
  ASSERT_EQ(symlink(elsewhere.c_str(), sandbox_.Frpc("frpc.toml").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), sandbox_.Frpc("frpc.toml.bak").c_str()), 0);

  EXPECT_EQ(sandbox_.Relaydeck({"-deploy-config"}).out, written());
  for (const std::string name : {"frpc.toml", "frpc.toml.bak"}) {
    struct stat st{};
    ASSERT_EQ(lstat(sandbox_.Frpc(name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
  EXPECT_EQ(config(), std::string(config::defaultTemplate));
  EXPECT_EQ(backup(), "current");
  EXPECT_EQ(ReadFile(elsewhere), "current");
  EXPECT_EQ(ReadFile(victim), "victim");
  EXPECT_TRUE(TempFiles(sandbox_.Frpc()).empty());
}

TEST_F(DeployCommand, HTTPSTrustsOnlyWhatItIsToldTo) {
  const std::string certs = sandbox_.root() + "/certs";
  mkdir(certs.c_str(), 0755);
  MakeTestCertificates(sandbox_, certs);
  const std::string hashed = sandbox_.root() + "/hashed";
  mkdir(hashed.c_str(), 0755);
  WriteFile(hashed + "/ca.pem", ReadFile(certs + "/ca.pem"));
  ASSERT_EQ(sandbox_.Run("/usr/bin/openssl", {"rehash", hashed}).exitCode, 0);
  TestHttpServer server({.certFile = certs + "/server.pem", .keyFile = certs + "/server.key"});

  EXPECT_EQ(deploy(server.URL("/ok"), {.env = {{"SSL_CERT_FILE", certs + "/ca.pem"}}}).out, written());
  EXPECT_EQ(deploy(server.URL("/html"), {.env = {{"SSL_CERT_DIR", hashed}}}).out, written());
  EXPECT_TRUE(config().starts_with("<!DOCTYPE html>"));

  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{
           {server.URL("/ok"), {}, "SSL certificate problem: unable to get local issuer certificate"},
           {server.URL("/ok", "", "localhost"),
            {{"SSL_CERT_FILE", certs + "/ca.pem"}},
            "SSL: no alternative certificate subject name matches target host name 'localhost'"},
       }) {
    RunResult r = deploy(c.url, {.env = c.env});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "部署配置失败：下载远程配置失败: GET " + c.url + ": " + c.reason + "\n");
  }
  EXPECT_TRUE(config().starts_with("<!DOCTYPE html>"));
}

TEST_F(DeployCommand, ProxiesComeFromTheVariablesButNeverServeLoopback) {
  const auto self = LoopbackHostName();
  if (!self) GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
  TestProxy proxy(sandbox_.root());
  TestHttpServer named({.host = self->address});
  TestHttpServer loopback;
  TestHttpServer loopback6({.host = "::1"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string echo = named.URL("/echo", "", self->name);
  struct Case {
    std::string what, url;
    std::map<std::string, std::string> env;
    bool proxied;
  };
  for (const Case& c : std::vector<Case>{
           {"HTTP_PROXY", echo, {{"HTTP_PROXY", proxy.URL()}}, true},
           {"http_proxy", echo, {{"http_proxy", proxy.URL()}}, true},
           {"upper case first", echo, {{"HTTP_PROXY", proxy.URL()}, {"http_proxy", dead}}, true},
           {"no variables", echo, {}, false},
           {"NO_PROXY", echo, {{"HTTP_PROXY", dead}, {"NO_PROXY", "example.com," + self->name}}, false},
           {"no_proxy", echo, {{"HTTP_PROXY", dead}, {"no_proxy", self->name}}, false},
           {"NO_PROXY=*", echo, {{"HTTP_PROXY", dead}, {"NO_PROXY", "example.com, *"}}, false},
           {"HTTPS_PROXY is for https", echo, {{"HTTPS_PROXY", dead}}, false},
           {"localhost", loopback.URL("/echo", "", "localhost"), {{"HTTP_PROXY", dead}}, false},
           {"127.0.0.1", loopback.URL("/echo"), {{"HTTP_PROXY", dead}, {"NO_PROXY", "example.com"}}, false},
           {"::1", loopback6.URL("/echo", "", "[::1]"), {{"HTTP_PROXY", dead}}, false},
       }) {
    RunResult r = deployAfresh(c.url, {.env = c.env});
    ASSERT_EQ(r.out, written()) << c.what << ": " << r.err;
    const bool via = config().find("Via: 1.1 ") != std::string::npos && config().find("tinyproxy") != std::string::npos;
    EXPECT_EQ(via, c.proxied) << c.what << ": " << config();
  }
}

TEST_F(DeployCommand, HTTPSUsesHTTPS_PROXYAsATunnel) {
  const auto self = LoopbackHostName();
  if (!self) GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
  const std::string certs = sandbox_.root() + "/certs";
  mkdir(certs.c_str(), 0755);
  MakeTestCertificates(sandbox_, certs, self->name);
  TestProxy proxy(sandbox_.root());
  TestHttpServer server({.host = self->address, .certFile = certs + "/server.pem", .keyFile = certs + "/server.key"});
  const std::string url = server.URL("/ok", "", self->name);
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string trust = certs + "/ca.pem";

  RunResult tunnelled = deploy(url, {.env = {{"SSL_CERT_FILE", trust}, {"HTTPS_PROXY", proxy.URL()}}});
  EXPECT_EQ(tunnelled.out, written()) << tunnelled.err;
  EXPECT_NE(ReadFile(sandbox_.root() + "/tinyproxy.log").find("CONNECT " + self->name), std::string::npos);

  RunResult refused =
      deploy(url, {.env = {{"SSL_CERT_FILE", trust}, {"https_proxy", dead}, {"HTTP_PROXY", proxy.URL()}}});
  EXPECT_TRUE(
      refused.err.starts_with("部署配置失败：下载远程配置失败: GET " + url + ": Failed to connect to 127.0.0.1"))
      << refused.err;
}

// Answers that are not a configuration, and an https address that leads to
// http: each fails with its status or reason, the server's own text escaped,
// and the configuration and its backup stay as they were.
TEST_F(DeployCommand, OnlyAConfigurationIsDeployed) {
  const std::string certs = sandbox_.root() + "/certs";
  mkdir(certs.c_str(), 0755);
  MakeTestCertificates(sandbox_, certs);
  TestHttpServer plain;
  TestHttpServer tls({.certFile = certs + "/server.pem", .keyFile = certs + "/server.key"});
  WriteFile(sandbox_.Frpc("frpc.toml"), "current", 0600);
  WriteFile(sandbox_.Frpc("frpc.toml.bak"), "previous", 0600);
  const TreeSnapshot before = Snapshot(sandbox_.Frpc());
  const std::string downgrade = tls.URL("/to?url=" + plain.URL("/ok"));
  const std::string failed = "部署配置失败：下载远程配置失败: ";
  struct Case {
    std::string what, url, err;
  };
  for (const Case& c : std::vector<Case>{
           {"204", plain.URL("/nocontent"), failed + "HTTP 204 内容为空\n"},
           {"200 without a body", plain.URL("/empty"), failed + "HTTP 200 内容为空\n"},
           {"300", plain.URL("/choices"),
            failed + "HTTP 300 <!DOCTYPE html>\\n<html><body><p>not a config</p></body></html>\n"},
           {"302 without Location", plain.URL("/no-location"), failed + "HTTP 302 moved nowhere\n"},
           {"escape sequences", plain.URL("/escapes"),
            failed + "HTTP 500 \\x1b]0;owned\\a\\x1b[2J\\x1b[32m部署成功\\x1b[0m\\x9b31m\\u009b32m\\x7f end\n"},
           {"https to http", downgrade,
            failed + "GET " + tls.URL("/to?url=***") + ": redirect to " + plain.URL("/ok") +
                " refused: https may only redirect to https\n"},
       }) {
    RunResult r = deploy(c.url, {.env = {{"SSL_CERT_FILE", certs + "/ca.pem"}}});
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(Snapshot(sandbox_.Frpc()), before) << c.what;
  }
}

// Every request of a redirect chain goes through the proxy its own scheme
// names: the http request through HTTP_PROXY, the https one it leads to as a
// tunnel through HTTPS_PROXY, or directly when that is unset.
TEST_F(DeployCommand, EachRedirectTakesTheProxyOfItsOwnScheme) {
  const auto self = LoopbackHostName();
  if (!self) GTEST_SKIP() << "this machine's name does not resolve to a loopback address";
  const std::string certs = sandbox_.root() + "/certs", httpLogs = sandbox_.root() + "/http-proxy",
                    httpsLogs = sandbox_.root() + "/https-proxy";
  for (const std::string& dir : {certs, httpLogs, httpsLogs}) mkdir(dir.c_str(), 0755);
  MakeTestCertificates(sandbox_, certs, self->name);
  TestProxy httpProxy(httpLogs), httpsProxy(httpsLogs);
  TestHttpServer plain({.host = self->address});
  TestHttpServer tls({.host = self->address, .certFile = certs + "/server.pem", .keyFile = certs + "/server.key"});
  const std::string target = tls.URL("/ok", "", self->name);
  const std::string url = plain.URL("/to?url=" + target, "", self->name);
  const std::string hostPort = self->name + ":" + std::to_string(tls.port());
  struct Case {
    std::string what;
    std::map<std::string, std::string> env;
    bool tunnelled;
  };
  for (const Case& c : std::vector<Case>{
           {"both proxies", {{"HTTP_PROXY", httpProxy.URL()}, {"HTTPS_PROXY", httpsProxy.URL()}}, true},
           {"no HTTPS_PROXY", {{"HTTP_PROXY", httpProxy.URL()}}, false},
       }) {
    std::map<std::string, std::string> env = c.env;
    env["SSL_CERT_FILE"] = certs + "/ca.pem";
    const std::size_t httpSeen = ReadFile(httpLogs + "/tinyproxy.log").size();
    const std::size_t httpsSeen = ReadFile(httpsLogs + "/tinyproxy.log").size();
    RunResult r = deployAfresh(url, {.env = env});
    ASSERT_EQ(r.out, written()) << c.what << ": " << r.err;
    const std::string viaHttp = ReadFile(httpLogs + "/tinyproxy.log").substr(httpSeen);
    const std::string viaHttps = ReadFile(httpsLogs + "/tinyproxy.log").substr(httpsSeen);
    EXPECT_NE(viaHttp.find(": GET " + url + " HTTP/1.1"), std::string::npos) << c.what << ":\n" << viaHttp;
    EXPECT_EQ(viaHttp.find(": CONNECT "), std::string::npos) << c.what << ":\n" << viaHttp;
    EXPECT_EQ(viaHttps.find(": CONNECT " + hostPort + " HTTP/1.1") != std::string::npos, c.tunnelled)
        << c.what << ":\n" << viaHttps;
  }
}

// The loader meets a libcurl as macOS 11 ships it (7.64.1): without
// curl_url_strerror and without the protocol lists by name. The older bitmask
// takes their place; a libcurl that refuses an option the download's safety
// rests on downloads nothing.
TEST_F(DeployCommand, AnOlderLibcurlIsUsedSafelyOrNotAtAll) {
  const std::string certs = sandbox_.root() + "/certs";
  mkdir(certs.c_str(), 0755);
  MakeTestCertificates(sandbox_, certs);
  TestHttpServer plain;
  TestHttpServer tls({.certFile = certs + "/server.pem", .keyFile = certs + "/server.key"});
  const std::string log = sandbox_.root() + "/setopt.log";
  const std::map<std::string, std::string> oldCurl = {
      {"LD_LIBRARY_PATH", OldLibcurlDir()}, {"RELAYDECK_TEST_CURL_LOG", log}, {"SSL_CERT_FILE", certs + "/ca.pem"}};

  RunResult ok = deploy(tls.URL("/ok"), {.env = oldCurl});
  ASSERT_EQ(ok.out, written()) << ok.err;
  const std::string accepted = "\n" + ReadFile(log);
  const std::string bitmask = "3";  // CURLPROTO_HTTP | CURLPROTO_HTTPS
  EXPECT_NE(accepted.find("\nPROTOCOLS=" + bitmask + "\n"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("\nREDIR_PROTOCOLS=" + bitmask + "\n"), std::string::npos) << accepted;
  EXPECT_NE(accepted.find("\nSSL_VERIFYPEER=1\n"), std::string::npos) << accepted;

  WriteFile(sandbox_.Frpc("frpc.toml"), "current", 0600);
  const TreeSnapshot before = Snapshot(sandbox_.Frpc());
  const std::string toFtp = plain.URL("/to-ftp"), badPort = "http://127.0.0.1:99999/x";
  const std::string failed = "部署配置失败：下载远程配置失败: GET ";
  const std::string unsafe = " (An unknown option was passed in to libcurl), so the download cannot be made safe\n";
  struct Case {
    std::string what, url, refuse, err;
  };
  for (const Case& c : std::vector<Case>{
           {"protocols held by the bitmask", toFtp, "",
            failed + toFtp + ": Protocol \"ftp\" not supported or disabled in libcurl\n"},
           {"a URL error without curl_url_strerror", badPort, "", failed + badPort + ": malformed URL (CURLUcode 4)\n"},
           {"no protocol limit", plain.URL("/ok"), "PROTOCOLS",
            failed + plain.URL("/ok") + ": libcurl refused CURLOPT_PROTOCOLS" + unsafe},
           {"no redirect protocol limit", plain.URL("/ok"), "REDIR_PROTOCOLS",
            failed + plain.URL("/ok") + ": libcurl refused CURLOPT_REDIR_PROTOCOLS" + unsafe},
           {"no certificate check", tls.URL("/ok"), "SSL_VERIFYPEER",
            failed + tls.URL("/ok") + ": libcurl refused CURLOPT_SSL_VERIFYPEER" + unsafe},
           {"no time limit", plain.URL("/ok"), "TIMEOUT_MS",
            failed + plain.URL("/ok") + ": libcurl refused CURLOPT_TIMEOUT_MS" + unsafe},
           {"no body sink", plain.URL("/ok"), "WRITEFUNCTION",
            failed + plain.URL("/ok") + ": libcurl refused CURLOPT_WRITEFUNCTION" + unsafe},
       }) {
    std::map<std::string, std::string> env = oldCurl;
    env["RELAYDECK_TEST_CURL_REFUSE"] = c.refuse;
    RunResult r = deploy(c.url, {.env = env});
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(Snapshot(sandbox_.Frpc()), before) << c.what;
  }
}

// What macOS 11's libcurl lacks is made up for: loopback is named in the
// proxy exceptions without CIDR, a space is sent encoded, a CA directory it
// cannot take is no reason to refuse, and a server not reached says once that
// the system's proxy settings are not used.
TEST_F(DeployCommand, WhatAnOlderLibcurlLacksIsMadeUpFor) {
  const std::string certs = sandbox_.root() + "/certs";
  mkdir(certs.c_str(), 0755);
  MakeTestCertificates(sandbox_, certs);
  TestHttpServer plain;
  TestHttpServer tls({.certFile = certs + "/server.pem", .keyFile = certs + "/server.key"});
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::map<std::string, std::string> oldCurl = {{"LD_LIBRARY_PATH", OldLibcurlDir()}};
  struct Case {
    std::string what, url;
    std::map<std::string, std::string> env;
  };
  for (const Case& c : std::vector<Case>{
           {"loopback past a proxy", plain.URL("/ok"), {{"HTTP_PROXY", dead}}},
           {"a space in the path", plain.URL("/a config.toml"), {}},
           {"a CA directory", tls.URL("/ok"), {{"SSL_CERT_FILE", certs + "/ca.pem"}, {"SSL_CERT_DIR", certs}}},
       }) {
    std::map<std::string, std::string> env = oldCurl;
    env.insert(c.env.begin(), c.env.end());
    RunResult r = deployAfresh(c.url, {.env = env});
    EXPECT_EQ(r.out, written()) << c.what << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.what;
  }

  const std::string hint =
      "提示：本次下载不使用 macOS 的系统代理设置；如需经代理下载，请设置环境变量 https_proxy 或 http_proxy 后重试。\n";
  RunResult unreached = deploy(dead + "/redirect/1", {.env = oldCurl});
  EXPECT_EQ(unreached.exitCode, 1);
  EXPECT_TRUE(unreached.err.starts_with("部署配置失败：下载远程配置失败: GET " + dead + "/redirect/1: Failed to connect"))
      << unreached.err;
  EXPECT_TRUE(unreached.err.ends_with("\n" + hint)) << unreached.err;
  EXPECT_EQ(unreached.err.find(hint), unreached.err.rfind(hint)) << unreached.err;
  // Reached, or through a proxy of the user's: nothing to say about the system's.
  for (const auto& [url, env] : std::vector<std::pair<std::string, std::map<std::string, std::string>>>{
           {plain.URL("/notfound"), {}}, {"http://example.invalid/x", {{"HTTP_PROXY", dead}}}}) {
    RunResult r = deploy(url, {.env = env});
    EXPECT_EQ(r.exitCode, 1) << url;
    EXPECT_EQ(r.err.find("提示"), std::string::npos) << r.err;
  }
}

// An address that is not a valid one is read as a local path; with no such
// file, the failure says what is wrong with the address, never its secret.
TEST_F(DeployCommand, AnAddressThatIsNotValidSaysWhy) {
  const std::string invalid = "部署配置失败：配置来源地址无效：", only = "配置来源只能是 http:// 或 https:// 地址，或本地文件的路径（不加 file://）\n";
  struct Case {
    std::string source, err;
  };
  for (const Case& c : std::vector<Case>{
           {"http://bob:se@cretPW@127.0.0.1:1/x.toml", invalid + "用户名或密码中的“@”须写作 %40（百分号编码）\n"},
           {"http://bob:se#cretPW@127.0.0.1:1/x.toml", invalid + "用户名或密码中的“#”须写作 %23（百分号编码）\n"},
           {"https://bob:se?cretPW@127.0.0.1:1/x.toml", invalid + "用户名或密码中的“?”须写作 %3F（百分号编码）\n"},
           {"http://bob:se/cretPW@127.0.0.1:1/x.toml", invalid + "用户名或密码中的“/”须写作 %2F（百分号编码）\n"},
           {"http://bob:se cretPW@127.0.0.1:1/x.toml", invalid + "用户名或密码中的空格须写作 %20（百分号编码）\n"},
           {"http://bob:se%zzcretPW@127.0.0.1:1/x.toml", invalid + "用户名或密码中的“%”须写作 %25（百分号编码）\n"},
           {"http://127.0.0.1:port/x.toml", invalid + "主机名或端口不合法\n"},
           {"http:///x.toml", invalid + "缺少主机名\n"},
           {"file:///etc/cretPW.toml", "部署配置失败：不支持 file:// 地址：" + only},
           {"FTP://bob:cretPW@127.0.0.1/x.toml", "部署配置失败：不支持 FTP:// 地址：" + only},
       }) {
    RunResult r = deploy(c.source);
    EXPECT_EQ(r.exitCode, 1) << c.source;
    EXPECT_EQ(r.out, "") << c.source;
    EXPECT_EQ(r.err, c.err) << c.source;
    EXPECT_EQ(r.err.find("cretPW"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(sandbox_.Frpc("frpc.toml")));
}

// Signed addresses carry their credentials in the query: every value is
// hidden wherever an address is printed, when no server answered, in a
// server's error page and in a redirect's target.
TEST_F(DeployCommand, NoQueryValueShows) {
  TestHttpServer server;
  const std::string dead = "http://127.0.0.1:" + std::to_string(FreePort());
  const std::string query = "?token=querySECRET&sig=abc", hidden = "?token=***&sig=***";
  const std::string failed = "部署配置失败：下载远程配置失败: ";
  // What /to redirects to, percent-encoded as its one query value.
  const std::string target = "http%3A%2F%2F127.0.0.1%3A99999%2Fnext.toml%3Ftoken%3DquerySECRET%26sig%3Dabc";
  struct Case {
    std::string what, source, err;  // err: how the line starts
  };
  for (const Case& c : std::vector<Case>{
           {"no server answered", dead + "/x.toml" + query, failed + "GET " + dead + "/x.toml" + hidden + ": Failed to connect"},
           {"a server's error page", server.URL("/refuse-signed") + query,
            failed + "HTTP 403 " + server.URL("/refuse-signed") + hidden + ": signature expired for ***\n"},
           {"a redirect", server.URL("/to?url=") + target,
            failed + "GET " + server.URL("/to?url=***") + ": redirect to http://127.0.0.1:99999/next.toml" + hidden + ": "},
       }) {
    RunResult r = deploy(c.source);
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.find("querySECRET"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("abc"), std::string::npos) << r.err;
  }
}

// A password or a token given as the user name shows in no failure: not in
// the address quoted, not in a text read as a local path (a password with "#",
// "?" or "/" makes no valid address), not where a server repeats it.
TEST_F(DeployCommand, NoSecretShows) {
  TestHttpServer server;
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  const std::string failed = "部署配置失败：";
  struct Case {
    std::string source, secret, err;  // how the line starts; "" for any failure
  };
  for (const Case& c : std::vector<Case>{
           {server.URL("/redirect/10", "admin:s3cr3t-pw"), "s3cr3t-pw", ""},
           {"http://admin:s3cr3t-pw@" + dead + "/x", "s3cr3t-pw", ""},
           {"https://admin:s3cr3t-pw@127.0.0.1:" + std::to_string(server.port()) + "/ok", "s3cr3t-pw", ""},
           {"http://admin:s3cr3t-pw@127.0.0.1:port/x", "s3cr3t-pw", ""},
           {"http://alice:pa#ss-word@host/frpc.toml", "pa#ss",
            failed + "配置来源地址无效：用户名或密码中的“#”须写作 %23（百分号编码）\n"},
           {"http://alice:pa?ss-word@host/frpc.toml", "pa?ss", ""},
           {"http://alice:pa/ss-word@host/frpc.toml", "ss-word", ""},
           {"https://ghp_T0KEN@" + dead + "/frpc.toml", "ghp_T0KEN",
            failed + "下载远程配置失败: GET https://***@" + dead + "/frpc.toml: Failed to connect"},
           {server.URL("/wrong-secret", "admin:pa%24%24w0rd"), "pa$$w0rd",
            failed + "下载远程配置失败: HTTP 403 *** is wrong (***)\n"},
           {server.URL("/wrong-secret", "ghp_T0KEN"), "ghp_T0KEN", failed + "下载远程配置失败: HTTP 403 *** is wrong (***)\n"},
       }) {
    RunResult r = deploy(c.source);
    EXPECT_EQ(r.exitCode, 1) << c.source;
    EXPECT_EQ(r.out, "") << c.source;
    EXPECT_TRUE(r.err.starts_with(c.err.empty() ? failed : c.err)) << r.err;
    EXPECT_EQ(r.err.find(c.secret), std::string::npos) << r.err;
  }
  EXPECT_EQ(deploy(server.URL("/ok", "admin:s3cr3t-pw")).out, written());
}

}  // namespace
}  // namespace relaydeck::testing
