#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frpc/settings.h"
#include "util/environment.h"
#include "util/error.h"
#include "util/process_list.h"

// Other frpcs of this user: any process running a file named frpc that is not
// this directory's (another relaydeck directory's, Homebrew's, one started by
// hand). Read to be named, never signalled.
namespace relaydeck::runner {

struct OtherFrpc {
  std::int64_t pid = 0;
  std::string executable;  // as the system names it; empty when it cannot be told
  // From its -c/--config argument (frpc's default ./frpc.ini without one), as
  // given; empty when its arguments cannot be read: its configuration is unknown.
  std::string configPath;
  std::string configFile;  // the same, made absolute against its working directory when that is known
  // Its configuration as frpc reads it; an error when it cannot be read.
  std::optional<util::Result<frpc::Settings>> settings;
  // The proxies it logs in with to the same frps as ours (server and port).
  std::vector<std::string> commonProxies;
  bool compared = false;  // both configurations were read: commonProxies is the whole answer

  bool Clashes() const { return !commonProxies.empty(); }
};

// The configuration path frpc takes from arguments (argv, frpc first):
// -c FILE, -c=FILE, --config FILE, --config=FILE; frpc's default otherwise.
std::string ConfigArgument(const std::vector<std::string>& arguments);

// The proxy names of theirs that log in to the same frps as ours.
std::vector<std::string> CommonProxies(const frpc::Settings& ours, const frpc::Settings& theirs);

// The other frpcs of this user under env, judged against ours (this
// directory's configuration, when it could be read).
util::Result<std::vector<OtherFrpc>> FindOtherFrpcs(const util::Environment& env, const std::optional<frpc::Settings>& ours);

// FindOtherFrpcs's judgement of the processes listed under the name frpc
// (util::ProcessesNamed), each of which may have ended since.
std::vector<OtherFrpc> OtherFrpcsIn(std::vector<util::ProcessInfo> processes, const util::Environment& env,
                                    const std::optional<frpc::Settings>& ours);

// "pid=N（EXECUTABLE，配置 PATH）" ("配置未知" when its arguments could not
// be read), outside text escaped.
std::string DescribeOtherFrpc(const OtherFrpc& other);

}  // namespace relaydeck::runner
