// kill -9 of -deploy-config at random instants: the configuration and its
// backup must each always be one whole version, never empty, cut short or a
// mixture of two, and owner-only like the token they hold.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/faults.h"
#include "support/sandbox.h"

namespace relaydeck::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kDeployments = 200;
constexpr std::size_t kContentSize = 64 * 1024;

// 64 KB of numbered lines in which every line names its version, so a file
// that mixes two versions, or ends early, equals neither.
std::string version(char name) {
  std::string text;
  for (int line = 0; text.size() < kContentSize; ++line) {
    text += "# version " + std::string(1, name) + " line " + std::to_string(line) + " " + std::string(40, name) + "\n";
  }
  text.resize(kContentSize - 1);
  return text + "\n";
}

// RELAYDECK_FAULT_SEED repeats a run; otherwise every run draws its own instants.
unsigned seed() {
  if (const char* given = std::getenv("RELAYDECK_FAULT_SEED")) return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
  return std::random_device{}();
}

TEST(KillDuringDeploy, TheConfigurationIsAlwaysOneWholeVersion) {
  Sandbox sandbox;
  const std::string versions[2] = {version('A'), version('B')};
  const std::string sources[2] = {sandbox.root() + "/a.toml", sandbox.root() + "/b.toml"};
  WriteFile(sources[0], versions[0]);
  WriteFile(sources[1], versions[1]);
  const std::string config = sandbox.Frpc("frpc.toml");
  const std::string written = "配置已写入：" + config + "\n";
  const std::string unchanged = "配置未变化，未重新写入（备份保持不变）：" + config + "\n";
  auto deploy = [&](int which) {
    return std::make_unique<StartedProgram>(sandbox, ProgramPath(),
                                            std::vector<std::string>{"-deploy-config", "-config-source", sources[which]});
  };

  // Undisturbed runs first: they must succeed, and they tell how long one takes.
  std::vector<std::chrono::milliseconds> durations;
  for (int which : {0, 1, 0}) {
    Finished f = deploy(which)->Wait();
    ASSERT_EQ(f.out, written) << f.err;
    durations.push_back(f.took);
  }
  std::sort(durations.begin(), durations.end());
  const auto typical = std::chrono::duration_cast<std::chrono::microseconds>(durations[1]);

  const unsigned runSeed = seed();
  std::mt19937 random(runSeed);
  // Up to a little past the typical run, so every phase gets hit and some runs finish.
  std::uniform_int_distribution<long> instant(0, typical.count() * 6 / 5);

  int killed = 0, finished = 0;
  std::size_t leftovers = TempFiles(sandbox.Frpc()).size();
  ASSERT_EQ(leftovers, 0u);
  for (int run = 0; run < kDeployments; ++run) {
    const int which = run % 2;
    // A killed run may leave the version this one brings in place: then nothing is written.
    const bool same = ReadFile(config) == versions[which];
    auto program = deploy(which);
    std::this_thread::sleep_for(std::chrono::microseconds(instant(random)));
    program->Kill();
    const Finished f = program->Wait();
    const bool wasKilled = f.signal == SIGKILL;
    (wasKilled ? killed : finished)++;

    const std::string now = ReadFile(config);
    ASSERT_TRUE(now == versions[0] || now == versions[1])
        << "run " << run << " (seed " << runSeed << "): frpc.toml holds " << now.size() << " bytes of neither version";
    const std::size_t temps = TempFiles(sandbox.Frpc()).size();
    if (!wasKilled) {
      EXPECT_EQ(f.out, same ? unchanged : written) << f.err;
      EXPECT_EQ(now, versions[which]) << "run " << run;
      EXPECT_EQ(temps, leftovers) << "a run that was not killed left a temporary file";
    }
    EXPECT_LE(temps, leftovers + 1) << "one killed run, at most one temporary file";
    leftovers = temps;
    const std::string backup = ReadFile(sandbox.Frpc("frpc.toml.bak"));
    ASSERT_TRUE(backup == versions[0] || backup == versions[1])
        << "run " << run << " (seed " << runSeed << "): frpc.toml.bak holds " << backup.size()
        << " bytes of neither version";
    ASSERT_EQ(FileMode(config), 0600u) << "run " << run;
    ASSERT_EQ(FileMode(sandbox.Frpc("frpc.toml.bak")), 0600u) << "run " << run;
  }

  // One more undisturbed deployment, of the version not in place, works on top of whatever the kills left.
  const int other = ReadFile(config) == versions[1] ? 0 : 1;
  Finished last = deploy(other)->Wait();
  EXPECT_EQ(last.out, written);
  EXPECT_EQ(ReadFile(config), versions[other]);
  EXPECT_EQ(TempFiles(sandbox.Frpc()).size(), leftovers);

  RecordFigure("kill-9-during-deploy deployments=" + std::to_string(kDeployments) + " killed=" + std::to_string(killed) +
               " finished=" + std::to_string(finished) + " whole-config=" + std::to_string(kDeployments) +
               " torn-config=0 whole-backup=" + std::to_string(kDeployments) +
               " torn-backup=0 leftover-tmp-files=" + std::to_string(leftovers) +
               " typical-run-us=" + std::to_string(typical.count()) +
               " seed=" + std::to_string(runSeed));
}

}  // namespace
}  // namespace relaydeck::testing
