// The table of configuration faults (tests/support/config_faults.h) held to
// the real frpc 0.65.0: its verdict on each is the one recorded there, and
// relaydeck's -deploy-config, -verify and -doctor say frpc's words, then the
// table's explanation, alike.
#include <gtest/gtest.h>

#include <string>

#include "real/real.h"
#include "support/config_faults.h"
#include "support/frp.h"
#include "util/unicode.h"

namespace relaydeck::testing::e2e {
namespace {

std::string trimmed(const std::string& s) { return std::string(util::unicode::TrimSpace(s)); }

TEST(RealConfigFaults, FrpcsVerdictIsTheOneRecorded) {
  Sandbox sandbox;
  const std::string file = sandbox.work() + "/frpc.toml";
  for (const ConfigFault& fault : kConfigFaults) {
    SCOPED_TRACE(fault.name);
    WriteFile(file, fault.text);
    const RunResult r = sandbox.Run(RealFrpcPath(), {"verify", "-c", file});
    EXPECT_EQ(r.exitCode, fault.accepted ? 0 : 1) << r.out << r.err;
    if (!fault.accepted) {
      EXPECT_EQ(trimmed(r.out + r.err), fault.frpcSays);
    }
  }
}

class RealFaultsExplained : public RealFrp {
 protected:
  std::string verified() const { return "frpc 校验通过：frpc: the configuration file " + config() + " syntax is ok\n"; }
  static std::string refused(const ConfigFault& fault) {
    return "frpc 校验未通过：" + std::string(fault.frpcSays) + "\n" + fault.explained;
  }
};

TEST_F(RealFaultsExplained, DeployAndVerifySayTheSame) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  for (const ConfigFault& fault : kConfigFaults) {
    SCOPED_TRACE(fault.name);
    WriteFile(sandbox.work() + "/fault.conf", fault.text);
    const RunResult deployed = run({"-deploy-config", "-config-source", "fault.conf"});
    if (fault.accepted) {
      expectWarned(deployed, "配置已写入：" + config() + "\n", fault.explained);
    } else {
      expectLine(deployed, "", "部署配置失败：" + refused(fault));
    }
    // What frpc refuses was never deployed: put where -verify reads it.
    WriteFile(config(), fault.text);
    const RunResult verified = run({"-verify"});
    if (fault.accepted) {
      expectWarned(verified, this->verified(), fault.explained);
    } else {
      expectLine(verified, "", refused(fault));
    }
  }
}

// The doctor's configuration line: frpc's words with the same lines under them,
// and each warning a fault of its own.
TEST_F(RealFaultsExplained, DoctorSaysTheSame) {
  ASSERT_EQ(run({"-install"}).exitCode, 0);
  for (std::string_view name : {"after-proxies", "duplicate-names"}) {
    SCOPED_TRACE(name);
    const ConfigFault* fault = nullptr;
    for (const ConfigFault& f : kConfigFaults)
      if (f.name == name) fault = &f;
    ASSERT_NE(fault, nullptr);
    WriteFile(config(), fault->text);
    const RunResult r = run({"-doctor"});
    EXPECT_EQ(r.exitCode, 1);
    std::string expected;
    if (fault->accepted) {
      std::string lines = fault->explained;
      for (std::size_t at = 0; (at = lines.find("警告：", at)) != std::string::npos;) lines.erase(at, std::string("警告：").size());
      for (std::size_t start = 0; start < lines.size();) {
        const std::size_t end = lines.find('\n', start);
        expected += "✗ 配置：" + lines.substr(start, end - start) + "\n  → 编辑 " + config() + "，再执行 relaydeck -verify\n";
        start = end + 1;
      }
    } else {
      std::string lines = refused(*fault);
      lines.pop_back();
      for (std::size_t at = 0; (at = lines.find('\n', at)) != std::string::npos; at += 3) lines.replace(at, 1, "\n  ");
      expected = "✗ 配置：" + lines + "\n  → 按 frpc 的提示编辑 " + config() + "，再执行 relaydeck -verify\n";
    }
    EXPECT_NE(r.out.find(expected), std::string::npos) << "missing:\n" << expected << "in:\n" << r.out << r.err;
  }
}

}  // namespace
}  // namespace relaydeck::testing::e2e
