// relaydeck's explanation of a configuration frpc refused, and its warnings
// on one frpc accepts: the table of faults (tests/support/config_faults.h),
// whose verdicts tests/real holds to the real frpc, said line by line.
#include "frpc/explain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/config_faults.h"

namespace relaydeck::frpc {
namespace {

std::string lines(const std::vector<std::string>& said, std::string_view prefix = "") {
  std::string out;
  for (const std::string& line : said) out += std::string(prefix) + line + "\n";
  return out;
}

ReadContext noEnv() { return {[](std::string_view) { return std::optional<std::string>(); }, ""}; }

TEST(Explain, EveryFaultInTheTableIsSaidWithItsLine) {
  for (const testing::ConfigFault& fault : testing::kConfigFaults) {
    SCOPED_TRACE(fault.name);
    const std::string said =
        fault.accepted ? WarningLines(Hazards(fault.text, noEnv())) : lines(ExplainRefusal(fault.text, noEnv()));
    EXPECT_EQ(said, fault.explained);
    // A token on an offending line is named, never shown.
    EXPECT_EQ(said.find("s3cret"), std::string::npos);
  }
}

// Lines are those of the file as written: a template that adds lines moves
// every place after it, and then nothing is placed; legacy INI is placed by
// its own lines and names.
TEST(Explain, PlacesFollowTheWrittenLines) {
  const ReadContext env{[](std::string_view name) -> std::optional<std::string> {
                          if (name == "RD_SERVER") return std::string("127.0.0.1");
                          if (name == "RD_LINES") return std::string("a\nb");
                          return std::nullopt;
                        },
                        ""};
  struct Case {
    const char* name;
    const char* text;
    const char* refusal;
    const char* hazards;
  } cases[] = {
      {"a template within its line", "serverAddr = \"{{ .Envs.RD_SERVER }}\"\nseverPort = 7000\n",
       "第 2 行：frpc 不认识 severPort，是不是想写 serverPort？\n", ""},
      {"a template adding a line", "serverAddr = \"{{ .Envs.RD_LINES }}\"\nseverPort = 7000\n",
       "relaydeck 未能在配置中找到这一错误的位置，请以 frpc 的提示为准\n", ""},
      {"legacy INI", "[common]\nserver_addr = a\n\n[a]\ntype = tcp\nremote_port = 6000\n\n[b]\nlocal_port = 22\nremote_port = 6000\n",
       "relaydeck 未能在配置中找到这一错误的位置，请以 frpc 的提示为准\n",
       "第 4 行：tcp 代理 a 既没有 local_port 也没有 plugin：frpc 接受，但隧道接不到本地服务；请写上 local_port\n"
       "第 6 行和第 10 行：两个代理都用 remote_port 6000，frps 只能把它给其中一个；请改用不同的端口\n"},
      {"a legacy name in any case", "Server_Addr = \"a\"\n",
       "第 1 行：Server_Addr 是旧版 INI 格式的写法，frpc 在这里不认识；请改写为 serverAddr\n", ""},
      {"a YAML merge", ".base: &b\n  localPort: 22\nproxies:\n  - <<: *b\n    name: a\n    type: tcp\n    remotPort: 1\n",
       "第 7 行：frpc 不认识代理 a 的 remotPort，是不是想写 remotePort？\n", ""},
      {"YAML that does not parse", "proxies:\n  - name: a\n   type: tcp\n",
       "第 3 行第 4 列：YAML 语法错误：这里无法读取（did not find expected '-' indicator）\n", ""},
      {"JSON that does not parse", "{\n  \"serverAddr\": \"a\",\n}\n",
       "第 3 行第 1 列：JSON 语法错误：这里无法读取（expected a key）\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines(ExplainRefusal(c.text, env)), c.refusal);
    EXPECT_EQ(lines(Hazards(c.text, env)), c.hazards);
  }
}

}  // namespace
}  // namespace relaydeck::frpc
