#include <unistd.h>

#include "util/fs_platform.h"

namespace relaydeck::util {

// Linux's fsync also flushes the drive's write cache.
int fullSync(int fd) { return fsync(fd); }

}  // namespace relaydeck::util
