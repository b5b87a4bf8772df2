// The forms of one configuration that relaydeck reads to the same facts
// (tests/frpc/settings_test.cpp) are forms the real frpc accepts; what relaydeck
// refuses to read, frpc refuses too, except the templates it cannot follow.
#include <gtest/gtest.h>

#include <string>

#include "support/frp.h"
#include "support/sandbox.h"
#include "support/settings_forms.h"

namespace relaydeck::testing {
namespace {

RunResult verify(const Sandbox& sandbox, const char* text) {
  // One file name for every form: frpc decides by content.
  const std::string file = sandbox.work() + "/frpc.toml";
  WriteFile(file, text);
  return sandbox.Run(RealFrpcPath(), {"verify", "-c", file}, {.env = {{"RD_SERVER", "127.0.0.1"}}});
}

TEST(RealConfigForms, FrpcAcceptsEveryFormOfTheSameSettings) {
  Sandbox sandbox;
  for (const SettingsForm& form : kSameSettingsForms) {
    const RunResult r = verify(sandbox, form.text);
    EXPECT_EQ(r.exitCode, 0) << form.name << ":\n" << r.out << r.err;
  }
}

TEST(RealConfigForms, FrpcRefusesWhatRelaydeckRefusesButTheTemplates) {
  Sandbox sandbox;
  int i = 0;
  for (const SettingsForm& form : kUnreadableForms) {
    const RunResult r = verify(sandbox, form.text);
    EXPECT_EQ(r.exitCode, i++ < kFrpcRefusesUnreadable ? 1 : 0) << form.name << ":\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace relaydeck::testing
