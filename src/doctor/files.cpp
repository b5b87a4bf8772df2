// The executable, the configuration and the environment frpc runs in.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/local_network.h"
#include "autostart/manager.h"
#include "config/template.h"
#include "doctor/doctor.h"
#include "frpc/keys.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "net/reach.h"
#include "net/url.h"
#include "util/process.h"
#include "util/output.h"
#include "net/reach.h"
#include "net/redact.h"
#include "util/unicode.h"
#include "doctor/checks.h"
#include "frpc/connection.h"

namespace relaydeck::doctor::internal {

// Reports exactly one line on the frpc binary. The checks narrow down: could the path be
// inspected, is it something runnable, did it state a version, does it match the built-in one.
// Each answer returns at once, so later steps may rely on the earlier ones; in particular,
// b.presence is dereferenced only after its error has been ruled out.
void checkBinary(const Facts& f, Lines& out) {
  const BinaryFacts& b = f.binary;
  const std::string& path = f.binaryPath;
  if (!b.presence) return out.fault("frpc：无法检查 " + path + "：" + b.presence.error().message(), "检查该路径及其所在目录的权限");
  const std::string rewrite = "执行 relaydeck -update-binary，重新写入内置版本";
  switch (*b.presence) {
    case frpc::Presence::kMissing: return out.fault("frpc：未安装（" + path + " 不存在）", "执行 relaydeck -install");
    case frpc::Presence::kNotExecutable: return out.fault("frpc：" + path + " 没有执行权限", rewrite);
    case frpc::Presence::kDanglingLink: return out.fault("frpc：" + path + " 是指向不存在文件的符号链接", rewrite);
    case frpc::Presence::kNotAFile: return out.fault("frpc：" + path + " 不是普通文件", rewrite);
    case frpc::Presence::kDirectory:
      return out.fault("frpc：" + path + " 是一个目录", "先移走或删除该目录，再执行 relaydeck -install");
    case frpc::Presence::kRunnable: break;
  }
  if (!b.version) return out.warn("frpc：已安装，但 frpc -v 没有应答", "执行 relaydeck -update-binary，换成内置版本");
  const std::string installed = "frpc：已安装，版本 " + *b.version;
  // b.builtin is empty when Gather could not make the comparison. An empty optional equals neither
  // value, so both tests fail and the last line gives the version without claiming anything about
  // the built-in one.
  if (b.builtin == install::Comparison::kDifferent) {
    return out.warn(installed + "，与内置版本不同", "执行 relaydeck -update-binary，换成内置版本");
  }
  if (b.builtin == install::Comparison::kSame) return out.ok(installed + "，与内置版本相同");
  out.ok(installed);
}

namespace {

// frpc's verdict with relaydeck's lines under it, set in under the mark.
std::string indented(const std::string& verdict) {
  std::string out;
  // Only the lines after the first are set in: "a\nb" becomes "a\n  b", because the first one
  // follows the caller's own prefix.
  for (char c : verdict) out += c == '\n' ? std::string("\n  ") : std::string(1, c);
  return out;
}

}  // namespace

// Unlike checkBinary, this can add several lines. Only a missing or unreadable file ends it early;
// after frpc's verdict come the staleness, token and permission checks, and last those that need
// parsed settings.
void checkConfig(const Facts& f, Lines& out) {
  const ConfigFacts& c = f.config;
  const std::string& path = f.configPath;
  // Gather also sets present when it could not tell whether the file exists, so that case passes
  // here and is reported as unreadable by the next line.
  if (!c.present) return out.fault("配置：未找到 " + path, "执行 relaydeck -deploy-config（可用 -config-source 指定来源）");
  if (c.unreadable) return out.fault("配置：无法读取 " + path + "：" + c.unreadable->message(), "检查该文件的权限");
  bool refused = false;
  // The text was readable to get this far, so Gather leaves the verdict empty only when the binary
  // is not runnable. The checks below do not depend on it and still run.
  if (!c.verdict) {
    out.warn("配置：frpc 不可用，未能校验 " + path, "先按上面的提示修复 frpc，再执行 relaydeck -verify");
  } else if (*c.verdict) {
    out.ok("配置：" + path + " 通过 frpc 校验");
    // Accepted by frpc all the same, and the tunnel does not survive it.
    for (const std::string& hazard : c.hazards) {
      out.fault("配置：" + hazard, "编辑 " + path + "，再执行 relaydeck -verify");
    }
  } else if (c.verdict->error().Is(frpc::ErrRefused()) && f.stale) {
    // The running frpc read its configuration before: only its next start fails on this.
    refused = true;
    out.warn("配置：下次启动将失败：" + indented(c.verdict->error().message()),
             "按 frpc 的提示编辑 " + path + "，再执行 relaydeck -verify");
  } else if (c.verdict->error().Is(frpc::ErrRefused())) {
    refused = true;
    out.fault("配置：" + indented(c.verdict->error().message()), "按 frpc 的提示编辑 " + path + "，再执行 relaydeck -verify");
  } else {
    // An error other than a refusal says nothing about the text itself, so refused stays false and
    // a settings error is still reported further down.
    out.warn("配置：" + c.verdict->error().message(), "执行 relaydeck -verify 查看 frpc 能否运行");
  }
  if (f.stale && f.stale->reloadUnknown) {
    out.warn("配置：无法确定 frpc 是否已应用 " + path + "：上次重新加载时 frpc 没有及时回答，它的代理列表也没能确认，下面的检查依据新配置",
             "执行 relaydeck -reload 再次重新加载；或执行 relaydeck -restart，让 frpc 使用新配置");
  } else if (f.stale) {
    // An empty path means the configuration frpc started with is not known; Gather then judges the
    // tunnel by the deployed file instead.
    const std::string judged = f.stale->path.empty()
                                   ? "启动时的配置没有留存，下面的检查依据新配置，未必反映运行中的隧道"
                                   : "下面对运行中隧道的检查依据它启动时的配置 " + f.stale->path;
    out.warn("配置：frpc 仍在使用旧配置：" + path + " 在 frpc 启动后修改过，" + judged,
             "执行 relaydeck -restart，让 frpc 使用新配置");
  }
  const frpc::KeyNames& keys = keysOf(f);
  if (c.placeholderToken) {
    out.warn("配置：" + key(keys.token) + " 仍是模板的占位令牌", "编辑 " + path + " 中的 " + key(keys.token) + "，填入 frps 的令牌");
  }
  // Gather sets this when the mode has a read bit for group or others: 0640 and 0644 both count,
  // 0600 does not.
  if (c.exposed) {
    out.warn("配置：" + path + " 其他用户也能读取，而其中有 frps 的令牌",
             "执行 chmod 600 " + path + "；下次 relaydeck -deploy-config 或 -start 也会把它改为只有你能读写");
  }
  // settings has two layers: an empty optional means nothing was parsed, an error inside means
  // parsing failed. Both must be ruled out before the dereferences below.
  if (!c.settings) return;
  if (!*c.settings) {
    // frpc's refusal above already says what is wrong with the text.
    if (!refused) {
      out.warn("配置：relaydeck 读不出其中的设置：" + escaped(c.settings->error().message()),
               "依赖这些设置的检查标为“未检查”；frpc 能否读取以 relaydeck -verify 为准");
    }
    return;
  }
  if ((*c.settings)->serverAddr == config::kPlaceholderServer) {
    out.warn("配置：" + key(keys.serverAddr) + " 仍是模板的 " + std::string(config::kPlaceholderServer),
             "编辑 " + path + " 中的 " + key(keys.serverAddr) + "，填入 frps 的地址");
  }
  // Exactly the limit draws no warning; one more does.
  if (const std::size_t proxies = (*c.settings)->proxies.size(); proxies > frpc::kReconnectProxyLimit) {
    const std::string limit = std::to_string(frpc::kReconnectProxyLimit);
    out.warn("配置：有 " + std::to_string(proxies) + " 个代理，超过 " + limit + " 个：frpc 0.65.0 第一次断线后就不再重连",
             "把代理减到 " + limit + " 个以内，或分到两份配置；在此之前，relaydeck -status 能看出 frpc 不再重连，relaydeck -restart 可以恢复");
  }
}

// The warnings here are independent and add up. Only the privacy folder decides how it ends, so
// the closing ok line can follow earlier warnings.
void checkEnvironment(const Facts& f, Lines& out) {
  // f.reach is empty when the settings could not be read or name the placeholder server; viaProxy
  // is then false.
  const bool viaProxy = f.reach && f.reach->viaProxy;
  if (f.config.settings && *f.config.settings) {
    const std::string missing = autostart::MissingInAgent((*f.config.settings)->envNames);
    if (!missing.empty()) {
      out.warn("环境：配置文件用到环境变量 " + escaped(missing) + "，自启服务中的 frpc 没有这些变量，会把它们读成 <no value>",
               "在 " + f.configPath + " 中直接写出这些值");
    }
  }
  if (!f.proxyVariables.empty() && !viaProxy) {
    out.warn("环境：设置了 " + f.proxyVariables + "，自启服务中的 frpc 不会继承这些环境变量",
             "要让 frpc 始终经代理连接 frps，请在 " + f.configPath + " 中设置 " + key(keysOf(f).proxyURL));
  }
  // Gather looks for these targets only where local network privacy applies and the settings
  // parsed, so an empty list can also mean that none were sought.
  if (!f.localNetwork.empty()) {
    std::string named;
    for (const std::string& target : f.localNetwork) util::AppendListed(named, target);
    out.warn("环境：" + named +
                 " 可能位于本地网络：macOS 15 起，自启服务中的 frpc 需获得本地网络权限才能连接，从终端启动的后台 frpc "
                 "也可能需要（终端不是“终端”App，或“终端”已关闭时）",
             autostart::LocalNetworkAdvice());
  }
  // Returning here keeps the ok line below from contradicting this warning.
  if (f.privacyFolder) {
    return out.warn("环境：当前目录位于受隐私保护的文件夹 " + *f.privacyFolder + " 中，launchd 启动的 frpc 无法读取其中的文件",
                    "将本目录移到该文件夹之外");
  }
  out.ok("环境：当前目录不在受隐私保护的文件夹中");
}

}  // namespace relaydeck::doctor::internal
