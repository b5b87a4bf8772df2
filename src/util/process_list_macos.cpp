#include <libproc.h>
#include <sys/proc_info.h>
#include <sys/sysctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "util/process_ids_macos.h"
#include "util/process_list.h"

namespace relaydeck::util {

namespace {

std::string fileName(std::string_view path) { return std::string(path.substr(path.rfind('/') + 1)); }

// argv and the environment of pid, as KERN_PROCARGS2 gives them.
std::string procArgs(pid_t pid) {
  int argmaxName[] = {CTL_KERN, KERN_ARGMAX};
  int argmax = 0;
  size_t size = sizeof argmax;
  if (sysctl(argmaxName, 2, &argmax, &size, nullptr, 0) != 0 || argmax <= 0) return {};
  std::string buffer(static_cast<std::size_t>(argmax), '\0');
  int name[] = {CTL_KERN, KERN_PROCARGS2, static_cast<int>(pid)};
  size = buffer.size();
  if (sysctl(name, 3, buffer.data(), &size, nullptr, 0) != 0) return {};
  buffer.resize(size);
  return buffer;
}

}  // namespace

Result<std::vector<ProcessInfo>> ProcessesNamed(std::string_view name, std::string_view scopeVariable) {
  auto pids = AllProcessIds();
  if (!pids) return Fail(pids.error());
  std::vector<ProcessInfo> found;
  for (const pid_t pid : *pids) {
    if (pid <= 0 || pid == getpid()) continue;
    // Listing and proc_pidpath see every user's processes: the owner is asked apart.
    proc_bsdinfo bsd{};
    if (proc_pidinfo(pid, PROC_PIDTBSDINFO, 0, &bsd, sizeof bsd) != static_cast<int>(sizeof bsd)) continue;
    if (bsd.pbi_uid != geteuid()) continue;
    char path[PROC_PIDPATHINFO_MAXSIZE];
    const bool pathKnown = proc_pidpath(pid, path, sizeof path) > 0;
    const std::string comm(bsd.pbi_comm, strnlen(bsd.pbi_comm, sizeof bsd.pbi_comm));
    if (pathKnown ? fileName(path) != name : comm != name) continue;
    ProcessInfo info;
    info.pid = pid;
    if (pathKnown) info.executable = path;
    (void)ParseProcArgs2(procArgs(pid), scopeVariable, info);
    proc_vnodepathinfo vnode{};
    if (proc_pidinfo(pid, PROC_PIDVNODEPATHINFO, 0, &vnode, sizeof vnode) == static_cast<int>(sizeof vnode)) {
      info.directory = vnode.pvi_cdir.vip_path;
    }
    found.push_back(std::move(info));
  }
  return found;
}

// proc_pidpath fails with ENOENT for a process whose file was unlinked: no
// executable is known, and the path it was started as is what remains.
bool RunsDeletedExecutable(const ProcessInfo& info, std::string_view path) {
  return !path.empty() && info.executable.empty() && info.launchedAs == path;
}

}  // namespace relaydeck::util
