#pragma once

namespace relaydeck::util {

// Flushes fd's data and metadata to stable storage: 0, or -1 with errno.
int fullSync(int fd);

}  // namespace relaydeck::util
