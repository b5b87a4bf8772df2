/*
 * Asks libproc for a process's descriptors, then for the details of each one that is a socket, and
 * turns the TCP ones into TcpSocket entries. Failing to list the descriptors fails the whole call,
 * while a single descriptor that cannot be read is left out.
 */
#include <arpa/inet.h>
#include <libproc.h>
#include <netinet/in.h>
#include <sys/proc_info.h>

#include <cerrno>
#include <string>
#include <vector>

#include "net/sockets.h"

namespace relaydeck::net {

namespace {

std::string addressText(const in_sockinfo& info, bool local) {
  // Starts empty, so a failed conversion gives "" and not stray bytes.
  char out[INET6_ADDRSTRLEN] = "";
  // The IPv4 and IPv6 forms share a union; this flag tells which one was filled in.
  if (info.insi_vflag & INI_IPV4) {
    const in_addr& a = local ? info.insi_laddr.ina_46.i46a_addr4 : info.insi_faddr.ina_46.i46a_addr4;
    ::inet_ntop(AF_INET, &a, out, sizeof out);
  } else {
    const in6_addr& a = local ? info.insi_laddr.ina_6 : info.insi_faddr.ina_6;
    ::inet_ntop(AF_INET6, &a, out, sizeof out);
  }
  return out;
}

}  // namespace

util::Result<std::vector<TcpSocket>> TcpSocketsOf(std::int64_t pid) {
  const int id = static_cast<int>(pid);
  // The table may grow between the two calls: room for a few more.
  const int needed = ::proc_pidinfo(id, PROC_PIDLISTFDS, 0, nullptr, 0);
  if (needed <= 0) return util::FailErrno(errno == 0 ? ESRCH : errno, "proc_pidinfo", std::to_string(pid));
  // The calls count in bytes, the vector in entries.
  std::vector<proc_fdinfo> fds(static_cast<std::size_t>(needed) / sizeof(proc_fdinfo) + 16);
  const int got = ::proc_pidinfo(id, PROC_PIDLISTFDS, 0, fds.data(), static_cast<int>(fds.size() * sizeof(proc_fdinfo)));
  if (got <= 0) return util::FailErrno(errno == 0 ? ESRCH : errno, "proc_pidinfo", std::to_string(pid));
  // Drops the spare entries the second call did not fill.
  fds.resize(static_cast<std::size_t>(got) / sizeof(proc_fdinfo));
  std::vector<TcpSocket> sockets;
  for (const proc_fdinfo& fd : fds) {
    if (fd.proc_fdtype != PROX_FDTYPE_SOCKET) continue;
    socket_fdinfo info{};
    const int size = ::proc_pidfdinfo(id, fd.proc_fd, PROC_PIDFDSOCKETINFO, &info, sizeof info);
    // A descriptor closed meanwhile is no socket of it any more.
    if (size != static_cast<int>(sizeof info)) continue;
    // pri_tcp is one member of a union and holds meaning for this kind only, so the check must
    // come before it is read.
    if (info.psi.soi_kind != SOCKINFO_TCP) continue;
    const tcp_sockinfo& tcp = info.psi.soi_proto.pri_tcp;
    TcpSocket socket;
    socket.localAddress = addressText(tcp.tcpsi_ini, true);
    socket.remoteAddress = addressText(tcp.tcpsi_ini, false);
    // Ports arrive in network byte order inside an int: 7000 (0x1B58) reads as 0x581B on a
    // little-endian machine until ntohs swaps it.
    socket.localPort = ntohs(static_cast<std::uint16_t>(tcp.tcpsi_ini.insi_lport));
    socket.remotePort = ntohs(static_cast<std::uint16_t>(tcp.tcpsi_ini.insi_fport));
    socket.established = tcp.tcpsi_state == TSI_S_ESTABLISHED;
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

}  // namespace relaydeck::net
