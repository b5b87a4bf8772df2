// What frpc reads only at its start: the settings a reload through the admin
// API does not re-read, compared between two texts of a configuration.

#include "frpc/settings_reading.h"

#include <map>

#include "util/unicode.h"

namespace relaydeck::frpc {

namespace {

using namespace reading;

// A setting outside proxies and visitors: its key path as written, and its value.
struct StartSetting {
  std::string path;
  Tree value;
};
// Keyed by the path in lower case, as frpc matches keys.
using StartSettings = std::map<std::string, StartSetting>;

// The parts of a configuration a reload re-reads: the proxies and visitors,
// and the two keys that choose them.
bool reloadable(std::string_view key) {
  for (std::string_view field : {"proxies", "visitors", "includes", "start"}) {
    if (foldEqual(key, field)) return true;
  }
  return false;
}

void collect(const Tree& value, const std::string& path, StartSettings& out) {
  if (value.is_object() && !value.empty()) {
    for (const auto& [key, member] : value.items()) collect(member, path.empty() ? key : path + "." + key, out);
    return;
  }
  out[util::unicode::ToLowerString(path)] = {path, value};
}

util::Result<StartSettings> startSettings(std::string_view text, const ReadContext& context) {
  std::vector<std::string> names;
  const bool legacy = isLegacyIni(text);
  auto rendered = render(text, context, names);
  if (!rendered) return util::Fail(rendered.error());
  StartSettings settings;
  if (legacy) {
    auto ini = parseIni(*rendered, true);
    if (!ini) return util::Fail(ini.error());
    const IniSection* common = ini->find("common");
    if (common == nullptr) return util::Fail("配置文件缺少 [common] 节");
    for (const auto& [key, value] : common->keys) {
      if (key != "includes" && key != "start") settings[key] = {key, value};
    }
    return settings;
  }
  auto doc = parseDocument(*rendered);
  if (!doc) return util::Fail(doc.error());
  if (!doc->root.is_object()) return settings;
  for (const auto& [key, value] : doc->root.items()) {
    if (!reloadable(key)) collect(value, key, settings);
  }
  return settings;
}

}  // namespace

util::Result<std::vector<std::string>> StartOnlyChanges(std::string_view before, std::string_view after,
                                                        const ReadContext& context) {
  if (isLegacyIni(before) != isLegacyIni(after)) return std::vector<std::string>{"配置格式（INI 与 TOML、YAML、JSON）"};
  auto old = startSettings(before, context);
  if (!old) return util::Fail(old.error());
  auto now = startSettings(after, context);
  if (!now) return util::Fail(now.error());
  std::vector<std::string> changed;
  for (const auto& [key, setting] : *now) {
    const auto was = old->find(key);
    if (was == old->end() || was->second.value != setting.value) changed.push_back(setting.path);
  }
  for (const auto& [key, setting] : *old) {
    if (!now->contains(key)) changed.push_back(setting.path);
  }
  return changed;
}

}  // namespace relaydeck::frpc
