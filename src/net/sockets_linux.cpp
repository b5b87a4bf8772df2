/*
 * Joins two listings under /proc to find a process's TCP sockets. The descriptor links give the
 * inodes of its sockets, and the rows of its tcp and tcp6 tables that carry one of those inodes
 * become TcpSocket entries. The inodes have to be gathered first, since they are the filter for
 * both tables, whose rows are appended to one shared vector. A missing descriptor directory or tcp
 * table is reported as ESRCH.
 */
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "net/sockets.h"
#include "util/fs.h"

namespace relaydeck::net {

namespace {

constexpr int kEstablished = 0x01;  // include/net/tcp_states.h

// The socket inodes among the descriptors of pid.
util::Result<std::set<std::uint64_t>> socketInodes(std::int64_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir(dir.c_str()), ::closedir);
  // No such directory means no such process, hence ESRCH; other errors, such as EACCES, keep their
  // own number.
  if (!fds) return util::FailErrno(errno == ENOENT ? ESRCH : errno, "opendir", dir);
  std::set<std::uint64_t> inodes;
  while (const dirent* entry = ::readdir(fds.get())) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const std::string link = dir + "/" + entry->d_name;
    // readlink writes no terminator, so one byte is held back for it. Longer targets are cut at 63
    // bytes, which no socket link reaches: "socket:[", 20 digits at most and "]" make 29.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    // A descriptor closed meanwhile is no socket of it any more.
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long inode = 0;
    // Files and pipes ("pipe:[123]") do not match. Duplicated descriptors share an inode, which
    // the set keeps once.
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(inode);
  }
  return inodes;
}

// "0100007F:1B58" (the address as the kernel's words print it, the port in hex).
bool parseEndpoint(const std::string& text, bool v6, std::string& address, int& port) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  const std::string hex = text.substr(0, colon);
  // The port is printed as a plain number, so it needs no byte swap: "1B58" is 7000.
  port = static_cast<int>(std::strtol(text.c_str() + colon + 1, nullptr, 16));
  char out[INET6_ADDRSTRLEN];
  if (!v6) {
    if (hex.size() != 8) return false;
    // The kernel prints the address's four bytes as one host-order word. Copying the parsed word
    // back into memory restores network order: on a little-endian machine 0x0100007F is stored as
    // 7F 00 00 01, which is 127.0.0.1.
    const auto word = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    in_addr a{};
    std::memcpy(&a, &word, sizeof word);
    if (::inet_ntop(AF_INET, &a, out, sizeof out) == nullptr) return false;
  } else {
    if (hex.size() != 32) return false;
    in6_addr a{};
    // An IPv6 address is four such words, each in host order, so every eight digits are converted
    // on their own and not as one 16-byte number.
    for (int i = 0; i < 4; ++i) {
      const auto word = static_cast<std::uint32_t>(std::strtoul(hex.substr(static_cast<std::size_t>(i) * 8, 8).c_str(), nullptr, 16));
      std::memcpy(a.s6_addr + i * 4, &word, sizeof word);
    }
    if (::inet_ntop(AF_INET6, &a, out, sizeof out) == nullptr) return false;
  }
  address = out;
  return true;
}

// The table's sockets whose inode is among inodes.
util::Status readTable(const std::string& path, bool v6, const std::set<std::uint64_t>& inodes,
                       std::vector<TcpSocket>& into) {
  auto text = util::ReadFile(path);
  if (!text) {
    // A kernel without IPv6 has no tcp6 table.
    if (v6 && util::IsNotExist(text.error())) return {};
    if (util::IsNotExist(text.error())) return util::FailErrno(ESRCH, "read", path);
    return util::Fail(text.error());
  }
  std::istringstream lines(*text);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long long inode = 0;
    // The inode is the tenth column; those between are read only to reach it. A row too short for
    // it is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    // The table lists the whole network namespace, other processes' sockets too.
    if (!inodes.contains(inode)) continue;
    TcpSocket socket;
    if (!parseEndpoint(local, v6, socket.localAddress, socket.localPort)) continue;
    if (!parseEndpoint(remote, v6, socket.remoteAddress, socket.remotePort)) continue;
    socket.established = std::strtol(state.c_str(), nullptr, 16) == kEstablished;
    into.push_back(std::move(socket));
  }
  return {};
}

}  // namespace

util::Result<std::vector<TcpSocket>> TcpSocketsOf(std::int64_t pid) {
  auto inodes = socketInodes(pid);
  if (!inodes) return util::Fail(inodes.error());
  std::vector<TcpSocket> sockets;
  if (inodes->empty()) return sockets;
  // The process's own network namespace's tables.
  const std::string net = "/proc/" + std::to_string(pid) + "/net/";
  if (auto read = readTable(net + "tcp", false, *inodes, sockets); !read) return util::Fail(read.error());
  if (auto read = readTable(net + "tcp6", true, *inodes, sockets); !read) return util::Fail(read.error());
  return sockets;
}

}  // namespace relaydeck::net
