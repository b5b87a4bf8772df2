#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "doctor/doctor.h"
#include "frpc/keys.h"

// The doctor's checks, one group of them per file, and what they share.
namespace relaydeck::doctor::internal {

using Mark = Line::Mark;
using Kind = runner::Record::Kind;

class Lines {
 public:
  void ok(std::string text) { lines_.push_back({Mark::kOk, std::move(text), {}}); }
  void warn(std::string text, std::string advice) { lines_.push_back({Mark::kWarning, std::move(text), std::move(advice)}); }
  void fault(std::string text, std::string advice) { lines_.push_back({Mark::kFault, std::move(text), std::move(advice)}); }
  void add(Line line) { lines_.push_back(std::move(line)); }
  std::vector<Line> take() { return std::move(lines_); }

 private:
  std::vector<Line> lines_;
};

bool contains(std::string_view text, std::string_view part);
std::string escaped(std::string_view text);
std::string pid(std::int64_t value);
std::string sizeText(std::uint64_t bytes);
std::string key(std::string_view name);
std::string printable(const std::string& words);
bool overUDP(const std::string& protocol);

// The keys the advice names, as the deployed file's format spells them.
const frpc::KeyNames& keysOf(const Facts& f);
// What to do about an error frpc reported, by its own words.
std::string adviceFor(std::string_view error, const Facts& f);
// The settings the tunnel's checks judge: what the running frpc was started
// with when the deployed file changed since, else the deployed file's.
const std::optional<util::Result<frpc::Settings>>& tunnelSettings(const Facts& f);
bool settingsRead(const std::optional<util::Result<frpc::Settings>>& settings);
// The proxy the running frpc connects through, when it does.
std::string proxyOf(const Facts& f);
// What frpc's own log says of the tunnel, over every file it writes to.
TunnelState tunnelState(const Facts& f);
// Why the checks that depend on the judged configuration's settings were not
// made: relaydeck could not read them as frpc does. Nothing when they were read.
std::optional<std::string> unread(const Facts& f);

// The executable, the configuration and the environment frpc runs in.
void checkBinary(const Facts& f, Lines& out);
void checkConfig(const Facts& f, Lines& out);
void checkEnvironment(const Facts& f, Lines& out);
// frps: its address and whether it accepts connections.
void checkReach(const Facts& f, const TunnelState& state, Lines& out);
// frpc's process, the agent and frpcs started by hand.
void checkAutostartReady(const Facts& f, Lines& out);
void checkRunning(const Facts& f, Lines& out);
void checkAgent(const Facts& f, Lines& out);
// What frpc's log says.
void checkLog(const Facts& f, const TunnelState& state, Lines& out);
void checkLocalNetworkRefusal(const Facts& f, const TunnelState& state, Lines& out);
// The proxies and the admin API.
void checkProxies(const Facts& f, Lines& out);

}  // namespace relaydeck::doctor::internal
