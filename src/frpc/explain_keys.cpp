// The look-ups over frpc's keys that the explainer checks a configuration against.

#include "frpc/explain_keys.h"

#include <algorithm>

#include "frpc/settings_reading.h"
#include "util/unicode.h"

namespace relaydeck::frpc::explaining {

using reading::foldEqual;

// The result points into the caller's table and lives as long as it does; null means the table has
// no such key.
const Field* findField(std::span<const Field> fields, std::string_view key) {
  for (const Field& f : fields)
    if (foldEqual(key, f.name)) return &f;
  return nullptr;
}

std::optional<std::string_view> renamed(std::span<const Rename> renames, std::string_view key) {
  // Only the key is lowered here, so a legacy name holding a capital would never match.
  const std::string lower = util::unicode::ToLowerString(key);
  for (const Rename& r : renames)
    if (lower == r.legacy) return r.current;
  return std::nullopt;
}

const TypeKeys* findType(std::span<const TypeKeys> types, std::string_view type) {
  for (const TypeKeys& t : types)
    if (t.type == type) return &t;
  return nullptr;
}

std::size_t distance(std::string_view a, std::string_view b) {
  const std::string x = util::unicode::ToLowerString(a), y = util::unicode::ToLowerString(b);
  // Cell d[i][j] is the fewest edits that turn the first i bytes of x into the first j of y.
  std::vector<std::vector<std::size_t>> d(x.size() + 1, std::vector<std::size_t>(y.size() + 1));
  for (std::size_t i = 0; i <= x.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= y.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    for (std::size_t j = 1; j <= y.size(); ++j) {
      const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbouring letters swapped count as one edit: "tokne" is 1 from "token", where
      // substitutions alone would make it 2.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[x.size()][y.size()];
}

std::optional<std::string_view> nearMiss(std::string_view key, std::span<const std::string_view> names) {
  // Bounds the table distance builds for each name, whose size grows with the key's length.
  if (key.size() > 64) return std::nullopt;
  std::optional<std::string_view> best;
  // One more than the largest distance allowed, so the first acceptable name is taken; afterwards
  // only a strictly closer one replaces it, and a tie keeps the earlier name.
  std::size_t bestDistance = 3;
  for (std::string_view name : names) {
    // With two edits allowed, "to" would match every two-letter key.
    const std::size_t allowed = name.size() <= 5 ? 1 : 2;
    const std::size_t d = distance(key, name);
    if (d <= allowed && d < bestDistance) best = name, bestDistance = d;
  }
  return best;
}

std::vector<std::string_view> namesOf(std::span<const Field> fields) {
  std::vector<std::string_view> names;
  for (const Field& f : fields) names.push_back(f.name);
  return names;
}

std::string joined(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::string_view w : words) out += (out.empty() ? "" : "、") + std::string(w);
  return out;
}

}  // namespace relaydeck::frpc::explaining
