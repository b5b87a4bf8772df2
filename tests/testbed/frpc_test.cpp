// The frpc stand-in's checker and version, driven as a program: what it
// accepts and refuses is what relaydeck's verification shows to users.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

struct VerifyCase {
  const char* name;
  const char* content;
  bool ok;
  const char* fault;  // the start of the rejection, after "toml: "
};

class FrpcStandinVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(FrpcStandinVerify, JudgesTheFile) {
  Sandbox sandbox;
  const std::string file = sandbox.work() + "/frpc.toml";
  WriteFile(file, GetParam().content);
  const RunResult r = sandbox.Run(StandinFrpcPath(), {"verify", "-c", file});
  // Checked for both verdicts: verify reports a rejection on standard output too, so a caller that
  // reads only standard error would miss the reason.
  EXPECT_EQ(r.err, "");
  if (GetParam().ok) {
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "frpc: the configuration file " + file + " syntax is ok\n");
  } else {
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out.rfind(std::string("toml: ") + GetParam().fault, 0), 0u) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrpcStandinVerify,
    ::testing::Values(
        VerifyCase{"Empty", "", true, ""},
        VerifyCase{"Template",
                   "# 默认模板\nserverAddr = \"frps.example.com\"\nserverPort = 7000\n\n[auth]\ntoken = \"x\"\n\n"
                   "[[proxies]]\nname = \"ssh\"\ntype = \"tcp\"\nlocalIP = \"127.0.0.1\"\nlocalPort = 22\nremotePort = 6000\n",
                   true, ""},
        VerifyCase{"EveryValueForm",
                   "log.to = './frpc.log' # trailing comment\r\n[metadatas]\n\"quoted key\".x = \"a \\\" b\"\n"
                   "ports = [\n  1, # one\n  2,\n]\nweb = { addr = \"127.0.0.1\", port = 7400 }\n"
                   "text = \"\"\"\n[not a table]\n# not a comment\n\"\"\"\nraw = '''\nx = '''\n"
                   "[ transport . tls ]\non = true\nwhen = 1979-05-27T07:32:00Z\nratio = -0.5e3\n",
                   true, ""},
        VerifyCase{"PlainText", "this is not a configuration\n", false, "line 1: expected '='"},
        VerifyCase{"Yaml", "serverAddr = \"ok\"\nserverPort: 7000\n", false, "line 2: expected '='"},
        VerifyCase{"Json", "{\"serverAddr\": \"x\"}\n", false, "line 1: expected a key"},
        VerifyCase{"Html", "<html><body>404</body></html>\n", false, "line 1: expected a key"},
        VerifyCase{"UnterminatedString", "a = 1\nb = \"open\n", false, "line 2: unterminated string"},
        VerifyCase{"UnterminatedHeader", "[auth\ntoken = \"x\"\n", false, "line 1: unterminated table header"},
        VerifyCase{"TwoValues", "a = 1 2\n", false, "line 1: unexpected text"},
        VerifyCase{"BareWord", "a = yes\n", false, "line 1: invalid value 'yes'"},
        VerifyCase{"OpenArray", "a = [1, 2\n", false, "line 2: unterminated array"}),
    [](const auto& info) { return std::string(info.param.name); });

// Status 0 here means only that nothing was checked, so a caller must look at the words to know
// that a file was read.
TEST(FrpcStandin, VerifyWithAnEmptyFileNameSaysSoAndSucceeds) {
  Sandbox sandbox;
  const RunResult r = sandbox.Run(StandinFrpcPath(), {"verify", "-c", ""});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "frpc: the configuration file is not specified\n");
}

// A file that cannot be opened shares status 1 with a syntax error, but its message has no "toml:
// " in front.
TEST(FrpcStandin, VerifyOfAMissingFileFails) {
  Sandbox sandbox;
  const RunResult r = sandbox.Run(StandinFrpcPath(), {"verify", "-c", sandbox.work() + "/none.toml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "open " + sandbox.work() + "/none.toml: no such file or directory\n");
}

// frpc refuses a name its client configuration does not have at the top of
// the document, matching names without regard to case; the stand-in checks
// the top alone.
TEST(FrpcStandin, VerifyRefusesANameFrpcDoesNotKnow) {
  Sandbox sandbox;
  const std::string file = sandbox.work() + "/frpc.toml";
  struct Case {
    const char* content;
    const char* out;  // "" for accepted
  };
  // The name judged is the first part of a dotted key (server.addr is refused as "server") or a
  // header's name without its quotes. The last row passes because its unknown names sit below the
  // top.
  for (const Case& c : {Case{"serverAddr = \"x\"\nbogusKey = 1\n", "json: unknown field \"bogusKey\""},
                        Case{"server.addr = \"x\"\n", "json: unknown field \"server\""},
                        Case{"[\"tls\"]\nenable = true\n", "json: unknown field \"tls\""},
                        Case{"[[proxy]]\nname = \"a\"\n", "json: unknown field \"proxy\""},
                        Case{"SERVERADDR = \"x\"\n[Auth]\ntoken = \"t\"\n", ""},
                        Case{"[auth]\nanything = 1\n[[proxies]]\nwhatever = 2\n", ""}}) {
    WriteFile(file, c.content);
    const RunResult r = sandbox.Run(StandinFrpcPath(), {"verify", "-c", file});
    const std::string accepted = "frpc: the configuration file " + file + " syntax is ok";
    // The first character of out picks the verdict: "" starts with the terminating null, which
    // counts as false, so status 0 and the accepted line are expected.
    EXPECT_EQ(r.exitCode, *c.out ? 1 : 0) << c.content;
    EXPECT_EQ(r.out, (*c.out ? std::string(c.out) : accepted) + "\n") << c.content;
  }
}

TEST(FrpcStandin, RunOnAFileThatIsNotTomlEndsAtOnce) {
  Sandbox sandbox;
  const std::string file = sandbox.work() + "/frpc.toml";
  WriteFile(file, "<html>\n");
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = sandbox.Run(StandinFrpcPath(), {"-c", file}, {.timeout = 5000ms});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  // Unlike verify, a run reports the fault on standard error, with its own prefix and the file's
  // path.
  EXPECT_EQ(r.err, "frpc stand-in: load config " + file + ": toml: line 1: expected a key\n");
}

// log.to names frpc's own log file, opened from its working directory.
TEST(FrpcStandin, LogToIsOpenedFromTheWorkingDirectory) {
  Sandbox sandbox;
  struct Case {
    std::string config;
    std::string logFile;  // empty: the start line goes to standard output
  };
  // The first two rows spell the same setting as a dotted key and as a table. The last has a key
  // named to in another table, which must not be taken for log.to.
  const Case cases[] = {
      {"log.to = \"./here.log\"\n", sandbox.work() + "/here.log"},
      {"[log]\nto = 'there.log'\nlevel = \"info\"\n", sandbox.work() + "/there.log"},
      {"log.to = \"console\"\n", ""},
      {"[transport]\nto = \"not-the-log.log\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    WriteFile(sandbox.work() + "/frpc.toml", c.config);
    const RunResult r =
        sandbox.Run(StandinFrpcPath(), {"-c", "frpc.toml"}, {.env = {{"FRPC_STANDIN_EXIT_STATUS", "0"}}});
    EXPECT_EQ(r.exitCode, 0);
    const std::string written = c.logFile.empty() ? r.out : ReadFile(c.logFile);
    EXPECT_TRUE(WithoutStamps(written).starts_with("start frpc service for config file [frpc.toml]\nfrpc stand-in started pid="))
        << written;
    if (!c.logFile.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }
  // Looked for after the loop, once the [transport] row has run.
  EXPECT_FALSE(Exists(sandbox.work() + "/not-the-log.log"));
}

TEST(FrpcStandin, VersionIsTheOneItWasBuiltWith) {
  Sandbox sandbox;
  for (const char* flag : {"-v", "--version"}) {
    // The macro must be a string literal, since it is joined to the newline at compile time.
    EXPECT_EQ(sandbox.Run(StandinFrpcPath(), {flag}).out, STANDIN_FRPC_VERSION "\n");
    EXPECT_EQ(sandbox.Run(StandinPreviousFrpcPath(), {flag}).out, "0.64.0\n");
  }
  // The two programs must differ in their bytes too, so that comparing file contents tells them
  // apart.
  EXPECT_NE(ReadFile(StandinFrpcPath()), ReadFile(StandinPreviousFrpcPath()));
}

}  // namespace
}  // namespace relaydeck::testing
