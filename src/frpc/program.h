#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/environment.h"
#include "util/error.h"

// What relaydeck asks of the frpc program itself: its verdict on a
// configuration and its version.
namespace relaydeck::frpc {

// What is at frpc's path. Only a runnable regular file counts as installed.
enum class Presence { kRunnable, kMissing, kNotExecutable, kDirectory, kDanglingLink, kNotAFile };

// Looks at binary, following links; an error when the look itself fails.
util::Result<Presence> Inspect(const std::string& binary);

// What is at binary when it is not runnable, named as what it is, with the
// one command that mends it; empty for a runnable file.
std::string DescribeUnrunnable(Presence presence, const std::string& binary);

// Why frpc cannot be started or checked when the directory has no configuration.
inline constexpr std::string_view kConfigMissing = "未找到配置文件，请先执行 -deploy-config";

// Fails with DescribeUnrunnable's text unless binary is runnable.
util::Status RequireRunnable(const std::string& binary);

// Whether env.BinaryPath is runnable, so it can be asked.
bool Installed(const util::Environment& env);

// "frpc 校验未通过": the cause of every refusal by frpc's checker.
const util::Error& ErrRefused();

// Runs `binary verify -c file`. Accepted: frpc's own message, escaped to one
// line. Refused: "frpc 校验未通过：<its message>", then relaydeck's
// explanation of the file (ExplainRefusal), a line each; caused by
// ErrRefused. Never passes an empty file name, which frpc would accept
// unchecked.
util::Result<std::string> Verify(const std::string& binary, const std::string& file);

// What frpc accepts in file and the tunnel does not survive (Hazards), read
// with this process's environment as the frpc it starts reads it; nothing
// when the file cannot be read.
std::vector<std::string> HazardsOf(const std::string& file);

// The first line of `binary -v`, escaped; nothing when it fails or does not
// answer within timeout. The first run of a new executable on a Mac waits
// for its security scan, which can take seconds.
std::optional<std::string> Version(const std::string& binary,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace relaydeck::frpc
