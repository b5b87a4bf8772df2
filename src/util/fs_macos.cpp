#include <fcntl.h>
#include <unistd.h>

#include "util/fs_platform.h"

namespace relaydeck::util {

// fsync leaves the data in the drive's cache here; F_FULLFSYNC empties it,
// where the file system supports it.
int fullSync(int fd) {
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
  return fsync(fd);
}

}  // namespace relaydeck::util
