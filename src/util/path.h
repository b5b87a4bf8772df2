#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace relaydeck::util {

// Lexical path handling; nothing here touches the file system.

// Collapses repeated slashes, drops "." elements, lets ".." remove the element
// before it (dropped right after the root), removes a trailing slash; "" -> ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string JoinPath(std::initializer_list<std::string_view> elements);

// Everything before the last "/", cleaned: "." without a slash, "/" for a root child.
std::string ParentDir(std::string_view path);

}  // namespace relaydeck::util
