/*
 * Decides whether the process counts as root and, if it does, builds the error that refuses the
 * action. RootRefusal feeds the process's own state into RootRefusalFor, which depends only on its
 * arguments.
 */
#include "util/identity.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "util/unicode.h"

namespace relaydeck::util {

#if defined(RELAYDECK_TESTBED_EUID_VARIABLE)
// A testbed build runs its tests as root; it acts as root only when told to.
bool ActsAsRoot() {
  const char* text = std::getenv(RELAYDECK_TESTBED_EUID_VARIABLE);
  const std::string_view value = text == nullptr ? std::string_view() : std::string_view(text);
  uid_t uid = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), uid);
  // The whole text must be a number equal to zero: unset, empty or "0x" is not root. The parse
  // result has to be checked because uid stays 0 when parsing fails.
  return !value.empty() && ec == std::errc() && end == value.data() + value.size() && uid == 0;
}
#else
bool ActsAsRoot() { return geteuid() == 0; }
#endif

std::optional<Error> RootRefusalFor(bool root, const char* sudoUser) {
  if (!root) return std::nullopt;
  std::string text =
      "请勿以 root 身份执行此操作：它会调用 launchctl 或启动、停止 frpc，以 root 执行会落到系统域并留下 root 所有的文件。";
  const std::string_view user = sudoUser == nullptr ? std::string_view() : std::string_view(sudoUser);
  if (!user.empty() && user != "root") {
    text += "请不要加 sudo，以用户 " + unicode::Escape(user) + " 的身份运行。";
  } else {
    text += "请以登录这台 Mac 的普通用户身份运行。";
  }
  return Error(std::move(text));
}

std::optional<Error> RootRefusal() { return RootRefusalFor(ActsAsRoot(), std::getenv("SUDO_USER")); }

}  // namespace relaydeck::util
