/*
 * Sends messages straight to the process's descriptors and builds enumerated lists.
 */
#include "util/output.h"

#include <unistd.h>

#include "util/fd.h"

namespace relaydeck::util {

void FdOutput::Write(std::string_view text) { (void)WriteAll(fd_, text.data(), text.size()); }

Output& Stdout() {
  // Created on first use, then shared by all callers.
  static FdOutput out(STDOUT_FILENO);
  return out;
}

Output& Stderr() {
  static FdOutput err(STDERR_FILENO);
  return err;
}

void AppendListed(std::string& list, std::string_view item) {
  if (!list.empty()) list += "、";
  list += item;
}

}  // namespace relaydeck::util
