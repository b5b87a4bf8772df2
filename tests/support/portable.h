#pragma once

// Test support that compiles on macOS as on Linux: the Linux-only calls the
// tests would use (pipe2, accept4, SOCK_CLOEXEC, prctl) in their portable
// form. The tests are single-threaded where they fork, so a descriptor made
// close-on-exec a moment after it is created leaks into no child.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <csignal>

namespace relaydeck::testing {

inline bool SetCloexec(int fd) { return fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// pipe2(fds, O_CLOEXEC); 0 on success, -1 with errno set.
inline int PipeCloexec(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC);
#else
  if (::pipe(fds) != 0) return -1;
  if (!SetCloexec(fds[0]) || !SetCloexec(fds[1])) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  return 0;
#endif
}

// socket(domain, type | SOCK_CLOEXEC, 0); nonblocking sets O_NONBLOCK too.
inline int SocketCloexec(int domain, int type, bool nonblocking = false) {
#ifdef __linux__
  return ::socket(domain, type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
#else
  const int fd = ::socket(domain, type, 0);
  if (fd < 0) return -1;
  if (!SetCloexec(fd) || (nonblocking && ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0)) {
    ::close(fd);
    return -1;
  }
  // No SIGPIPE from a write to a closed connection (Linux: MSG_NOSIGNAL per send).
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  return fd;
#endif
}

// accept4(listener, nullptr, nullptr, SOCK_CLOEXEC).
inline int AcceptCloexec(int listener) {
#ifdef __linux__
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0 && !SetCloexec(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
#endif
}

// In a forked child: ended with SIGKILL when the test process dies, so that
// no server outlives a test that crashed. macOS has no such request; there
// the sandbox's teardown and the test's own destructors end it.
inline void DieWithParent() {
#ifdef __linux__
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
}

}  // namespace relaydeck::testing
