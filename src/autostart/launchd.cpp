#include "autostart/launchd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "autostart/privacy.h"
#include "util/fs.h"
#include "util/output.h"
#include "util/path.h"
#include "util/process.h"
#include "util/unicode.h"

namespace relaydeck::autostart {

namespace {

constexpr const char* kLaunchctl = "launchctl";

// launchctl's exit status for a label that is not loaded.
constexpr int kNotLoadedExitStatus = 113;

// launchctl answers at once; one that hangs must not hold the action, nor
// the PID-file lock it runs under. The limit frpc verify has too.
constexpr auto kLaunchctlTimeout = std::chrono::seconds(10);

// `unload` and `remove` return while launchd still tears the job down: it
// lists the label, and refuses a load of it, until the job has exited
// (SIGKILL 20 s after SIGTERM, launchd's default ExitTimeOut) and launchd has
// cleaned up after it ("scheduling cleanup in 5 sec"). One bound for the
// whole wait, the loads refused meanwhile included.
constexpr auto kTeardownWait = std::chrono::seconds(30);
constexpr auto kTeardownPoll = std::chrono::milliseconds(100);

constexpr const char* kNoHome = "环境变量 HOME 未设置或不是绝对路径，无法确定自启服务的状态";

constexpr const char* kSwitchedOffAdvice =
    "自启服务已在 系统设置 › 通用 › 登录项 中被关闭，请在那里打开 frpc 的开关后重试";

// Before macOS 13 there is no Login Items switch for agents: the override is
// launchd's own, and `launchctl enable` clears it.
bool beforeLoginItems() {
  const std::optional<int> major = MacOSMajorVersion();
  return major && *major < 13;
}

// launchd refuses to load a label it still tears down: "Load failed: 5:
// Input/output error", or "37: Operation already in progress"; the legacy
// load may print that and exit 0.
bool refusedWhileTearingDown(const util::CommandOutput& ran) {
  if (ran.exit.signal == 0 && (ran.exit.code == 5 || ran.exit.code == 37)) return true;
  return ran.exit.Success() && (ran.output.find("Load failed: 5:") != std::string::npos ||
                                ran.output.find("Load failed: 37:") != std::string::npos);
}

// How long relaydeck has been waiting for launchd, shown on a terminal only
// (a line of its own, rewritten each second and erased at the end).
class WaitDisplay {
 public:
  WaitDisplay() : terminal_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}
  WaitDisplay(const WaitDisplay&) = delete;
  WaitDisplay& operator=(const WaitDisplay&) = delete;
  ~WaitDisplay() {
    if (shown_ != 0) util::Stderr() << "\r\x1b[K";
  }

  void Tick() {
    if (!terminal_) return;
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start_).count();
    if (waited < 1 || waited == shown_) return;
    shown_ = waited;
    util::Stderr() << "\r等待 launchd 结束原有任务…已等待 " << static_cast<long long>(waited) << " 秒\x1b[K";
  }

 private:
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
  long long shown_ = 0;
};

util::Result<util::CommandOutput> launchctl(const std::vector<std::string>& args) {
  auto ran = util::RunCommandOutput(kLaunchctl, args, kLaunchctlTimeout);
  if (!ran && ran.error().Is(util::ErrTimedOut())) return util::Fail("launchctl 10 秒内没有结束，已被终止");
  return ran;
}

// The per-user domain of the user running this program.
std::string guiDomain() { return "gui/" + std::to_string(::getuid()); }

// launchctl's output is outside text: never printed with its controls.
std::string outputNote(const util::CommandOutput& ran) {
  return ran.output.empty() ? "" : ": " + util::unicode::Escape(ran.output);
}

// A run that did not end with status 0: how it ended, then what it said.
util::Error launchctlFailure(const util::CommandOutput& ran) {
  return util::Error::Wrap("%w" + outputNote(ran), util::Error(ran.exit.Text()));
}

util::Error wrapped(const char* format, util::Error cause) { return util::Error::Wrap(format, std::move(cause)); }

std::string escapeXML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Character data with the predefined and numeric references resolved; none
// for a reference that is neither.
std::optional<std::string> decodeXML(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    out.append(text.substr(0, amp));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
    const auto semi = text.find(';');
    if (semi == std::string_view::npos) return std::nullopt;
    const std::string_view name = text.substr(0, semi);
    text.remove_prefix(semi + 1);
    const auto named = std::find_if(std::begin(kNamed), std::end(kNamed), [&](const auto& e) { return e.first == name; });
    if (named != std::end(kNamed)) {
      out += named->second;
      continue;
    }
    if (!name.starts_with("#") || name.size() < 2) return std::nullopt;
    const bool hex = name[1] == 'x';
    const std::string_view digits = name.substr(hex ? 2 : 1);
    std::uint32_t code = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code, hex ? 16 : 10);
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    util::unicode::AppendUTF8(out, code);
  }
  return out;
}

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// What follows <key>name</key>, blanks skipped.
std::optional<std::string_view> afterKey(std::string_view plist, std::string_view name) {
  const std::string key = "<key>" + std::string(name) + "</key>";
  const auto at = plist.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return skipSpace(plist.substr(at + key.size()));
}

std::optional<std::string> leadingString(std::string_view s) {
  constexpr std::string_view kOpen = "<string>", kClose = "</string>";
  if (!s.starts_with(kOpen)) return std::nullopt;
  s.remove_prefix(kOpen.size());
  const auto end = s.find(kClose);
  if (end == std::string_view::npos) return std::nullopt;
  return decodeXML(s.substr(0, end));
}

// The integer of a `"Key" = N;` line of a listing.
std::optional<std::int64_t> listedNumber(std::string_view line, std::string_view key) {
  const std::string prefix = "\"" + std::string(key) + "\" = ";
  if (!line.starts_with(prefix) || !line.ends_with(';')) return std::nullopt;
  const std::string_view text = line.substr(prefix.size(), line.size() - prefix.size() - 1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The lines of launchctl's output, each without its surrounding blanks.
std::vector<std::string_view> trimmedLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(util::unicode::TrimSpace(text.substr(0, end)));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// The string of a `"Key" = "text";` line of a listing, as launchctl quotes it.
std::optional<std::string> listedString(std::string_view line, std::string_view key) {
  const std::string prefix = "\"" + std::string(key) + "\" = \"";
  if (!line.starts_with(prefix) || !line.ends_with("\";")) return std::nullopt;
  return std::string(line.substr(prefix.size(), line.size() - prefix.size() - 2));
}

// The same file under either name; the text decides when either is missing.
bool sameFile(const std::string& a, const std::string& b) { return a == b || util::SameFile(a, b); }

}  // namespace

std::optional<std::string> EnableOverrideCommand() {
  if (!beforeLoginItems()) return std::nullopt;
  return "launchctl enable " + guiDomain() + "/" + std::string(kLaunchdLabel);
}

std::string SwitchedOffDescription() {
  if (auto enable = EnableOverrideCommand()) return "launchd 已禁用自启服务，可执行 " + *enable + " 解除";
  return "自启服务已在 系统设置 › 通用 › 登录项 中被关闭";
}

namespace {

// What a load refused for the switch adds, in the running macOS's words.
std::string switchedOffAdvice() {
  if (beforeLoginItems()) return SwitchedOffDescription() + "后重试";
  return kSwitchedOffAdvice;
}

}  // namespace

Job ParseListing(std::string_view listing) {
  Job job;
  job.loaded = true;
  job.listing = std::string(listing);
  for (const std::string_view line : trimmedLines(listing)) {
    if (auto pid = listedNumber(line, "PID"); pid && *pid > 0) job.pid = *pid;
    if (auto status = listedNumber(line, "LastExitStatus")) job.lastExitStatus = static_cast<int>(*status);
  }
  return job;
}

std::optional<std::string> ListedProgram(std::string_view listing) {
  for (const std::string_view line : trimmedLines(listing)) {
    if (auto program = listedString(line, "Program")) return program;
  }
  return std::nullopt;
}

bool ListedDisabled(std::string_view printed, std::string_view label) {
  const std::string key = "\"" + std::string(label) + "\"";
  for (std::string_view line : trimmedLines(printed)) {
    if (!line.starts_with(key)) continue;
    line = util::unicode::TrimSpace(line.substr(key.size()));
    if (!line.starts_with("=>")) continue;
    line = util::unicode::TrimSpace(line.substr(2));
    // "disabled" since macOS 13; "true" before.
    return line == "disabled" || line == "true";
  }
  return false;
}

std::optional<std::string> ProgramOf(std::string_view plist) {
  if (auto arguments = afterKey(plist, "ProgramArguments"); arguments && arguments->starts_with("<array>")) {
    return leadingString(skipSpace(arguments->substr(std::string_view("<array>").size())));
  }
  if (auto program = afterKey(plist, "Program")) return leadingString(*program);
  return std::nullopt;
}

std::optional<std::string> WorkingDirectoryOf(std::string_view plist) {
  if (auto directory = afterKey(plist, "WorkingDirectory")) return leadingString(*directory);
  return std::nullopt;
}

bool XMLCanCarry(std::string_view text) {
  while (!text.empty()) {
    const auto d = util::unicode::DecodeRune(text);
    if (d.rune == util::unicode::kReplacement && d.size == 1) return false;
    if (d.rune < 0x20 && d.rune != '\t' && d.rune != '\n') return false;
    if (d.rune == 0xFFFE || d.rune == 0xFFFF) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

launchdManager::launchdManager(util::Environment env, std::string_view home)
    : env_(std::move(env)),
      plistPath_(util::JoinPath({home, "Library", "LaunchAgents", "com.frpc.client.plist"})),
      label_(kLaunchdLabel),
      homeKnown_(home.starts_with('/')) {}

std::unique_ptr<Manager> newLaunchdManager(const util::Environment& env) {
  const char* home = std::getenv("HOME");
  // Without a home the agent cannot be found: every operation says so.
  return std::make_unique<launchdManager>(env, home != nullptr ? home : "");
}

util::Status launchdManager::requireHome() const {
  if (!homeKnown_) return util::Fail(kNoHome);
  return {};
}

util::Status launchdManager::requireSession() {
  auto ran = launchctl({"print", guiDomain()});
  if (!ran) return util::Fail(wrapped("launchctl print 失败: %w", ran.error()));
  if (ran->exit.Success()) return {};
  return util::Fail("找不到当前用户的图形登录会话（" + guiDomain() +
                    "）：开机自启是用户登录时启动 frpc 的代理，需要该用户已在这台 Mac 上登录"
                    "（没有显示器的 Mac 可开启自动登录）");
}

util::Result<bool> launchdManager::SwitchedOff() {
  if (auto known = requireHome(); !known) return util::Fail(known.error());
  auto ran = launchctl({"print-disabled", guiDomain()});
  if (!ran) return util::Fail(wrapped("launchctl print-disabled 失败: %w", ran.error()));
  if (!ran->exit.Success()) return util::Fail(wrapped("launchctl print-disabled 失败: %w", launchctlFailure(*ran)));
  return ListedDisabled(ran->output, label_);
}

std::string launchdManager::renderPlist() const {
  const std::string label = escapeXML(label_);
  const std::string binary = escapeXML(env_.BinaryPath);
  const std::string config = escapeXML(env_.ConfigPath);
  const std::string log = escapeXML(env_.LogFilePath);
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "  <dict>\n";
  out += "    <key>Label</key>\n";
  out += "    <string>" + label + "</string>\n";
  out += "    <key>ProgramArguments</key>\n";
  out += "    <array>\n";
  out += "      <string>" + binary + "</string>\n";
  out += "      <string>-c</string>\n";
  out += "      <string>" + config + "</string>\n";
  out += "    </array>\n";
  out += "    <key>RunAtLoad</key>\n";
  out += "    <true/>\n";
  out += "    <key>KeepAlive</key>\n";
  out += "    <true/>\n";
  out += "    <key>StandardOutPath</key>\n";
  out += "    <string>" + log + "</string>\n";
  out += "    <key>StandardErrorPath</key>\n";
  out += "    <string>" + log + "</string>\n";
  out += "    <key>WorkingDirectory</key>\n";
  out += "    <string>" + escapeXML(env_.BaseDir) + "</string>\n";
  out += "  </dict>\n";
  out += "</plist>\n";
  return out;
}

util::AutostartKind launchdManager::Kind() const { return util::AutostartKind(util::AutostartKindLaunchd); }

util::Result<bool> launchdManager::IsInstalled() {
  if (auto known = requireHome(); !known) return util::Fail(known.error());
  return util::Exists(plistPath_);
}

// launchd's word counts beside the file's: a loaded job with our label that
// runs this directory's frpc is this directory's agent, whatever became of
// its property list.
util::Result<Agent> launchdManager::InstalledAgent() {
  auto installed = IsInstalled();
  if (!installed) return util::Fail(installed.error());
  auto job = Status();
  if (!job) return util::Fail(job.error());
  Agent agent;
  if (*installed) {
    auto text = util::ReadFile(plistPath_);
    if (!text) return util::Fail(text.error());
    agent.installed = true;
    agent.program = ProgramOf(*text).value_or("");
    agent.workingDirectory = WorkingDirectoryOf(*text).value_or("");
    agent.ours = !agent.program.empty() && sameFile(agent.program, env_.BinaryPath);
  }
  if (job->loaded && !agent.ours) {
    const std::string listed = ListedProgram(job->listing).value_or("");
    if (!listed.empty() && sameFile(listed, env_.BinaryPath)) {
      agent = Agent{true, listed, true, std::nullopt, std::nullopt};
    } else if (!agent.installed) {
      agent = Agent{true, listed, false, std::nullopt, std::nullopt};
    }
  }
  agent.job = std::move(*job);
  return agent;
}

util::Status launchdManager::CheckEnable() {
  if (auto known = requireHome(); !known) return known;
  for (const std::string* path : {&env_.BinaryPath, &env_.ConfigPath, &env_.LogFilePath}) {
    if (!XMLCanCarry(*path)) return util::Fail("路径中有 XML 属性列表无法表示的字符: " + util::unicode::Quote(*path));
  }
  return requireSession();
}

util::Result<Job> launchdManager::Status() {
  if (auto known = requireHome(); !known) return util::Fail(known.error());
  auto listed = launchctl({"list", label_});
  if (!listed) return util::Fail(wrapped("launchctl list 失败: %w", listed.error()));
  if (listed->exit.Success()) return ParseListing(listed->output);
  // The one answer that means "not loaded"; every other failure is launchctl's.
  if (listed->exit.signal == 0 && listed->exit.code == kNotLoadedExitStatus) return Job{};
  return util::Fail(wrapped("launchctl list 失败: %w", launchctlFailure(*listed)));
}

// Unloads (or removes) the job and waits until launchd has let go of its
// label: a failing unload of a job that is gone anyway has done its work.
util::Status launchdManager::unloadJob(const std::vector<std::string>& args, const char* failure) {
  teardownSince_ = std::chrono::steady_clock::now();
  auto ran = launchctl(args);
  if (!ran) return util::Fail(wrapped(failure, ran.error()));
  WaitDisplay display;
  const auto deadline = *teardownSince_ + kTeardownWait;
  for (;;) {
    auto job = Status();
    if (!job) return util::Fail(wrapped(failure, job.error()));
    if (!job->loaded) return {};
    if (!ran->exit.Success()) return util::Fail(wrapped(failure, launchctlFailure(*ran)));
    if (std::chrono::steady_clock::now() >= deadline) {
      return util::Fail(wrapped(failure, util::Error("launchctl " + args.front() + " 报告成功，但任务 30 秒后仍在 launchd 中" +
                                                     outputNote(*ran))));
    }
    std::this_thread::sleep_for(kTeardownPoll);
    display.Tick();
  }
}

// Unloads the loaded job through its property list, or by its label when
// the list is gone. Never with -w: launchd's disabled override is left to the
// user and the system, so that one means they switched the job off.
util::Status launchdManager::unloadLoaded(const char* failure) {
  auto present = util::Exists(plistPath_);
  if (!present || !*present) return unloadJob({"remove", label_}, failure);
  return unloadJob({"unload", plistPath_}, failure);
}

// Loads and confirms with list: the legacy load reports some failures with
// exit status 0. A load refused while launchd still tears down the job this
// manager unloaded (or one it still lists) is tried again within the
// teardown's bound. A load refused because the user switched the agent off
// says so, whatever launchctl's words were.
util::Status launchdManager::loadJob(const std::vector<std::string>& args, const char* failure) {
  loadRefusedInTeardown_ = false;
  const auto deadline = teardownSince_.value_or(std::chrono::steady_clock::now()) + kTeardownWait;
  WaitDisplay display;
  for (;;) {
    auto ran = launchctl(args);
    if (!ran) return util::Fail(wrapped(failure, ran.error()));
    auto job = Status();
    if (!job) return util::Fail(wrapped(failure, job.error()));
    if (ran->exit.Success() && job->loaded) return {};
    util::Error error = ran->exit.Success()
                            ? util::Error("launchctl load 报告成功，但 launchctl list 找不到 " + label_ + outputNote(*ran))
                            : launchctlFailure(*ran);
    const bool retry = refusedWhileTearingDown(*ran) && (teardownSince_ || job->loaded);
    if (auto off = SwitchedOff(); off && *off) {
      return util::Fail(wrapped(failure, util::Error::Wrap("%w；" + switchedOffAdvice(), error)));
    }
    if (retry && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kTeardownPoll);
      display.Tick();
      continue;
    }
    loadRefusedInTeardown_ = retry;
    return util::Fail(wrapped(failure, error));
  }
}

// After a failed load nothing may stay: no job, no property list. The load's
// failure is the one reported; what cannot be undone shows in the next
// status. A load refused only because launchd was still tearing down the job
// this enable replaced keeps the new property list: it is the agent, and
// loads at the next login or -start.
void launchdManager::undoEnable() {
  if (auto job = Status(); !job || job->loaded) (void)launchctl({"unload", plistPath_});
  if (!loadRefusedInTeardown_) (void)::remove(plistPath_.c_str());
}

util::Status launchdManager::Enable() {
  if (auto carried = CheckEnable(); !carried) return carried;
  auto job = Status();
  if (!job) return util::Fail(job.error());
  // Plain unload and load -w: no disabled override is set on the way.
  if (job->loaded) {
    if (auto gone = unloadLoaded("卸载原有 launchd 任务失败: %w"); !gone) return gone;
  }
  if (auto made = util::EnsureDir(util::ParentDir(plistPath_), 0755); !made) return made;
  if (auto written = util::AtomicWriteFile(plistPath_, renderPlist(), 0644); !written) return written;
  if (auto loaded = loadJob({"load", "-w", plistPath_}, "加载 launchd 配置失败: %w"); !loaded) {
    undoEnable();
    if (!loadRefusedInTeardown_) return loaded;
    return util::Fail(util::Error::Wrap(
        "%w；launchd 仍在结束原有任务，自启配置已保留，稍后执行 -start 即可加载", loaded.error()));
  }
  return {};
}

util::Status launchdManager::Disable() {
  auto job = Status();
  if (!job) return util::Fail(job.error());
  // The property list goes only once launchd has let go of the job. A plain
  // unload: a disabled override is the user's or the system's word, never ours.
  if (job->loaded) {
    if (auto gone = unloadLoaded("卸载 launchd 任务失败: %w"); !gone) return gone;
  }
  if (::remove(plistPath_.c_str()) != 0 && errno != ENOENT) return util::FailErrno(errno, "remove", plistPath_);
  return {};
}

util::Status launchdManager::Start() {
  auto job = Status();
  if (!job) return util::Fail(job.error());
  // Stop unloaded the job; loading it starts frpc at once (RunAtLoad).
  if (!job->loaded) {
    if (auto session = requireSession(); !session) return session;
    return loadJob({"load", plistPath_}, "加载 launchd 配置失败: %w");
  }
  auto ran = launchctl({"start", label_});
  if (!ran) return util::Fail(wrapped("launchctl start 失败: %w", ran.error()));
  if (!ran->exit.Success()) return util::Fail(wrapped("launchctl start 失败: %w", launchctlFailure(*ran)));
  return {};
}

util::Status launchdManager::Stop() {
  auto job = Status();
  if (!job) return util::Fail(job.error());
  if (!job->loaded) return {};
  // `launchctl stop` would only have launchd start the KeepAlive job again;
  // unloading ends it for now, and without -w it loads again at next login.
  return unloadLoaded("卸载 launchd 任务失败: %w");
}

util::Status launchdManager::Restart() {
  if (auto stopped = Stop(); !stopped) return stopped;
  return Start();
}

}  // namespace relaydeck::autostart
