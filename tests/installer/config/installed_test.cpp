/*
 * Checks when the platform counts as installed and what a run then writes to the registry.
 * ComputeAlreadyInstalled looks at the machine afresh, InstalledAnswer keeps its first result for
 * the run, and GlobalConfig::Init uses that answer to choose between storing channel, client type
 * and source and leaving the stored values alone. The settings store is shared by the whole
 * process, so the fixture initialises it before each test.
 */
#include <gtest/gtest.h>

#include "installer/config/global_config.h"
#include "platform/registry.h"
#include "settings/settings_store.h"
#include "support/temp_prefix.h"
#include "test_util.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using reg::Hive;

const char* kKey = "SOFTWARE\\Orvenic\\Tavrins";

class Installed : public testsupport::PrefixTest {
 protected:
  void SetUp() override { settings::SettingsStore::Instance().Init("Tavrins"); }
  // Each test has a machine of its own, so an answer of its own.
  InstalledAnswer installed_;

  // Fakes an installation: a Version value in the registry and, under the install path, a
  // directory of that name holding the chosen programs. The programs are one-byte stubs, so only
  // their presence can count.
  void Install(const char* version, bool store_exe, bool main_exe) {
    ASSERT_TRUE(reg::SetString(Hive::kLocalMachine, kKey, "Version", version));
    fs::path dir = settings::SettingsStore::Instance().InstallPath() / version;
    fs::create_directories(dir);
    if (store_exe) gctest::WriteFile(dir / "TavrinsStore.exe", "x");
    if (main_exe) gctest::WriteFile(dir / "Tavrins.exe", "x");
  }
};

TEST_F(Installed, NeedsVersionAndBothPrograms) {
  EXPECT_FALSE(ComputeAlreadyInstalled());
  struct Case {
    const char* version;
    bool store_exe, main_exe, installed;
  };
  const Case cases[] = {
      {"1.0.0.0", true, true, false},
      {"2.0.0.1", true, false, false},
      {"2.0.0.2", false, true, false},
      {"2.0.0.3", true, true, true},
  };
  for (const auto& c : cases) {
    Install(c.version, c.store_exe, c.main_exe);
    EXPECT_EQ(ComputeAlreadyInstalled(), c.installed) << c.version;
  }
}

// A run keeps the answer it started with while it installs; another run asks again.
TEST_F(Installed, TheAnswerIsKeptOnceGiven) {
  EXPECT_FALSE(installed_.Get());
  Install("2.0.0.3", true, true);
  EXPECT_FALSE(installed_.Get());
  // The machine did change; only the kept answer is old.
  EXPECT_TRUE(ComputeAlreadyInstalled());
  InstalledAnswer next_run;
  EXPECT_TRUE(next_run.Get());
}

TEST_F(Installed, FirstInstallStoresChannelClientTypeAndSource) {
  // Stored beforehand and different from the configured 4, so an overwrite would show.
  ASSERT_TRUE(settings::SettingsStore::Instance().StoreClientType(7));
  gctest::LogCapture log;
  GlobalConfig config;
  // The channel is 2^32 + 5, so cutting it to 32 bits leaves 5. The field itself keeps the full
  // value.
  config.ParseArgs({R"(--from-source={"channel_id":4294967301,"client_type":4,"version":"5.6.7.8"})"});
  config.Init(installed_);
  EXPECT_EQ(config.channel_id, 4294967301u);
  // The low 32 bits of the channel, zero-extended.
  EXPECT_EQ(reg::GetQword(Hive::kLocalMachine, kKey, "ChannelId"), 5u);
  // A stored client type is kept.
  EXPECT_EQ(settings::SettingsStore::Instance().ReadClientType(), 7);
  EXPECT_EQ(reg::GetString(Hive::kLocalMachine, kKey, "InstallSource"),
            R"({"channel_id":4294967301,"client_type":4,"version":"5.6.7.8"})");
  std::string text = log.Text();
  EXPECT_NE(text.find("install version: 5.6.7.8"), std::string::npos) << text;
  EXPECT_NE(text.find("set channel id: 4294967301"), std::string::npos) << text;
}

// Start-up begins the window's preparation from this point: the kind of run (the stamped mode
// under the command line's) must be final, and the registry not yet asked or written.
TEST_F(Installed, OptionsReadComesAfterTheCommandLineAndBeforeTheRegistry) {
  gctest::LogCapture log;
  GlobalConfig config;
  config.ParseArgs({R"(--from-source={"channel_id":2002,"install_mode":0})", "--mode=2", "--install-ui=1"});
  int calls = 0;
  config.Init(installed_, [&] {
    ++calls;
    EXPECT_EQ(config.channel_id, 2002u);
    EXPECT_EQ(config.install_mode, InstallMode::kSilent);
    EXPECT_EQ(config.install_ui, InstallUi::kSdkWindow);
    // Without this check a callback run after the registry writes would still see the right
    // options.
    EXPECT_FALSE(reg::GetQword(Hive::kLocalMachine, kKey, "ChannelId").has_value());
    EXPECT_EQ(log.Text().find("set channel id"), std::string::npos);
  });
  // The checks inside the callback prove nothing if it never runs, hence the count.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(reg::GetQword(Hive::kLocalMachine, kKey, "ChannelId"), 2002u);
}

TEST_F(Installed, NoClientTypeStoredTakesTheConfigured) {
  GlobalConfig config;
  // The configured type is 4 and the command line says 9. Storing 9 shows that the options are
  // applied before the client type is written.
  config.ParseArgs({R"(--from-source={"client_type":4})", "--client-type=9"});
  config.Init(installed_);
  EXPECT_EQ(settings::SettingsStore::Instance().ReadClientType(), 9);
}

TEST_F(Installed, AnInstalledPlatformKeepsItsRegistryValues) {
  Install("3.1.0.0", true, true);
  // Differs from the configured 2001, so the test can tell a kept value from a rewritten one.
  ASSERT_TRUE(reg::SetQword(Hive::kLocalMachine, kKey, "ChannelId", 2000));
  gctest::LogCapture log;
  GlobalConfig config;
  config.ParseArgs({R"(--from-source={"channel_id":2001,"client_type":4})"});
  config.Init(installed_);
  // Only the registry is protected: the run itself still works with the configured channel.
  EXPECT_EQ(config.channel_id, 2001u);
  EXPECT_EQ(reg::GetQword(Hive::kLocalMachine, kKey, "ChannelId"), 2000u);
  EXPECT_FALSE(reg::GetString(Hive::kLocalMachine, kKey, "InstallSource").has_value());
  // -1 means that no client type is stored. An installed platform gets none, even where the value
  // is missing.
  EXPECT_EQ(settings::SettingsStore::Instance().ReadClientType(), -1);
  EXPECT_EQ(log.Text().find("set channel id"), std::string::npos);
}

}  // namespace
