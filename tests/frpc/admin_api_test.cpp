// Asking frpc for its proxies' states, here through small scripts in frpc's
// place: what its failures become in the one line -status prints.
#include "frpc/admin_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/sandbox.h"
#include "util/process.h"

namespace relaydeck::frpc {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testing::WriteFile;

Settings admin() {
  Settings settings;
  settings.webServerPort = 7400;
  settings.webServerUser = "admin";
  settings.webServerPassword = "s3cr\x1bt";
  return settings;
}

TEST(ProxyStatusFailure, FrpcsWordsEscapedWithoutThePassword) {
  Sandbox sandbox;
  const std::string frpc = sandbox.work() + "/frpc";
  WriteFile(frpc, "#!/bin/sh\nprintf 'Get \"http://admin:s3cr\\033t@127.0.0.1:7400/api/status\": s3cr\\033t\\n'\nexit 1\n",
            0755);
  const auto asked = AskProxyStates(frpc, "frpc.toml", 2s);
  ASSERT_FALSE(asked);
  EXPECT_EQ(DescribeAdminApiFailure(asked.error(), admin()),
            "Get \"http://admin:***@127.0.0.1:7400/api/status\": ***");
}

TEST(ProxyStatusFailure, RefusalAndSilenceInPlainWords) {
  EXPECT_EQ(DescribeAdminApiFailure(util::Error("api status code [401]\n"), admin()),
            "frpc 的管理接口 127.0.0.1:7400 拒绝了配置中的 webServer.user 与 webServer.password（HTTP 401）");
  EXPECT_EQ(DescribeAdminApiFailure(util::ErrTimedOut(), admin()), "frpc 的管理接口 127.0.0.1:7400 在 2 秒内没有回答");
  Settings ini = admin();
  ini.legacyIni = true;
  EXPECT_EQ(DescribeAdminApiFailure(util::Error("api status code [401]\n"), ini),
            "frpc 的管理接口 127.0.0.1:7400 拒绝了配置中的 admin_user 与 admin_pwd（HTTP 401）");
}

TEST(ReloadFailure, OnlyARefusalOfTheFileIsTheRefusalAndKeepsFrpcsWords) {
  struct Case {
    std::string said;
    bool refused;
  };
  const Case cases[] = {
      {"reload error: api status code [400] 100%w", true},
      {"reload error: api status code [500]", true},
      {"reload error: api status code [401]", false},
      {"dial tcp 127.0.0.1:7400: connect: connection refused", false},
  };
  Sandbox sandbox;
  const std::string frpc = sandbox.work() + "/frpc";
  for (const Case& c : cases) {
    WriteFile(frpc, "#!/bin/sh\nprintf '%s\\n' '" + c.said + "'\nexit 1\n", 0755);
    const auto asked = AskReload(frpc, "frpc.toml", 2s);
    ASSERT_FALSE(asked) << c.said;
    EXPECT_EQ(asked.error().Is(ErrReloadRefused()), c.refused) << c.said;
    EXPECT_EQ(asked.error().message(), c.said);
  }
}

}  // namespace
}  // namespace relaydeck::frpc
