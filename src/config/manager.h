#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/http.h"
#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::config {

// Produces frpc.toml from the built-in template, a local file or an http(s)
// URL, and deploys it at the environment's ConfigPath behind a backup.
class Manager {
 public:
  // Downloads must finish within downloadTimeout.
  Manager(util::Environment env, std::chrono::milliseconds downloadTimeout);

  // What a deployment did: the configuration's path, and whether the content
  // was already there (then neither the file nor its backup was touched).
  struct Deployed {
    std::string path;
    bool unchanged = false;
    bool madePrivate = false;  // the unchanged file, readable by others, was made owner-only
    // What frpc accepted in the new file that the tunnel does not survive (frpc::Hazards).
    std::vector<std::string> hazards;
  };
  // Writes the configuration from source.
  util::Result<Deployed> Deploy(util::CancelToken ctx, const std::string& source);

  // The configuration bytes of source; writes nothing.
  util::Result<std::string> Load(util::CancelToken ctx, const std::string& source);

 private:
  util::Result<std::string> loadFromFile(const std::string& path);
  util::Result<std::string> loadFromURL(util::CancelToken ctx, const std::string& url);

  util::Environment env_;
  std::unique_ptr<net::HttpClient> client_;
};

// A manager whose downloads have 30 seconds.
Manager NewManager(util::Environment env);

}  // namespace relaydeck::config
