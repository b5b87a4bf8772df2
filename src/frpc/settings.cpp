// Reading a configuration as frpc reads it: the shared steps (includes, the
// last touches) and the entry points. The formats, Go's rules and the
// start-only comparison have files of their own (settings_*.cpp); the path
// they follow is told in settings_reading.h.

#include "frpc/settings_reading.h"

#include <fnmatch.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "util/fs.h"
#include "util/path.h"
#include "util/unicode.h"

namespace relaydeck::frpc {

namespace reading {

namespace {

// A default-built context holds an empty getenv, and calling an empty std::function throws, so it
// is tested first. Without one, no name has a value.
std::optional<std::string> lookupEnv(const ReadContext& context, std::string_view name) {
  return context.getenv ? context.getenv(name) : std::nullopt;
}

// With baseDir "/srv/app", "conf.d" becomes "/srv/app/conf.d", while "/etc/x" stays as it is. An
// empty baseDir leaves a relative path to the process's current directory.
std::string resolveFrom(const ReadContext& context, const std::string& path) {
  if (path.starts_with('/') || context.baseDir.empty()) return path;
  return context.baseDir + "/" + path;
}

// The files an "includes" entry names: those in its directory whose names
// match its last element as a pattern, in name order.
util::Result<std::vector<std::string>> includedFiles(const ReadContext& context, const std::string& entry) {
  std::string dir = util::ParentDir(entry);
  const std::string pattern = entry.substr(entry.rfind('/') == std::string::npos ? 0 : entry.rfind('/') + 1);
  dir = resolveFrom(context, dir.empty() ? "." : dir);
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) names.push_back(name);
  }
  // A directory that cannot be read is an error, whereas a readable one without a match gives an
  // empty list.
  if (ec) return util::Fail("读取 includes 目录 " + shown(dir) + " 失败：" + ec.message());
  // directory_iterator promises no order, and the order of the files decides the order of the
  // proxies read from them.
  std::sort(names.begin(), names.end());
  for (std::string& name : names) name = dir + "/" + name;
  return names;
}

}  // namespace

std::string shown(std::string_view text) {
  // The limit counts bytes of the input before escaping, so the result can be longer than 60.
  constexpr std::size_t kMax = 60;
  std::string s = util::unicode::Escape(text.substr(0, kMax));
  if (text.size() > kMax) s += "…";
  return s;
}


bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

constexpr std::string_view kProxyTypes[] = {"tcp", "udp", "http", "https", "stcp", "sudp", "xtcp", "tcpmux"};

bool knownProxyType(std::string_view type) {
  return std::find(std::begin(kProxyTypes), std::end(kProxyTypes), type) != std::end(kProxyTypes);
}

// Both readers use zero for "not set". Other values are only fitted into an int, so 70000 stays
// 70000 and the caller sees what was written.
std::optional<int> port(long long value) {
  if (value == 0) return std::nullopt;
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

util::Result<std::vector<IncludedText>> readIncludes(const ReadContext& context, const std::vector<std::string>& entries,
                                                     std::vector<std::string>& envNames) {
  std::vector<IncludedText> out;
  for (const std::string& entry : entries) {
    auto files = includedFiles(context, entry);
    if (!files) return util::Fail(files.error());
    // Files come in entry order, then name order, and one matched by two entries is read twice.
    // Neither reader follows an includes key found inside such a file.
    for (const std::string& file : *files) {
      auto text = util::ReadFile(file);
      if (!text) return util::Fail("读取 includes 文件失败：" + text.error().message());
      auto included = render(*text, context, envNames);
      if (!included) return util::Fail(shown(file) + "：" + included.error().message());
      out.push_back({file, std::move(*included)});
    }
  }
  return out;
}

void finish(Settings& s, const std::string& user, const std::vector<std::string>& start, const std::string& proxyURL,
            const ReadContext& context) {
  if (!start.empty()) {
    // The filter has to run before the user prefix is added, since start holds names as written.
    // With user "ann" and start {"ssh"}, the proxies ssh and web end as the single "ann.ssh".
    std::erase_if(s.proxies, [&](const ProxySettings& p) { return std::find(start.begin(), start.end(), p.name) == start.end(); });
  }
  if (!user.empty())
    for (ProxySettings& p : s.proxies) p.name = user + "." + p.name;
  // frpc takes the proxy from http_proxy when the configuration names none.
  const std::optional<std::string> fromEnv = lookupEnv(context, "http_proxy");
  // An http_proxy that is set but empty counts as no proxy at all.
  s.viaProxy = !proxyURL.empty() || (fromEnv && !fromEnv->empty());
  s.proxyURL = !proxyURL.empty() ? proxyURL : fromEnv.value_or("");
}

}  // namespace reading

using namespace reading;

ReadContext ProcessContext(std::string baseDir) {
  return {[](std::string_view name) -> std::optional<std::string> {
            // getenv needs a terminated string, which a string_view does not promise, hence the
            // copy. An unset name gives nullopt, a name set to nothing gives "".
            const char* value = std::getenv(std::string(name).c_str());
            if (value == nullptr) return std::nullopt;
            return std::string(value);
          },
          std::move(baseDir)};
}

util::Result<Settings> ReadDeployedSettings(const util::Environment& env) {
  auto text = util::ReadFile(env.ConfigPath);
  if (!text) return util::Fail(text.error());
  return ReadSettings(*text, ProcessContext(env.BaseDir));
}

// With the empty context, environment lookups find nothing and relative includes start from the
// current directory.
util::Result<Settings> ReadSettings(std::string_view configText) { return ReadSettings(configText, ReadContext{}); }

util::Result<Settings> ReadSettings(std::string_view configText, const ReadContext& context) {
  std::vector<std::string> envNames;
  // frpc decides on INI before it renders the templates.
  const bool legacy = isLegacyIni(configText);
  auto rendered = render(configText, context, envNames);
  if (!rendered) return util::Fail(rendered.error());
  // Both readers hand envNames on to the rendering of included files, so the list is complete, and
  // may be moved into the settings, only after they return.
  auto settings = legacy ? readLegacy(*rendered, context, envNames) : readCurrent(*rendered, context, envNames);
  if (!settings) return settings;
  settings->envNames = std::move(envNames);
  settings->legacyIni = legacy;
  return settings;
}

}  // namespace relaydeck::frpc
