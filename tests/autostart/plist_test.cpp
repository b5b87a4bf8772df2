#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "autostart/launchd.h"
#include "support/sandbox.h"
#include "util/environment.h"

namespace relaydeck::testing {
namespace {

// The agent's property list with frpcDir (already escaped) in every path and
// its parent as the working directory.
std::string expectedPlist(const std::string& frpcDir) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.frpc.client</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "      <string>" + frpcDir + "/frpc</string>\n"
         "      <string>-c</string>\n"
         "      <string>" + frpcDir + "/frpc.toml</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" + frpcDir + "/frpc.log</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" + frpcDir + "/frpc.log</string>\n"
         "    <key>WorkingDirectory</key>\n"
         "    <string>" + frpcDir.substr(0, frpcDir.size() - 5) + "</string>\n"
         "  </dict>\n"
         "</plist>\n";
}

// What an independent property-list reader makes of the file: one value a line.
std::string parsedByPlistlib(const Sandbox& sandbox, const std::string& path) {
  const char* script =
      "import plistlib, sys\n"
      "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
      "for v in [len(d), d['Label'], *d['ProgramArguments'], d['RunAtLoad'], d['KeepAlive'],\n"
      "          d['StandardOutPath'], d['StandardErrorPath'], d['WorkingDirectory']]:\n"
      "    print(v)\n";
  RunResult r = sandbox.Run("/usr/bin/env", {"python3", "-c", script, path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

TEST(Plist, RendersTheAgentExactlyAndEscapesMarkupInPaths) {
  struct Case {
    std::string baseDir;
    std::string escapedFrpcDir;
  };
  const Case cases[] = {
      {"/Users/demo/edge", "/Users/demo/edge/frpc"},
      {"/Users/demo/R&D <new> 'a' \"b\"", "/Users/demo/R&amp;D &lt;new&gt; &apos;a&apos; &quot;b&quot;/frpc"},
  };
  Sandbox sandbox;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.baseDir);
    const util::Environment env = util::EnvironmentFor(c.baseDir);
    autostart::launchdManager manager(env, "/Users/demo");
    EXPECT_EQ(manager.plistPath(), "/Users/demo/Library/LaunchAgents/com.frpc.client.plist");

    const std::string text = manager.renderPlist();
    EXPECT_EQ(text, expectedPlist(c.escapedFrpcDir));

    const std::string file = sandbox.root() + "/agent.plist";
    WriteFile(file, text);
    EXPECT_EQ(parsedByPlistlib(sandbox, file), "7\ncom.frpc.client\n" + env.BinaryPath + "\n-c\n" + env.ConfigPath +
                                                   "\nTrue\nTrue\n" + env.LogFilePath + "\n" + env.LogFilePath + "\n" +
                                                   c.baseDir + "\n");
  }
}

// What the installed agent runs decides whose agent it is.
TEST(Plist, ProgramOfReadsTheProgramBackAsWritten) {
  const util::Environment env = util::EnvironmentFor("/Users/demo/R&D <new> 'a' \"b\"");
  EXPECT_EQ(autostart::ProgramOf(autostart::launchdManager(env, "/Users/demo").renderPlist()), env.BinaryPath);

  struct Case {
    const char* name;
    std::string plist;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"arguments on one line", "<dict><key>ProgramArguments</key><array><string>/a/frpc</string></array></dict>",
       "/a/frpc"},
      {"numeric references", "<key>ProgramArguments</key>\n <array>\n  <string>/a&#47;b&#x2F;&#20013;</string>",
       "/a/b/中"},
      {"Program alone", "<key>Label</key><string>x</string><key>Program</key>\n<string>/p/frpc</string>", "/p/frpc"},
      {"arguments win over Program",
       "<key>Program</key><string>/p</string><key>ProgramArguments</key><array><string>/q</string></array>", "/q"},
      {"no program", "<key>Label</key><string>com.frpc.client</string>", std::nullopt},
      {"an unknown entity", "<key>Program</key><string>/a&nbsp;b</string>", std::nullopt},
      {"an unterminated string", "<key>Program</key><string>/a", std::nullopt},
      {"not a property list", "frpc", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(autostart::ProgramOf(c.plist), c.program) << c.name;
}

// Where the agent starts frpc reads back as written; an older agent names none.
TEST(Plist, WorkingDirectoryOfReadsTheDirectoryBack) {
  const util::Environment env = util::EnvironmentFor("/Users/demo/R&D <new>");
  EXPECT_EQ(autostart::WorkingDirectoryOf(autostart::launchdManager(env, "/Users/demo").renderPlist()), env.BaseDir);
  EXPECT_EQ(autostart::WorkingDirectoryOf("<key>Program</key><string>/p/frpc</string>"), std::nullopt);
}

TEST(Plist, XMLCarriesEveryPathButThoseWithControlCharacters) {
  struct Case {
    std::string path;
    bool carried;
  };
  const Case cases[] = {
      {"/Users/demo/R&D <x> 'y' \"z\"", true},
      {"/Users/演示/隧道 ✓", true},
      {"/tmp/tab\tand\nline feed", true},
      {"/tmp/del\x7f and C1 \u0085", true},  // XML 1.0 allows them
      {"/tmp/esc\x1b[31m", false},
      {"/tmp/bell\a", false},
      {"/tmp/carriage\rreturn", false},  // read back as a line feed
      {std::string("/tmp/nul\0x", 10), false},
      {"/tmp/\xff invalid UTF-8", false},
      {"/tmp/\uffff", false},
  };
  for (const Case& c : cases) EXPECT_EQ(autostart::XMLCanCarry(c.path), c.carried) << ::testing::PrintToString(c.path);
}

}  // namespace
}  // namespace relaydeck::testing
