// The command line as a user meets it: argument vector -> exit status and output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

const std::string kUsageBody =
    "  -config-source string\n    \t配置来源（本地路径或 HTTP/HTTPS URL）\n"
    "  -deploy-config\n    \t部署配置文件（使用本地模板或指定来源）\n"
    "  -disable-service\n    \t卸载自启服务\n"
    "  -doctor\n    \t逐项检查隧道为何不通，并给出处理办法\n"
    "  -enable-service\n    \t安装并启用自启服务\n"
    "  -follow\n    \t与 -logs 一起使用：显示最近的日志后持续显示 frpc 新写入的内容，按 Ctrl-C 结束\n"
    "  -install\n    \t安装内置 frpc 客户端\n"
    "  -json\n    \t与 -status 一起使用：把状态输出为一个 JSON 文档（第 1 版，各字段见 man relaydeck）\n"
    "  -logs\n    \t查看 frpc 日志（最近 50 行）\n"
    "  -menu\n    \t进入交互式终端菜单\n"
    "  -reload\n    \t经 frpc 的管理接口重新加载配置中的代理（不重启 frpc，不中断其他连接）\n"
    "  -restart\n    \t重启 frpc\n"
    "  -start\n    \t启动 frpc\n"
    "  -status\n    \t查看 frpc 运行状态\n"
    "  -stop\n    \t停止 frpc\n"
    "  -update-binary\n    \t将 frpc 更新为内置版本\n"
    "  -verify\n    \t校验已部署的配置文件\n";

std::string usage() { return "Usage of " + ProgramPath() + ":\n" + kUsageBody; }

struct CliCase {
  std::vector<std::string> args;
  int exitCode;
  std::string errPrefix;  // the first line of standard error ("" for none)
  bool usageFollows;
};

// Names each case by its arguments in test listings.
void PrintTo(const CliCase& c, std::ostream* os) {
  for (const auto& arg : c.args) *os << (&arg == &c.args.front() ? "" : " ") << arg;
}

class CommandLine : public ::testing::TestWithParam<CliCase> {};

TEST_P(CommandLine, ExitStatusAndMessages) {
  Sandbox sandbox;
  const CliCase& c = GetParam();
  RunResult r = sandbox.Relaydeck(c.args);
  EXPECT_EQ(r.exitCode, c.exitCode);
  std::string expectedErr = c.errPrefix;
  if (c.usageFollows) expectedErr += usage();
  EXPECT_EQ(r.err, expectedErr);
  EXPECT_EQ(r.out, "");
}

const char kNoAction[] = "未指定有效操作。使用 -h 查看命令列表。\n";
const char kFollowAlone[] = "-follow 只能与 -logs 一起使用。使用 -h 查看命令列表。\n";
const char kJsonAlone[] = "-json 只能与 -status 一起使用。使用 -h 查看命令列表。\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    ::testing::Values(
        CliCase{{"-h"}, 0, "", true}, CliCase{{"--help=x"}, 0, "", true}, CliCase{{"-help"}, 0, "", true},
        CliCase{{"-start", "-h"}, 0, "", true}, CliCase{{"-nope=1", "-h"}, 2, "flag provided but not defined: -nope\n", true},
        CliCase{{"-install=yes"}, 2, "invalid boolean value \"yes\" for -install: parse error\n", true},
        CliCase{{"-install="}, 2, "invalid boolean value \"\" for -install: parse error\n", true},
        CliCase{{"-menu=\x01\"x"}, 2, "invalid boolean value \"\\x01\\\"x\" for -menu: parse error\n", true},
        CliCase{{"-config-source"}, 2, "flag needs an argument: -config-source\n", true},
        CliCase{{"---x"}, 2, "bad flag syntax: ---x\n", true}, CliCase{{"-=1"}, 2, "bad flag syntax: -=1\n", true},
        CliCase{{"--=x"}, 2, "bad flag syntax: --=x\n", true},
        CliCase{{"-nope=1"}, 2, "flag provided but not defined: -nope\n", true},
        CliCase{{"--nope"}, 2, "flag provided but not defined: -nope\n", true},
        CliCase{{"-menu=false"}, 1, kNoAction, false}, CliCase{{"-config-source", "x"}, 1, kNoAction, false},
        CliCase{{"-install=0", "-start=false"}, 1, kNoAction, false},
        // -follow follows the log -logs shows, nothing else; refused before anything runs.
        CliCase{{"-follow"}, 2, kFollowAlone, false}, CliCase{{"-status", "-follow"}, 2, kFollowAlone, false},
        CliCase{{"-follow", "-logs=false"}, 2, kFollowAlone, false},
        CliCase{{"-menu", "-follow"}, 2, kFollowAlone, false},
        // -json words -status, nothing else; refused before anything runs.
        CliCase{{"-json"}, 2, kJsonAlone, false}, CliCase{{"-start", "-json"}, 2, kJsonAlone, false},
        CliCase{{"-json", "-status=false"}, 2, kJsonAlone, false}, CliCase{{"-logs", "-json"}, 2, kJsonAlone, false},
        CliCase{{"-menu", "-json=true"}, 2, kJsonAlone, false}));

TEST(CommandLineDispatch, InstallWinsOverLaterActions) {
  Sandbox sandbox;
  for (auto args : std::vector<std::vector<std::string>>{{"-install", "-start"}, {"--install=TRUE", "-status"}}) {
    RunResult r = sandbox.Relaydeck(args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("frpc"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(Exists(sandbox.Frpc("frpc")));
}

// A word left over, before the options or after them, is refused before anything runs: no menu, no action.
TEST(CommandLineDispatch, WordsLeftOverAreAUsageErrorNamingTheFirst) {
  Sandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  const Case cases[] = {
      {{"start"}, "\"start\""},
      {{"-status", "extra", "more"}, "\"extra\""},
      {{"-install", "false"}, "\"false\""},
      {{"foo", "-install"}, "\"foo\""},
      {{"--", "-install"}, "\"-install\""},
      {{"-", "-install"}, "\"-\""},
      {{"-menu", "x\x1b"}, "\"x\\x1b\""},
      {{"-config-source", "a.toml", "-deploy-config", "b.toml"}, "\"b.toml\""},
      {{"-status", "https://alice:s3cret@host/x"}, "\"https://alice:***@host/x\""},
  };
  for (const Case& c : cases) {
    RunResult r = sandbox.Relaydeck(c.args, {.stdinData = "5\n"});
    EXPECT_EQ(r.exitCode, 2) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "多余的参数 " + c.word + "。使用 -h 查看命令列表。\n") << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
  EXPECT_FALSE(Exists(sandbox.Frpc()));
}

TEST(CommandLineDispatch, InstallFalseFallsThroughToTheNextAction) {
  Sandbox sandbox;
  RunResult r = sandbox.Relaydeck({"-install=false", "-status"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(Exists(sandbox.Frpc("frpc")));
}

// A script sees the outcome: 1 when the action failed, 0 when it succeeded.
TEST(CommandLineDispatch, ExitStatusSaysWhetherTheActionSucceeded) {
  Sandbox sandbox;
  struct Case {
    std::vector<std::string> args;
    RunOptions options;
    int exitCode;
  };
  const Case cases[] = {
      {{"-start"}, {}, 1},  // nothing installed
      {{"-install"}, {}, 0},
      {{"-restart"}, {}, 1},  // no configuration
      {{"-deploy-config", "-config-source", "missing.toml"}, {}, 1},
      {{"-deploy-config"}, {}, 0},
      {{"-status"}, {}, 0},
      {{"-stop"}, {}, 0},
      {{"-enable-service"}, {.unsetEnv = {"HOME"}}, 1},
      {{"-disable-service"}, {}, 0},
      // launchd is asked even without a property list, since a job it runs may have lost it.
      {{"-status"}, {.env = {{"TESTBED_LAUNCHCTL_FAIL", "print"}}}, 1},
  };
  for (const Case& c : cases) {
    RunResult r = sandbox.Relaydeck(c.args, c.options);
    EXPECT_EQ(r.exitCode, c.exitCode) << ::testing::PrintToString(c.args) << ": " << r.out << r.err;
    EXPECT_EQ(r.err.empty(), c.exitCode == 0) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace relaydeck::testing
