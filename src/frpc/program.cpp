#include "frpc/program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "util/process.h"
#include "util/redact.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

// frpc checks a file in milliseconds; a checker that hangs must not hang us.
constexpr std::chrono::seconds kVerifyTimeout{10};

}  // namespace

const util::Error& ErrRefused() {
  static const util::Error kError("frpc 校验未通过");
  return kError;
}

bool Installed(const util::Environment& env) {
  struct stat st{};
  return ::stat(env.BinaryPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(env.BinaryPath.c_str(), X_OK) == 0;
}

util::Result<std::string> Verify(const std::string& binary, const std::string& file) {
  if (file.empty()) return util::Fail(util::Error::Wrap("%w：配置文件路径为空", ErrRefused()));
  auto ran = util::RunCommandOutput(binary, {"verify", "-c", file}, kVerifyTimeout);
  if (!ran) return util::Fail(util::Error::Wrap("运行 frpc 校验失败: %w", ran.error()));
  const std::string message = util::unicode::Escape(util::RedactUserinfo(ran->output));
  if (ran->exit.Success()) return message;
  // Without an exit of its own and a word from frpc there is no verdict, only a failure to ask.
  if (ran->exit.signal != 0 || message.empty()) {
    return util::Fail(util::Error::Wrap("运行 frpc 校验失败: %w", util::Error(ran->exit.Text())));
  }
  return util::Fail(util::Error::Wrap("%w：" + message, ErrRefused()));
}

std::optional<std::string> Version(const std::string& binary, std::chrono::milliseconds timeout) {
  auto answer = util::RunCommandOutput(binary, {"-v"}, timeout);
  if (!answer || !answer->exit.Success()) return std::nullopt;
  const std::string_view text = answer->output;
  const std::string_view first = util::unicode::TrimSpace(text.substr(0, text.find('\n')));
  if (first.empty()) return std::nullopt;
  return util::unicode::Escape(first);
}

}  // namespace relaydeck::frpc
