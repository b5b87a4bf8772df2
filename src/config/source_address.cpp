/*
 * Puts the outcome of net::WhyNotHTTPURL into one Chinese message for the user, with a shared
 * opening for the malformed addresses and separate words for an unsupported scheme.
 */
#include "config/source_address.h"

#include "net/url.h"

namespace relaydeck::config {

namespace {

constexpr std::string_view kInvalid = "配置来源地址无效";

std::string mustBeEncoded(std::string_view where, std::string_view character) {
  // A space is named by a word because it would be hard to see between quotation marks; an "@"
  // appears as “@”, followed by its encoded form %40.
  const std::string named = character == " " ? "空格" : "“" + std::string(character) + "”";
  return std::string(kInvalid) + "：" + std::string(where) + "中的" + named + "须写作 " + net::PercentEncoded(character) +
         "（百分号编码）";
}

}  // namespace

std::optional<std::string> WhyNotSourceAddress(std::string_view source) {
  const std::optional<net::URLProblem> problem = net::WhyNotHTTPURL(source);
  if (!problem) return std::nullopt;
  using Kind = net::URLProblem::Kind;
  switch (problem->kind) {
    case Kind::kScheme:
      return "不支持 " + problem->scheme + ":// 地址：配置来源只能是 http:// 或 https:// 地址，或本地文件的路径（不加 file://）";
    case Kind::kControlCharacter: return std::string(kInvalid) + "：含有控制字符";
    case Kind::kUnencoded: return mustBeEncoded("用户名或密码", problem->character);
    case Kind::kNoHost: return std::string(kInvalid) + "：缺少主机名";
    case Kind::kInvalidHostPort: return std::string(kInvalid) + "：主机名或端口不合法";
    case Kind::kInvalidEscape: return std::string(kInvalid) + "：“%” 后须跟两位十六进制数字（“%” 本身写作 %25）";
    // Ends at the bare message below, which gives no reason.
    case Kind::kOther: break;
  }
  return std::string(kInvalid);
}

}  // namespace relaydeck::config
