// A fake autostart manager that records every call, and a sandbox with the
// stand-in frpc installed: the runner's procedures driven in this process.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "autostart/manager.h"
#include "runner/runner.h"
#include "support/sandbox.h"
#include "util/environment.h"
#include "util/error.h"

namespace relaydeck::testing {

// Records every call and answers as configured.
struct FakeCalls {
  std::vector<std::string> log;
  util::Result<autostart::Agent> agent = autostart::Agent{true, "frpc", true};
  util::Result<autostart::Job> job = autostart::Job{true, 42, 0, "{\n\t\"PID\" = 42;\n};"};
  util::Status checkEnable;
  util::Status enable;
  util::Status start;
  util::Status stop;
  std::function<void()> onEnable;  // what the test looks at when Enable is called
  std::function<void()> onStart;   // what changes when Start is called
  std::function<void()> onStatus;  // what changes when Status is called
};

class FakeManager final : public autostart::Manager {
 public:
  explicit FakeManager(FakeCalls& calls) : calls_(calls) {}
  util::Status Disable() override { return record("Disable", util::Status{}); }
  util::Status Enable() override {
    if (calls_.onEnable) calls_.onEnable();
    return record("Enable", calls_.enable);
  }
  util::Status CheckEnable() override { return record("CheckEnable", calls_.checkEnable); }
  util::Result<bool> IsInstalled() override { return record("IsInstalled", util::Result<bool>(true)); }
  util::Result<autostart::Agent> InstalledAgent() override { return record("InstalledAgent", calls_.agent); }
  util::AutostartKind Kind() const override { return "fake"; }
  util::Status Start() override {
    if (calls_.onStart) calls_.onStart();
    return record("Start", calls_.start);
  }
  util::Result<autostart::Job> Status() override {
    if (calls_.onStatus) calls_.onStatus();
    return record("Status", calls_.job);
  }
  util::Status Stop() override { return record("Stop", calls_.stop); }

 private:
  template <class T>
  T record(const char* name, const T& answer) {
    calls_.log.push_back(name);
    return answer;
  }
  FakeCalls& calls_;
};

// A sandbox with the stand-in frpc installed and a configuration in place.
struct Installed {
  Sandbox sandbox;
  util::Environment env = util::EnvironmentFor(sandbox.work());
  FakeCalls calls;

  Installed() {
    WriteFile(env.BinaryPath, ReadFile(StandinFrpcPath()), 0755);
    WriteFile(env.ConfigPath, "serverAddr = \"127.0.0.1\"\n");
  }
  runner::Runner withFake() { return runner::Runner(env, std::make_unique<FakeManager>(calls)); }
  // launchd's start runs a live process (this one) whose frpc logs its login.
  void logInOnStart() {
    calls.onStart = [this] {
      calls.job = autostart::Job{true, getpid(), 0, "{}"};
      WriteFile(env.LogFilePath,
                ReadFile(env.LogFilePath) + "2026-12-16 18:16:51.175 [I] [client/service.go:317] [1] login to server success\n");
    };
  }
  runner::Runner withoutManager() { return runner::Runner(env, nullptr); }
};

}  // namespace relaydeck::testing
