/*
 * Builds the doctor's verdict and prints it. Diagnose passes one set of facts through the checks,
 * which append to a shared Lines, so the order of the calls is the order the user reads. Render
 * and AnyFault then work on the finished lines alone.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "autostart/local_network.h"
#include "autostart/manager.h"
#include "config/template.h"
#include "doctor/doctor.h"
#include "frpc/keys.h"
#include "frpc/log.h"
#include "frpc/program.h"
#include "net/reach.h"
#include "net/url.h"
#include "util/process.h"
#include "util/output.h"
#include "net/reach.h"
#include "net/redact.h"
#include "util/unicode.h"
#include "doctor/checks.h"

namespace relaydeck::doctor {

using namespace internal;

std::vector<Line> Diagnose(const Facts& facts) {
  Lines out;
  out.ok("平台：" + facts.os + "/" + facts.arch);
  // As root nothing of launchd's or of a running frpc's was asked.
  if (facts.rootRefusal) out.fault("用户：以 root 身份运行", facts.rootRefusal->message());
  checkAutostartReady(facts, out);
  // Worked out once, so that the reach, log and local network checks judge the same reading of
  // frpc's events.
  const TunnelState state = tunnelState(facts);
  checkBinary(facts, out);
  checkConfig(facts, out);
  checkReach(facts, state, out);
  // As root these facts were not gathered, so judging them would report on defaults.
  if (!facts.rootRefusal) {
    checkRunning(facts, out);
    if (auto connection = ConnectionLine(facts)) out.add(std::move(*connection));
    checkAgent(facts, out);
    for (Line& line : OtherFrpcLines(facts)) out.add(std::move(line));
  }
  checkLog(facts, state, out);
  checkLocalNetworkRefusal(facts, state, out);
  checkProxies(facts, out);
  for (Line& line : ProxyReachLines(facts)) out.add(std::move(line));
  checkEnvironment(facts, out);
  return out.take();
}

std::string Render(const std::vector<Line>& lines, bool colour) {
  std::string text;
  // Indexed by the value of Mark, like kMarks and kColours: the order of the enum and of all three
  // arrays must agree, and a new mark needs an entry in each.
  int counts[3] = {0, 0, 0};
  for (const Line& line : lines) {
    static constexpr std::string_view kMarks[] = {"✓", "!", "✗"};
    static constexpr std::string_view kColours[] = {"\x1b[32m", "\x1b[33m", "\x1b[31m"};
    const auto index = static_cast<std::size_t>(line.mark);
    ++counts[index];
    text += colour ? std::string(kColours[index]) + std::string(kMarks[index]) + "\x1b[0m" : std::string(kMarks[index]);
    text += " " + line.text + "\n";
    if (line.mark != Mark::kOk && !line.advice.empty()) text += "  → " + line.advice + "\n";
  }
  // Two ok lines and one fault end in 共 3 项：2 项正常，0 项警告，1 项故障.
  text += "\n共 " + std::to_string(lines.size()) + " 项：" + std::to_string(counts[0]) + " 项正常，" +
          std::to_string(counts[1]) + " 项警告，" + std::to_string(counts[2]) + " 项故障\n";
  return text;
}

// Warnings do not count, and an empty list has no fault.
bool AnyFault(const std::vector<Line>& lines) {
  for (const Line& line : lines) {
    if (line.mark == Mark::kFault) return true;
  }
  return false;
}

}  // namespace relaydeck::doctor
