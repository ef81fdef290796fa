/*
 * Checks the settings store, which sits on the registry and turns stored texts into host
 * directories. Readers take a value of the expected type from a hive and otherwise give a default;
 * StoreClientType and StoreZ36 write the machine hive first and stop if that fails. The store is
 * one instance for the whole process and keeps state, a cached Z36 and the one use of the OEM
 * counter, that Init clears. Tests often change the registry directly to see which source a reader
 * uses.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/prefix.h"
#include "platform/registry.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
namespace reg = platform::reg;
using settings::SettingsStore;
using settings::Hive;

constexpr Hive kLm = Hive::kLocalMachine;
constexpr Hive kCu = Hive::kCurrentUser;
constexpr const char* kProduct = "SOFTWARE\\Orvenic\\Tavrins";

class Settings : public testsupport::PrefixTest {
 protected:
  // The instance outlives a test, so without this call a value cached by an earlier test would
  // show up in the next. The base class is built first.
  Settings() { store().Init("Tavrins"); }
  SettingsStore& store() { return SettingsStore::Instance(); }
  fs::path C() const { return prefix_.path() / "drive_c"; }
  fs::path User() const { return C() / "users" / platform::UserName(); }
};

TEST_F(Settings, KeyNames) {
  EXPECT_EQ(store().ProductKey(), kProduct);
  EXPECT_EQ(store().EnvKey(), "SOFTWARE\\Orvenic\\Tavrins\\Env");
  EXPECT_EQ(store().StoreSettingsKey(), "SOFTWARE\\Orvenic\\Tavrins\\Settings\\TavrinsStore");
  const std::pair<int, const char*> keys[] = {
      {0, "SOFTWARE\\Orvenic\\Tavrins"},         {1, "SOFTWARE\\Orvenic\\Tavrins\\Tavrins"},
      {2, "SOFTWARE\\TavrinsBox"},               {3, "SOFTWARE\\Orvenic\\Tavrins\\Image"},
      {4, "SOFTWARE\\Orvenic\\Tavrins\\LumoRuntime"}, {5, "SOFTWARE\\Orvenic\\Tavrins\\Vessik"},
      {6, "SOFTWARE\\Orvenic\\Tavrins\\KCApplet"},
  };
  for (const auto& [type, key] : keys) EXPECT_EQ(store().RegistryKey(type), key) << type;
}

TEST_F(Settings, DirectoriesFollowTheDefaultsAndAreCreated) {
  const fs::path program_root = C() / "Program Files" / "Orvenic" / "Tavrins";
  const fs::path appdata_root = User() / "AppData" / "Roaming" / "Orvenic" / "Tavrins";
  const fs::path temp_root = User() / "AppData" / "Local" / "Temp" / "Orvenic" / "Tavrins";
  EXPECT_EQ(store().ProgramRoot(), program_root);
  EXPECT_EQ(store().AppDataRoot(), appdata_root);
  const std::pair<fs::path, fs::path> cases[] = {
      {store().TempDir(0), temp_root},
      {store().TempDir(2), temp_root / "install-resources"},
      {store().TempDir(1), temp_root / "resources" / "tips"},
      {store().AppDataDir(0), appdata_root.parent_path()},
      {store().AppDataDir(1), appdata_root},
      {store().AppDataDir(4), appdata_root / "db"},
      {store().AppDataDir(9), appdata_root / "context_menu"},
      {store().InstallPath(), program_root},
      {store().ProgramDir(0), program_root / "Data"},
      {store().ProgramDir(1), program_root / "Application"},
      {store().ProgramDir(2), C() / "Program Files" / "TavrinsBox"},
      {store().ProgramDir(7), program_root / "Orbix"},
      {store().InstalledDir(1), program_root / "Application" / "1.0.0.0"},
      {store().InstalledDir(3), program_root / "Image"},
      {store().DataDir(), C() / "TavrinsData"},
      {store().AppDir(), C() / "TavrinsData" / "app"},
  };
  for (const auto& [got, expected] : cases) {
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(fs::is_directory(got)) << got;
  }
}

TEST_F(Settings, PathsStoredAsWindowsTextsMapToHostPaths) {
  fs::create_directories(prefix_.path() / "dosdevices");
  testsupport::TempDir d;
  // Puts drive D: outside the prefix, so the checks below show that the letter is mapped through
  // this link and not joined to drive_c.
  fs::create_directory_symlink(d.path(), prefix_.path() / "dosdevices" / "d:");
  ASSERT_TRUE(settings::WriteRegString(kLm, kProduct, "InstallPath", "D:\\Apps\\Tavrins"));
  ASSERT_TRUE(settings::WriteRegString(kLm, kProduct, "TavrinsData", "c:\\Data Root"));
  ASSERT_TRUE(settings::WriteRegString(kLm, store().RegistryKey(4), "Version", "5.1.0.7"));
  EXPECT_EQ(store().InstallPath(), platform::DriveRoot('D') / "Apps" / "Tavrins");
  EXPECT_EQ(store().InstalledDir(4), platform::DriveRoot('D') / "Apps" / "Tavrins" / "LumoRuntime" / "5.1.0.7");
  // Looked up by the real directory and not through the drive link, to show where the folders were
  // made.
  EXPECT_TRUE(fs::is_directory(d.path() / "Apps" / "Tavrins" / "LumoRuntime" / "5.1.0.7"));
  EXPECT_EQ(store().DataDir(), C() / "Data Root");
  EXPECT_EQ(store().AppDir(), C() / "Data Root" / "app");
}

TEST_F(Settings, AVersionThatIsNotAFolderNameStaysInside) {
  // A stored version becomes one folder name, so separators, .. and drive letters are refused in
  // favour of the default 1.0.0.0.
  for (const char* version : {"..\\..\\..\\escape", "../../escape", "..", "C:\\x"}) {
    ASSERT_TRUE(settings::WriteRegString(kLm, store().RegistryKey(1), "Version", version));
    const fs::path dir = store().InstalledDir(1);
    EXPECT_EQ(dir, store().ProgramDir(1) / "1.0.0.0") << version;
  }
  // From Application, three steps up lead to Program Files, which is where the first text would
  // have put escape.
  EXPECT_FALSE(fs::exists(C() / "Program Files" / "escape"));
}

TEST_F(Settings, ReadersFallBackToTheirDefaults) {
  EXPECT_EQ(store().ReadChannelId(), 2000);
  EXPECT_EQ(store().ReadClientType(), -1);
  EXPECT_EQ(store().ReadVersion(0), "1.0.0.0");
  EXPECT_EQ(store().ReadVersion(1), "1.0.0.0");
  EXPECT_EQ(store().ReadZ36(), "");
  EXPECT_EQ(store().ReadPreDownloadSwitch(), 1);

  // Wrong types count as absent.
  ASSERT_TRUE(settings::WriteRegString(kLm, kProduct, "ChannelId", "3000"));
  EXPECT_EQ(store().ReadChannelId(), 2000);
  // A DWORD is the wrong type as well: ChannelId is read as a 64-bit value, so 3000 counts once it
  // is written as a QWORD.
  ASSERT_TRUE(reg::SetDword(kLm, kProduct, "ChannelId", 3000));
  EXPECT_EQ(store().ReadChannelId(), 2000);
  ASSERT_TRUE(settings::WriteRegQword(kLm, kProduct, "ChannelId", 3000));
  EXPECT_EQ(store().ReadChannelId(), 3000);
  ASSERT_TRUE(reg::SetDword(kLm, store().RegistryKey(1), "Version", 5));
  EXPECT_EQ(store().ReadVersion(1), "1.0.0.0");
  // The default is 1, so a stored 0 has to be told apart from a missing value.
  ASSERT_TRUE(settings::WriteRegQword(kCu, store().StoreSettingsKey(), "PreDownloadSwitch", 0));
  EXPECT_EQ(store().ReadPreDownloadSwitch(), 0);
  EXPECT_EQ(settings::ReadRegQword(kLm, kProduct, "Nope", -7), -7);
  EXPECT_EQ(settings::ReadRegString(kLm, kProduct, "Nope", "dflt"), "dflt");
}

TEST_F(Settings, ClientTypeUserHiveWins) {
  ASSERT_TRUE(settings::WriteRegQword(kLm, kProduct, "ClientType", 3));
  EXPECT_EQ(store().ReadClientType(), 3);
  ASSERT_TRUE(settings::WriteRegQword(kCu, kProduct, "ClientType", 5));
  EXPECT_EQ(store().ReadClientType(), 5);
  // A user value of another type does not hide the machine value.
  ASSERT_TRUE(settings::WriteRegString(kCu, kProduct, "ClientType", "5"));
  EXPECT_EQ(store().ReadClientType(), 3);

  EXPECT_TRUE(store().StoreClientType(-1));
  // -1 is stored as its 64-bit pattern. It is also the default, so the raw value is checked;
  // ReadClientType alone could not tell stored from missing.
  EXPECT_EQ(reg::GetQword(kLm, kProduct, "ClientType"), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_EQ(store().ReadClientType(), -1);
}

TEST_F(Settings, StoreClientTypeStopsWhenTheMachineWriteFails) {
  // A damaged machine hive: nothing reaches the user hive either.
  const fs::path hive = platform::Prefix() / "registry" / "system.db";
  fs::create_directories(hive.parent_path());
  std::ofstream(hive, std::ios::binary) << std::string(2048, '\x5a');
  EXPECT_FALSE(store().StoreClientType(4));
  // Had the user hive been written first, it would hold 4 while the machine hive kept its old
  // state.
  EXPECT_FALSE(reg::GetQword(kCu, kProduct, "ClientType"));
  EXPECT_FALSE(store().StoreZ36("abc"));
  EXPECT_FALSE(reg::GetString(kCu, kProduct, "Z36"));
  // A damaged hive is no error to a reader; it gives the default.
  EXPECT_EQ(store().ReadChannelId(), 2000);
}

TEST_F(Settings, Z36IsWrittenToBothHivesAndCached) {
  EXPECT_TRUE(store().StoreZ36("z36-\xE5\xAE\x89"));
  EXPECT_EQ(reg::GetString(kLm, kProduct, "Z36"), "z36-\xE5\xAE\x89");
  EXPECT_EQ(reg::GetString(kCu, kProduct, "Z36"), "z36-\xE5\xAE\x89");
  ASSERT_TRUE(settings::WriteRegString(kLm, kProduct, "Z36", "changed"));
  EXPECT_EQ(store().ReadZ36(), "z36-\xE5\xAE\x89");  // cached for the process

  store().Init("Tavrins");
  // Init dropped the cache. With the machine value gone, the read falls back to the user hive.
  ASSERT_TRUE(reg::DeleteValue(kLm, kProduct, "Z36"));
  ASSERT_TRUE(settings::WriteRegString(kCu, kProduct, "Z36", "from-user"));
  EXPECT_EQ(store().ReadZ36(), "from-user");
}

TEST_F(Settings, AutoStartSwitches) {
  const auto key = store().StoreSettingsKey();
  // Both switches are written together: 2 gives 1 and 1, 0 gives 0 and 0.
  store().StoreAutoStartSwitches(2);
  EXPECT_EQ(reg::GetQword(kLm, key, "TavrinsAutoStartSwitch"), 1u);
  EXPECT_EQ(reg::GetQword(kLm, key, "AppStoreAutoStartSwitch"), 1u);
  store().StoreAutoStartSwitches(0);
  EXPECT_EQ(reg::GetQword(kLm, key, "TavrinsAutoStartSwitch"), 0u);
  EXPECT_EQ(reg::GetQword(kLm, key, "AppStoreAutoStartSwitch"), 0u);
}

TEST_F(Settings, OemCounterOrsItsBitOncePerProcess) {
  ASSERT_TRUE(settings::WriteRegQword(kLm, kProduct, "OemCounter", 4));
  // The bit for kwz is 1, so 4 becomes 4 | 1 = 5 and the bit already there is kept.
  store().MarkOemCounter("kwz");
  EXPECT_EQ(reg::GetQword(kLm, kProduct, "OemCounter"), 5u);
  // The turn for this process is used up, so this call changes nothing.
  store().MarkOemCounter("kcgame");
  EXPECT_EQ(reg::GetQword(kLm, kProduct, "OemCounter"), 5u);
}

TEST_F(Settings, OemCounterIgnoresUnknownNamesAndWrongTypes) {
  store().MarkOemCounter("nobody");
  EXPECT_FALSE(reg::QueryValue(kLm, kProduct, "OemCounter"));
  store().MarkOemCounter("prux");  // the first call already used the turn
  EXPECT_FALSE(reg::QueryValue(kLm, kProduct, "OemCounter"));

  store().Init("Tavrins");
  // A string does not count as a number to add to. The new value starts from 0 and gets the bit
  // for zenta, 4; taking the text as 8 would have given 12.
  ASSERT_TRUE(settings::WriteRegString(kLm, kProduct, "OemCounter", "8"));
  store().MarkOemCounter("zenta");
  EXPECT_EQ(reg::GetQword(kLm, kProduct, "OemCounter"), 4u);
}

TEST_F(Settings, DeleteRegTreeRemovesEverythingBelow) {
  ASSERT_TRUE(settings::WriteRegString(kLm, "SOFTWARE\\Orvenic\\Tavrins\\A\\B", "x", "1"));
  // D sits two levels below A, so the delete has to go deeper than direct children.
  ASSERT_TRUE(settings::WriteRegString(kLm, "SOFTWARE\\Orvenic\\Tavrins\\A\\C\\D", "y", "2"));
  ASSERT_TRUE(settings::WriteRegString(kLm, "SOFTWARE\\Orvenic\\Tavrins", "Keep", "k"));
  EXPECT_TRUE(settings::DeleteRegTree(kLm, "SOFTWARE\\Orvenic\\Tavrins\\A"));
  EXPECT_FALSE(reg::KeyExists(kLm, "SOFTWARE\\Orvenic\\Tavrins\\A"));
  EXPECT_EQ(reg::GetString(kLm, kProduct, "Keep"), "k");
  // Deleting a tree that is gone succeeds, so a cleanup can run twice.
  EXPECT_TRUE(settings::DeleteRegTree(kLm, "SOFTWARE\\Orvenic\\Tavrins\\A"));
}

}  // namespace
