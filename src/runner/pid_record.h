#pragma once

// The PID file of a background frpc of this directory, and the lock beside it
// that orders every change of which frpc runs here.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/environment.h"
#include "util/error.h"
#include "util/fd.h"

namespace relaydeck::runner {

// What the PID file says of a background frpc of this directory.
struct Record {
  enum class Kind {
    kNone,        // no PID file
    kInvalid,     // unreadable, or not one process id (problem says why)
    kStale,       // names no process that runs our frpc; a query or a stop removes it
                  // (problem says why it could not)
    kOurs,        // names our running frpc
    kUnverified,  // names a live process that cannot be told apart (problem says why)
  };
  Kind kind = Kind::kNone;
  std::int64_t pid = 0;
  std::optional<util::Error> problem;
  // kOurs without a PID file: our frpc runs on, its executable and PID file
  // deleted under it (told by the executable it was started as, and its
  // configuration argument).
  bool filesDeleted = false;
  // kInvalid: the PID file is a directory, which a start cannot replace.
  bool unreplaceable = false;
};

// What env's PID file names, or without one our frpc whose files were
// deleted under it; the caller holds the lock when it can.
Record ReadRecord(const util::Environment& env);

// Whether pid is the frpc env's PID file names: it runs our executable, or
// that file was deleted or replaced under it and it is an frpc no younger
// than the record.
util::Result<bool> IsRecordedFrpc(std::int64_t pid, const util::Environment& env);

// Removes the PID file; why it is still there when it could not be removed.
std::optional<util::Error> RemovePIDFile(const std::string& path);

// An exclusive lock beside the PID file, held by every operation that looks
// at or changes which frpc runs here, so that two starts cannot both launch,
// no record of a fresh launch is removed and an enable cannot race a start.
// Released when it ends; close-on-exec, so frpc never inherits it.
class RecordLock {
 public:
  // The lock, waiting for it; an error when its file cannot be made or locked.
  static util::Result<RecordLock> Take(const std::string& pidFilePath);
  // The same lock for a stop or a query, when it can be had: one that cannot
  // be opened (no frpc directory, a read-only one) cannot be held by a start
  // either, and a stop must still work there. Unheld when it cannot be had.
  static RecordLock TakeIfPossible(const std::string& pidFilePath);

 private:
  explicit RecordLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// A mark a start holds while it waits for its frpc's verdict, after it has
// let go of the RecordLock: a query that has the lock can tell that a start is
// waiting. A lock on a file beside the PID file, so that it ends with the
// process that held it.
class StartWaiting {
 public:
  // The mark, for as long as it lives; unheld when its file cannot be made.
  static StartWaiting Hold(const std::string& pidFilePath);
  // Whether another process holds the mark now.
  static bool Held(const std::string& pidFilePath);

 private:
  explicit StartWaiting(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

}  // namespace relaydeck::runner
