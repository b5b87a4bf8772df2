// A configuration read as frpc reads it: one set of settings written as TOML,
// JSON, YAML and legacy INI, with keys in other letter case, gives the same
// facts; environment templates, includes and frpc's defaults; and what
// relaydeck cannot follow is an error, never a guess. tests/real holds the
// same texts to the real frpc.
#include "frpc/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/sandbox.h"
#include "support/settings_forms.h"

namespace relaydeck::frpc {
namespace {

using testing::Sandbox;
using testing::WriteFile;

ReadContext withEnv(std::map<std::string, std::string> vars, std::string baseDir = "") {
  return {[vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
            auto it = vars.find(std::string(name));
            if (it == vars.end()) return std::nullopt;
            return it->second;
          },
          std::move(baseDir)};
}

void expectSameFacts(const Settings& s, const std::string& form) {
  SCOPED_TRACE(form);
  EXPECT_EQ(s.serverAddr, "127.0.0.1");
  EXPECT_EQ(s.serverPort, 7001);
  EXPECT_EQ(s.protocol, "websocket");
  EXPECT_TRUE(s.viaProxy);
  EXPECT_FALSE(s.loginFailExit);
  EXPECT_EQ(s.webServerAddr, "127.0.0.2");
  EXPECT_EQ(s.webServerPort, 7402);
  EXPECT_EQ(s.webServerUser, "admin");
  EXPECT_EQ(s.webServerPassword, "secret");
  EXPECT_EQ(s.logTo, "frpc-own.log");
  EXPECT_EQ(s.logLevel, "debug");
  ASSERT_EQ(s.proxies.size(), 2u);
  EXPECT_EQ(s.proxies[0].name, "u.ssh");
  EXPECT_EQ(s.proxies[0].type, "tcp");
  EXPECT_EQ(s.proxies[0].localIP, "127.0.0.3");
  EXPECT_EQ(s.proxies[0].localPort, 22);
  EXPECT_EQ(s.proxies[0].remotePort, 6000);
  EXPECT_EQ(s.proxies[1].name, "u.web");
  EXPECT_EQ(s.proxies[1].type, "http");
  EXPECT_EQ(s.proxies[1].localIP, "127.0.0.1");
  EXPECT_EQ(s.proxies[1].localPort, 8080);
  EXPECT_EQ(s.proxies[1].remotePort, std::nullopt);
  EXPECT_EQ(s.envNames, std::vector<std::string>{"RD_SERVER"});
}

TEST(ReadSettings, EveryFormatAndLetterCaseGivesTheSameFacts) {
  for (const testing::SettingsForm& form : testing::kSameSettingsForms) {
    auto settings = ReadSettings(form.text, withEnv({{"RD_SERVER", "127.0.0.1"}}));
    ASSERT_TRUE(settings) << form.name << ": " << settings.error().message();
    expectSameFacts(*settings, form.name);
  }
}

TEST(ReadSettings, FrpcDefaultsForWhatIsLeftOut) {
  for (const char* text : {"", "serverAddr = \"\"\nserverPort = 0\n", "{}", "# nothing\n", "[common]\n"}) {
    auto s = ReadSettings(text, withEnv({}));
    ASSERT_TRUE(s) << text << s.error().message();
    EXPECT_EQ(s->serverAddr, "0.0.0.0");
    EXPECT_EQ(s->serverPort, 7000);
    EXPECT_EQ(s->protocol, "tcp");
    EXPECT_FALSE(s->viaProxy);
    EXPECT_TRUE(s->loginFailExit);
    EXPECT_EQ(s->webServerAddr, "127.0.0.1");
    EXPECT_EQ(s->webServerPort, std::nullopt);
    EXPECT_EQ(s->logTo, std::nullopt);
    EXPECT_EQ(s->logLevel, "info");
    EXPECT_TRUE(s->proxies.empty());
  }
  // frpc takes its proxy from http_proxy when the configuration names none.
  EXPECT_TRUE(ReadSettings("", withEnv({{"http_proxy", "http://127.0.0.1:3128"}}))->viaProxy);
  EXPECT_FALSE(ReadSettings("", withEnv({{"HTTP_PROXY", "http://127.0.0.1:3128"}}))->viaProxy);
}

TEST(ReadSettings, DetailsOfFrpcsReading) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      // TOML and YAML reach frpc's decoder re-encoded: an integral float is an integer.
      {"TomlIntegralFloat", "serverPort = 7001.0\n", [](const Settings& s) { EXPECT_EQ(s.serverPort, 7001); }},
      {"YamlHexAndYes", "serverPort: 0x1B59\nloginFailExit: no\n",
       [](const Settings& s) {
         EXPECT_EQ(s.serverPort, 7001);
         EXPECT_FALSE(s.loginFailExit);
       }},
      // Of two spellings of a key, TOML and YAML keys are met in byte order, JSON's in document order.
      {"TomlKeysInByteOrder", "serverAddr = \"b.test\"\nServerAddr = \"a.test\"\n",
       [](const Settings& s) { EXPECT_EQ(s.serverAddr, "b.test"); }},
      // Go folds ſ to s and K (Kelvin) to k, as bytes.EqualFold does.
      {"FoldBeyondAscii", "\"\u017FerverPort\" = 7001\n", [](const Settings& s) { EXPECT_EQ(s.serverPort, 7001); }},
      {"JsonKeysInDocumentOrder", "{\"serverAddr\": \"b.test\", \"ServerAddr\": \"a.test\"}",
       [](const Settings& s) { EXPECT_EQ(s.serverAddr, "a.test"); }},
      // Two spellings of a table are merged.
      {"JsonTablesMerged", R"({"log": {"to": "a.log"}, "LOG": {"level": "warn"}})",
       [](const Settings& s) {
         EXPECT_EQ(s.logTo, "a.log");
         EXPECT_EQ(s.logLevel, "warn");
       }},
      {"JsonNullLeavesTheDefault", R"({"serverPort": null, "loginFailExit": null})",
       [](const Settings& s) {
         EXPECT_EQ(s.serverPort, 7000);
         EXPECT_TRUE(s.loginFailExit);
       }},
      // The format is decided by content: JSON text after leading space, YAML flow style that is not JSON.
      {"JsonAfterSpace", "\n  {\"serverPort\": 7001}", [](const Settings& s) { EXPECT_EQ(s.serverPort, 7001); }},
      {"YamlAnchorsMergeAndDotKeys",
       ".base: &base\n  type: tcp\n  localPort: 22\nproxies:\n  - <<: *base\n    name: a\n    remotePort: 6001\n",
       [](const Settings& s) {
         ASSERT_EQ(s.proxies.size(), 1u);
         EXPECT_EQ(s.proxies[0].name, "a");
         EXPECT_EQ(s.proxies[0].localPort, 22);
         EXPECT_EQ(s.proxies[0].remotePort, 6001);
       }},
      {"StartNamesTheProxies",
       "start = [\"b\"]\n[[proxies]]\nname = \"a\"\ntype = \"tcp\"\n[[proxies]]\nname = \"b\"\ntype = \"udp\"\n",
       [](const Settings& s) {
         ASSERT_EQ(s.proxies.size(), 1u);
         EXPECT_EQ(s.proxies[0].name, "b");
       }},
      // A TOML table named common is legacy INI to frpc.
      {"IniRangeAndDefaults",
       "[common]\nserver_port = 7001\n[range:r]\nlocal_port = 6000-6001\nremote_port = 7000-7001\n"
       "[v]\nrole = visitor\ntype = stcp\nserver_name = r_0\nbind_port = 9000\n",
       [](const Settings& s) {
         EXPECT_EQ(s.serverPort, 7001);
         ASSERT_EQ(s.proxies.size(), 2u);
         EXPECT_EQ(s.proxies[1].name, "r_1");
         EXPECT_EQ(s.proxies[1].type, "tcp");
         EXPECT_EQ(s.proxies[1].localPort, 6001);
         EXPECT_EQ(s.proxies[1].remotePort, 7001);
       }},
      // A name the environment lacks is rendered as text/template renders it.
      {"MissingEnvironmentName", "serverAddr = \"{{- .Envs.RD_NOT_SET -}}\"\n{{/* a comment */}}",
       [](const Settings& s) {
         EXPECT_EQ(s.serverAddr, "<no value>");
         EXPECT_EQ(s.envNames, std::vector<std::string>{"RD_NOT_SET"});
       }},
  };
  for (const Case& c : cases) {
    auto s = ReadSettings(c.text, withEnv({}));
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    SCOPED_TRACE(c.name);
    c.check(*s);
  }
}

TEST(ReadSettings, WhatCannotBeReadIsAnError) {
  for (const testing::SettingsForm& form : testing::kUnreadableForms) {
    auto s = ReadSettings(form.text, withEnv({{"RD_SERVER", "127.0.0.1"}}));
    EXPECT_FALSE(s) << form.name;
  }
  // A YAML string, after TOML's parser met a character it once called unreachable (under the sanitizers).
  EXPECT_FALSE(ReadSettings("\u03A2", withEnv({})));
  EXPECT_FALSE(ReadSettings("\u03A9 = 1\n", withEnv({})));
}

TEST(ReadSettings, IncludesAddTheirProxies) {
  Sandbox sandbox;
  WriteFile(sandbox.work() + "/conf.d/a.yaml", "proxies:\n  - name: a\n    type: tcp\n    localPort: {{ .Envs.RD_PORT }}\n");
  WriteFile(sandbox.work() + "/conf.d/b.toml", "[[proxies]]\nname = \"b\"\ntype = \"udp\"\n");
  WriteFile(sandbox.work() + "/conf.d/c.ini", "not matched");
  WriteFile(sandbox.work() + "/legacy.d/x.ini", "[x]\ntype = udp\nlocal_port = 53\n");
  const ReadContext context = withEnv({{"RD_PORT", "2222"}}, sandbox.work());

  auto s = ReadSettings("includes = [\"./conf.d/*.{{ .Envs.RD_EXT }}\", \"conf.d/b.toml\"]\n", context);
  ASSERT_TRUE(s) << s.error().message();  // "*.<no value>" matches nothing: only b.toml is read
  ASSERT_EQ(s->proxies.size(), 1u);
  s = ReadSettings("includes = [\"./conf.d/*.yaml\", \"conf.d/b.toml\"]\n[[proxies]]\nname = \"main\"\ntype = \"tcp\"\n",
                   context);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->proxies.size(), 3u);
  EXPECT_EQ(s->proxies[0].name, "main");
  EXPECT_EQ(s->proxies[1].name, "a");
  EXPECT_EQ(s->proxies[1].localPort, 2222);
  EXPECT_EQ(s->proxies[2].name, "b");
  EXPECT_EQ(s->envNames, std::vector<std::string>{"RD_PORT"});

  s = ReadSettings("[common]\nincludes = legacy.d/*.ini\n", context);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->proxies.size(), 1u);
  EXPECT_EQ(s->proxies[0].name, "x");
  EXPECT_EQ(s->proxies[0].type, "udp");

  // frpc refuses a configuration whose include directory is missing.
  EXPECT_FALSE(ReadSettings("includes = [\"missing/*.toml\"]\n", context));
}

}  // namespace
}  // namespace relaydeck::frpc

namespace relaydeck::frpc {
namespace {

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// What a reload does not apply is everything but the proxies and visitors,
// however the file writes it.
TEST(StartOnlyChanges, TheSameSettingsInAnotherFormChangeNothing) {
  const ReadContext context = withEnv({{"RD_SERVER", "127.0.0.1"}});
  for (const testing::SettingsForm& before : testing::kSameSettingsForms) {
    for (const testing::SettingsForm& after : testing::kSameSettingsForms) {
      const bool ini = std::string_view(before.name) == "ini", otherIni = std::string_view(after.name) == "ini";
      auto changed = StartOnlyChanges(before.text, after.text, context);
      ASSERT_TRUE(changed) << before.name << " → " << after.name << ": " << changed.error().message();
      const std::vector<std::string> expected =
          ini == otherIni ? std::vector<std::string>{} : std::vector<std::string>{"配置格式（INI 与 TOML、YAML、JSON）"};
      EXPECT_EQ(*changed, expected) << before.name << " → " << after.name;
    }
  }
}

TEST(StartOnlyChanges, NamesEachChangedKeyNeverItsValue) {
  const ReadContext context = withEnv({{"RD_SERVER", "127.0.0.1"}});
  const std::string toml = testing::kSameSettingsForms[0].text;
  const std::string ini = testing::kSameSettingsForms[6].text;
  struct Case {
    const char* name;
    std::string before, after;
    std::vector<std::string> changed;
  };
  const Case cases[] = {
      {"a proxy's remote port", toml, replaced(toml, "remotePort = 6000", "remotePort = 6001"), {}},
      {"a proxy turned visitor, includes and start added", toml,
       "start = [\"ssh\"]\nincludes = [\"conf.d/*.toml\"]\n" +
           replaced(toml, "[[proxies]]\nname = \"web\"", "[[visitors]]\nname = \"web\""),
       {}},
      {"the server and a new token", toml,
       "auth.token = \"n3wSECRET\"\n" + replaced(toml, "serverPort = 7001", "serverPort = 7002"),
       {"auth.token", "serverPort"}},
      {"the admin API, the log and the transport", toml,
       replaced(replaced(replaced(toml, "webServer.port = 7402", "webServer.port = 7403"), "log.level = \"debug\"",
                         "log.level = \"info\""),
                "transport.protocol = \"websocket\"", "transport.protocol = \"tcp\""),
       {"log.level", "transport.protocol", "webServer.port"}},
      {"a setting removed", toml, replaced(toml, "loginFailExit = false\n", ""), {"loginFailExit"}},
      {"a server from the environment", replaced(toml, "{{ .Envs.RD_SERVER }}", "127.0.0.1"), toml, {}},
      {"legacy: a section's port and the common section's", ini,
       replaced(replaced(ini, "local_port = 22", "local_port = 23"), "server_port = 7001", "server_port = 7002"),
       {"server_port"}},
  };
  for (const Case& c : cases) {
    auto changed = StartOnlyChanges(c.before, c.after, context);
    ASSERT_TRUE(changed) << c.name << ": " << changed.error().message();
    EXPECT_EQ(*changed, c.changed) << c.name;
  }
  EXPECT_FALSE(StartOnlyChanges(toml, "serverPort: [7001\n", context));
}

}  // namespace
}  // namespace relaydeck::frpc
