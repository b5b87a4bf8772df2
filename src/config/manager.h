#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "util/environment.h"
#include "util/error.h"
#include "util/net.h"

namespace relaydeck::config {

// Produces frpc.toml from the built-in template, a local file or an http(s)
// URL, and deploys it at the environment's ConfigPath behind a backup.
class Manager {
 public:
  // Downloads must finish within downloadTimeout.
  Manager(util::Environment env, std::chrono::milliseconds downloadTimeout);

  // Writes the configuration from source; returns the path written.
  util::Result<std::string> Deploy(util::CancelToken ctx, const std::string& source);

  // The configuration bytes of source; writes nothing.
  util::Result<std::string> Load(util::CancelToken ctx, const std::string& source);

 private:
  util::Result<std::string> loadFromFile(const std::string& path);
  util::Result<std::string> loadFromURL(util::CancelToken ctx, const std::string& url);

  util::Environment env_;
  std::unique_ptr<util::HttpClient> client_;
};

// A manager whose downloads have 30 seconds.
Manager NewManager(util::Environment env);

}  // namespace relaydeck::config
