/*
 * Cleans, joins and shortens slash-separated paths as plain text; JoinPath and ParentDir pass
 * their results through CleanPath.
 */
#include "util/path.h"

#include <vector>

namespace relaydeck::util {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // At start == size the last part is empty and skipped; start then passes the size and the loop
  // ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../b" becomes "b" and "/../a" becomes "/a", but "../../a" keeps both "..", as nothing
      // before them can be removed.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    // Skipped so that {"", "a"} gives "a", not the rooted "/a".
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(element);
  }
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return CleanPath(path.substr(0, slash));
}

}  // namespace relaydeck::util
