#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/error.h"

namespace relaydeck::util {

// Creates the directory and every missing parent with perm (less the umask);
// an existing directory is success. "目录路径为空" for an empty path.
Status EnsureDir(const std::string& path, mode_t perm);

// EnsureDir on the lexical parent of path.
Status EnsureParentDir(const std::string& path, mode_t perm);

// Whether anything is at path, a directory included (symbolic links followed).
// Only the does-not-exist condition is false; every other failure of the
// query is returned.
Result<bool> Exists(const std::string& path);

// Replaces path with data in one step: a "tmp-<n>" file beside it is written,
// flushed to stable storage, given exactly perm and renamed over path.
Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm);

// Streams src into dst (created with perm less the umask, or emptied keeping
// its permission) and flushes it.
Status CopyFile(const std::string& src, const std::string& dst, mode_t perm);

// Copies path to path + ".bak"; returns the backup path, or "" when path does
// not exist. A new backup gets perm less the umask (0644 in the first form);
// an existing one keeps its permission.
Result<std::string> BackupFile(const std::string& path);
Result<std::string> BackupFile(const std::string& path, mode_t perm);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

}  // namespace relaydeck::util
