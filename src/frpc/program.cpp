/*
 * Examines the frpc executable on disk and runs it as a child process to check a configuration or
 * report a version. Inspect sorts what stat finds into a Presence, which RequireRunnable turns
 * into an error text and Installed into a yes or no. Verify and Version launch the binary without
 * calling Inspect, so a missing program shows up there as a failed run. What frpc prints is
 * escaped before it is returned.
 */
#include "frpc/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "frpc/explain.h"
#include "net/redact.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

// frpc checks a file in milliseconds; a checker that hangs must not hang us.
constexpr std::chrono::seconds kVerifyTimeout{10};

}  // namespace

const util::Error& ErrRefused() {
  // One object, built on the first call and kept until the program ends, so the returned reference
  // stays valid.
  static const util::Error kError("frpc 校验未通过");
  return kError;
}

util::Result<Presence> Inspect(const std::string& binary) {
  struct stat st{};
  if (::stat(binary.c_str(), &st) != 0) {
    if (errno != ENOENT) return util::FailErrno(errno, "stat", binary);
    struct stat link{};
    // stat follows links, so ENOENT also covers a link whose target is gone; lstat looks at the
    // link itself and tells the two apart.
    return ::lstat(binary.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? Presence::kDanglingLink : Presence::kMissing;
  }
  if (S_ISDIR(st.st_mode)) return Presence::kDirectory;
  if (!S_ISREG(st.st_mode)) return Presence::kNotAFile;
  // access tests the real user id, not the effective one.
  return ::access(binary.c_str(), X_OK) == 0 ? Presence::kRunnable : Presence::kNotExecutable;
}

std::string DescribeUnrunnable(Presence presence, const std::string& binary) {
  // Everything but a directory is replaced by -update-binary; a directory is never replaced.
  const std::string rewrite = "，请执行 -update-binary 重新写入";
  switch (presence) {
    case Presence::kRunnable: return "";
    case Presence::kMissing: return "未找到 frpc 可执行文件，请先执行 -update-binary";
    case Presence::kNotExecutable: return "frpc 可执行文件没有执行权限：" + binary + rewrite;
    case Presence::kDanglingLink: return "frpc 可执行文件是指向不存在文件的符号链接：" + binary + rewrite;
    case Presence::kNotAFile: return "frpc 可执行文件不是普通文件：" + binary + rewrite;
    case Presence::kDirectory: return "frpc 可执行文件的位置是一个目录：" + binary + "，请先移走或删除该目录，再执行 -install";
  }
  return "";
}

util::Status RequireRunnable(const std::string& binary) {
  auto presence = Inspect(binary);
  if (!presence) return util::Fail(presence.error());
  if (*presence != Presence::kRunnable) return util::Fail(DescribeUnrunnable(*presence, binary));
  return {};
}

bool Installed(const util::Environment& env) {
  auto presence = Inspect(env.BinaryPath);
  // A look that failed counts as not installed; the error is dropped here, while RequireRunnable
  // passes it on.
  return presence && *presence == Presence::kRunnable;
}

util::Result<std::string> Verify(const std::string& binary, const std::string& file) {
  if (file.empty()) return util::Fail(util::Error::Wrap("%w：配置文件路径为空", ErrRefused()));
  auto ran = util::RunCommandOutput(binary, {"verify", "-c", file}, kVerifyTimeout);
  if (!ran) return util::Fail(util::Error::Wrap("运行 frpc 校验失败: %w", ran.error()));
  const std::string message = util::unicode::Escape(net::RedactUserinfo(ran->output));
  if (ran->exit.Success()) return message;
  // Without an exit of its own and a word from frpc there is no verdict, only a failure to ask.
  if (ran->exit.signal != 0 || message.empty()) {
    return util::Fail(util::Error::Wrap("运行 frpc 校验失败: %w", util::Error(ran->exit.Text())));
  }
  std::string explained = message;
  // frpc names no line: relaydeck's reading of the same file says where and why.
  if (auto text = util::ReadFile(file)) {
    for (const std::string& line : ExplainRefusal(*text, ProcessContext(""))) explained += "\n" + line;
  }
  return util::Fail(util::Error::Wrap("%w：" + explained, ErrRefused()));
}

std::vector<std::string> HazardsOf(const std::string& file) {
  auto text = util::ReadFile(file);
  if (!text) return {};
  return Hazards(*text, ProcessContext(""));
}

std::optional<std::string> Version(const std::string& binary, std::chrono::milliseconds timeout) {
  auto answer = util::RunCommandOutput(binary, {"-v"}, timeout);
  if (!answer || !answer->exit.Success()) return std::nullopt;
  const std::string_view text = answer->output;
  // Without a line break find gives npos and substr takes the whole output. Both views point into
  // answer, so the function returns the string Escape makes.
  const std::string_view first = util::unicode::TrimSpace(text.substr(0, text.find('\n')));
  if (first.empty()) return std::nullopt;
  return util::unicode::Escape(first);
}

}  // namespace relaydeck::frpc
