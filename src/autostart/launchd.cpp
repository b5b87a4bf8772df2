#include "autostart/launchd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "util/fs.h"
#include "util/path.h"
#include "util/process.h"

namespace relaydeck::autostart {

namespace {

constexpr const char* kLaunchctl = "launchctl";

// launchctl's exit status for a label that is not loaded.
constexpr int kNotLoadedExitStatus = 113;

util::Status runLaunchctl(std::vector<std::string> args) {
  return util::RunCommand(nullptr, nullptr, kLaunchctl, args);
}

// True when error, or anything it wraps, is a command's exit with status.
bool exitedWith(const util::Error& error, int status) {
  const std::string text = "exit status " + std::to_string(status);
  for (const util::Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->message() == text) return true;
  }
  return false;
}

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

}  // namespace

launchdManager::launchdManager(util::Environment env, std::string_view home)
    : env_(std::move(env)),
      plistPath_(util::JoinPath({home, "Library", "LaunchAgents", "com.frpc.client.plist"})),
      label_(kLaunchdLabel) {}

std::unique_ptr<Manager> newLaunchdManager(const util::Environment& env) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return nullptr;
  return std::make_unique<launchdManager>(env, home);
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
  out += "  </dict>\n";
  out += "</plist>\n";
  return out;
}

util::AutostartKind launchdManager::Kind() const { return util::AutostartKind(util::AutostartKindLaunchd); }

util::Result<bool> launchdManager::IsInstalled() {
  struct stat st{};
  if (stat(plistPath_.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return util::FailErrno(errno, "stat", plistPath_);
}

util::Status launchdManager::Enable() {
  if (auto made = util::EnsureDir(util::ParentDir(plistPath_), 0755); !made) return made;
  if (auto written = util::AtomicWriteFile(plistPath_, renderPlist(), 0644); !written) return written;
  // Fails on a first installation, when there is nothing loaded yet.
  (void)runLaunchctl({"unload", "-w", plistPath_});
  if (auto loadedNow = runLaunchctl({"load", "-w", plistPath_}); !loadedNow) {
    return util::Fail(util::Error::Wrap("加载 launchd 配置失败: %w", loadedNow.error()));
  }
  return {};
}

util::Status launchdManager::Disable() {
  // Fails when the job is not loaded, which is the state we want anyway.
  (void)runLaunchctl({"unload", "-w", plistPath_});
  if (::remove(plistPath_.c_str()) != 0 && errno != ENOENT) return util::FailErrno(errno, "remove", plistPath_);
  return {};
}

bool launchdManager::loaded() const {
  return runLaunchctl({"list", label_}).has_value();
}

util::Status launchdManager::Start() {
  if (loaded()) return runLaunchctl({"start", label_});
  // Stop unloaded the job; loading it starts frpc at once (RunAtLoad).
  return runLaunchctl({"load", plistPath_});
}

util::Status launchdManager::Stop() {
  // `launchctl stop` would only have launchd start the KeepAlive job again;
  // unloading ends it for now, and without -w it loads again at next login.
  auto unloaded = runLaunchctl({"unload", plistPath_});
  if (!unloaded && !loaded()) return {};  // nothing loaded: already stopped
  return unloaded;
}

util::Status launchdManager::Restart() {
  if (auto stopped = Stop(); !stopped) return stopped;
  return Start();
}

util::Result<std::string> launchdManager::Status() {
  auto listed = util::RunCommandCombined(kLaunchctl, {"list", label_});
  if (listed || !exitedWith(listed.error(), kNotLoadedExitStatus)) return listed;
  // Installed but unloaded means stopped, not a launchctl failure.
  if (auto installed = IsInstalled(); installed && *installed) return std::string(kNotLoadedStatus);
  return listed;
}

}  // namespace relaydeck::autostart
