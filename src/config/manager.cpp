#include "config/manager.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "config/source_address.h"
#include "config/template.h"
#include "frpc/explain.h"
#include "frpc/program.h"
#include "net/redact.h"
#include "net/url.h"
#include "util/fs.h"
#include "util/path.h"
#include "util/unicode.h"

namespace relaydeck::config {

namespace {

constexpr std::chrono::seconds kDownloadTimeout{30};
constexpr std::size_t kErrorExcerptLimit = 1024;
// No configuration comes near this; a server streaming without end would
// otherwise fill memory until the program dies.
constexpr std::size_t kBodyLimit = 64 << 20;
constexpr const char* kUserAgentHeader = "User-Agent: relaydeck/1.0";

// A final answer that carries a configuration: a success with content. 204
// promises none; anything else is an error page, a redirect that could not be
// followed, or a choice for a browser.
bool isConfiguration(long status) { return status >= 200 && status <= 299 && status != 204; }
constexpr const char* kEmpty = "内容为空";

// The file error for path with the password of source (a text that only looks
// like a URL) hidden, keeping the system error code for condition tests.
util::Error hidePassword(const util::Error& error, const std::string& path, const std::string& source) {
  const std::string shown = net::RedactSecrets(path, source);
  if (shown == path) return error;
  const std::string& message = error.message();
  const std::size_t at = message.find(" " + path + ": ");
  if (error.errnum() == 0 || at == std::string::npos) return util::Error(net::RedactSecrets(message, source));
  return util::Error::FromErrno(error.errnum(), message.substr(0, at), shown);
}

// The file error with shown in place of the path that was opened, keeping
// the system error code for condition tests.
util::Error shownAs(const util::Error& error, const std::string& opened, const std::string& shown) {
  const std::string& message = error.message();
  const std::size_t at = message.find(" " + opened + ": ");
  if (opened == shown || at == std::string::npos) return error;
  if (error.errnum() != 0) return util::Error::FromErrno(error.errnum(), message.substr(0, at), shown);
  return util::Error(message.substr(0, at + 1) + shown + message.substr(at + 1 + opened.size()));
}

}  // namespace

Manager::Manager(util::Environment env, std::chrono::milliseconds downloadTimeout)
    : env_(std::move(env)), client_(net::NewHTTPClient(downloadTimeout)) {}

Manager NewManager(util::Environment env) { return Manager(std::move(env), kDownloadTimeout); }

util::Result<std::string> Manager::Load(util::CancelToken ctx, const std::string& source) {
  if (source.empty() || source == "default") return std::string(defaultTemplate);
  if (net::IsHTTPURL(source)) return loadFromURL(std::move(ctx), source);
  return loadFromFile(source);
}

util::Result<std::string> Manager::loadFromFile(const std::string& path) {
  const bool relative = !path.starts_with('/');
  // Opened as the system resolves it, the way cat would: after a symbolic
  // link, ".." is the parent of where the link leads. Shown cleaned.
  const std::string opened = relative && !env_.BaseDir.empty() ? env_.BaseDir + "/" + path : path;
  const std::string full = relative ? util::JoinPath({env_.BaseDir, path}) : path;
  // The same limit as a download: a device or an endless file is refused, not read.
  auto data = util::ReadFile(opened, kBodyLimit);
  // Meant as an address but not one: what is wrong with it says more than a missing file.
  if (!data) {
    if (auto why = WhyNotSourceAddress(path)) return util::Fail(util::Error(*why));
    return util::Fail(util::Error::Wrap("读取配置文件失败: %w", hidePassword(shownAs(data.error(), opened, full), full, path)));
  }
  // As unusable as an empty download: frpc would run on no settings at all.
  if (data->empty()) {
    return util::Fail(util::Error::Wrap("读取配置文件失败: %w", hidePassword(util::Error(full + ": " + kEmpty), full, path)));
  }
  return data;
}

util::Result<std::string> Manager::loadFromURL(util::CancelToken ctx, const std::string& url) {
  std::string body;
  bool reserved = false, tooLarge = false;
  // Only a configuration is read whole; any other answer only as far as its excerpt goes.
  auto sink = [&body, &reserved, &tooLarge](const net::BodyChunk& chunk) {
    if (!isConfiguration(chunk.status)) {
      body.append(chunk.data.substr(0, kErrorExcerptLimit - body.size()));
      return body.size() < kErrorExcerptLimit;
    }
    if (chunk.data.size() > kBodyLimit - body.size()) {
      tooLarge = true;
      return false;
    }
    // Growing a large body step by step costs far more than the transfer.
    if (!reserved && chunk.declaredSize > 0) {
      body.reserve(static_cast<std::size_t>(std::min<std::int64_t>(chunk.declaredSize, kBodyLimit)));
    }
    reserved = true;
    body.append(chunk.data);
    return true;
  };
  auto response = client_->Get(std::move(ctx), url, {kUserAgentHeader}, sink);
  if (!response) return util::Fail(util::Error::Wrap("下载远程配置失败: %w", response.error()));
  const bool success = response->status >= 200 && response->status <= 299;
  const std::string refused = "下载远程配置失败: HTTP " + std::to_string(response->status) + " ";
  if (!isConfiguration(response->status)) {
    // A failed read just ends the excerpt early; the server's text is shown, never obeyed.
    const std::string excerpt = util::unicode::Escape(net::RedactSecrets(util::unicode::TrimSpace(body), url));
    return util::Fail(refused + (excerpt.empty() && success ? kEmpty : excerpt));
  }
  if (!response->body) return util::Fail(util::Error::Wrap("读取远程配置失败: %w", response->body.error()));
  if (tooLarge) {
    const util::Error cause("GET " + net::RedactUserinfo(url) + ": body larger than " + std::to_string(kBodyLimit >> 20) + " MiB");
    return util::Fail(util::Error::Wrap("读取远程配置失败: %w", cause));
  }
  if (body.empty()) return util::Fail(refused + kEmpty);
  return body;
}

util::Result<Manager::Deployed> Manager::Deploy(util::CancelToken ctx, const std::string& source) {
  auto content = Load(std::move(ctx), source);
  if (!content) return util::Fail(content.error());
  // The same content again would only make the backup a copy of it: the
  // previous, different configuration is kept instead. A file that cannot be
  // read is simply written.
  if (auto current = util::ReadFile(env_.ConfigPath, kBodyLimit); current && *current == *content) {
    // Written files are owner-only; one left readable by others (it holds the token) is made so now.
    auto restricted = util::RestrictToOwner(env_.ConfigPath);
    return Deployed{env_.ConfigPath, true, restricted && *restricted, {}};
  }
  if (auto made = util::EnsureDir(env_.FrpcDir, 0755); !made) {
    return util::Fail(util::Error::Wrap("创建 frpc 目录失败: %w", made.error()));
  }
  // The file carries the frp auth token: owner-only, and so is its backup.
  auto backup = [this]() -> util::Status {
    if (auto backed = util::BackupFile(env_.ConfigPath, 0600); !backed) {
      return util::Fail(util::Error::Wrap("备份旧配置失败: %w", backed.error()));
    }
    return {};
  };
  // Failures of the check are worded already; only the writer's own need wrapping.
  std::optional<util::Error> checkFailure;
  std::vector<std::string> hazards;
  util::AtomicWriteOptions options;
  if (frpc::Installed(env_)) {
    // frpc judges the new content first: one it refuses touches neither the file nor its backup.
    options.check = [this, &backup, &checkFailure, &hazards, &content](const std::string& tempPath) -> util::Status {
      auto accepted = frpc::Verify(env_.BinaryPath, tempPath);
      if (accepted) hazards = frpc::Hazards(*content, frpc::ProcessContext(env_.BaseDir));
      if (!accepted && accepted.error().Is(frpc::ErrRefused())) {
        checkFailure = accepted.error();
      } else if (auto backed = backup(); !backed) {
        checkFailure = backed.error();
      }
      if (checkFailure) return util::Fail(*checkFailure);
      return {};
    };
  } else if (auto backed = backup(); !backed) {
    return util::Fail(backed.error());
  }
  if (auto written = util::AtomicWriteFile(env_.ConfigPath, *content, 0600, options); !written) {
    if (checkFailure) return util::Fail(*checkFailure);
    return util::Fail(util::Error::Wrap("写入配置文件失败: %w", written.error()));
  }
  return Deployed{env_.ConfigPath, false, false, std::move(hazards)};
}

}  // namespace relaydeck::config
