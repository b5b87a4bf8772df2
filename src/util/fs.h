#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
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

// Whether a and b name one file (device and inode, links followed): the
// Mac's file system ignores case and has firmlinks, so text cannot tell.
// False when either cannot be looked at.
bool SameFile(const std::string& a, const std::string& b);

struct AtomicWriteOptions {
  // Run on the complete, synced and closed temporary file just before it
  // replaces the target; a failure removes it and is returned unchanged.
  std::function<Status(const std::string& tempPath)> check;
  // Gives perm less the umask, as a newly created file gets, instead of exactly perm.
  bool reduceByUmask = false;
};

// Writes the whole content to fd, the open temporary file at tempPath.
using AtomicFill = std::function<Status(int fd, const std::string& tempPath)>;

// Replaces path in one step: a "tmp-<n>" file beside it is filled, given
// exactly perm, synced to stable storage, checked, renamed over path (a
// symbolic link there is replaced, not followed), and the directory synced.
// On failure path is untouched and the temporary file removed.
Status AtomicWriteFileFrom(const std::string& path, mode_t perm, const AtomicFill& fill,
                           const AtomicWriteOptions& options = {});

// AtomicWriteFileFrom with data as the content.
Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm,
                       const AtomicWriteOptions& options = {});

// Streams the regular file src into dst through the atomic writer.
Status CopyFile(const std::string& src, const std::string& dst, mode_t perm);

// Makes path + ".bak" the current content of path, replacing (never
// following) whatever is there, with exactly perm; returns the backup path,
// or "" when path does not exist. A regular file of ours that already has perm
// is linked there, no copy; anything else is copied through the atomic writer.
Result<std::string> BackupFile(const std::string& path, mode_t perm);

// Takes the group's and others' access away from the regular file at path
// (after symbolic links) when they have any; true when it did.
Result<bool> RestrictToOwner(const std::string& path);

// The default limit of ReadFile: as much as a download may bring.
inline constexpr std::size_t kReadFileLimit = std::size_t{64} << 20;

// Reads a whole regular file of at most limit bytes. Anything else (a FIFO, a
// device, a directory) is refused without blocking, and so is a longer file,
// naming the limit.
Result<std::string> ReadFile(const std::string& path, std::size_t limit = kReadFileLimit);

}  // namespace relaydeck::util
