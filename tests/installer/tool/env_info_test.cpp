/*
 * Checks how the environment record is gathered from registry, locale, process list and install
 * directory, and how it turns into JSON. The cases on EnvInfoTest work in a temporary prefix,
 * write registry values there and build the record again to see what changed. BuildEnvInfo is used
 * for single fields, RequestEnvInfo for the values that are fixed once per process and for the
 * identity fields it fills in. The remaining tests call the helpers and the JSON conversion
 * directly.
 */
#include "env_detect/env_info.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "installer/tool/env_record.h"
#include "platform/prefix.h"
#include "platform/registry.h"
#include "skelda/device_id.h"
#include "skelda/skelda_client.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using platform::reg::Hive;
constexpr const char* kProduct = "SOFTWARE\\Orvenic\\Tavrins";

class EnvInfoTest : public testsupport::PrefixTest {};

// Upper-case digits are refused too, since the id is compared as text. An empty id already fails
// on its length.
bool IsDeviceIdText(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// With nothing in the registry each field falls back to its default, while processor count and
// memory come from the real machine and can only be checked as positive.
TEST_F(EnvInfoTest, DefaultsOnAnEmptyMachine) {
  env_detect::EnvInfo info = env_detect::BuildEnvInfo();
  EXPECT_EQ(info.client_type, -1);
  EXPECT_EQ(info.oem_type, 0);
  EXPECT_EQ(info.tbox_version, "1.0.0.0");
  EXPECT_EQ(info.tavrins_version, "1.0.0.0");
  EXPECT_EQ(info.image_version, "1.0.0.0");
  EXPECT_EQ(info.main_version, "1.0.0.0");
  EXPECT_EQ(info.media_channel, "2000");
  EXPECT_EQ(info.is_auto_pre_download, 1);
  EXPECT_EQ(info.login_openid, "");
  EXPECT_EQ(info.login_type, "");
  EXPECT_EQ(info.kwz_open_time, 0u);
  EXPECT_GT(info.cpu_core_number, 0);
  EXPECT_GT(info.physical_memory, 0);
  EXPECT_EQ(info.architecture, "x64");
}

// The steps share one registry and build on each other, so their order matters: the HKLM value 3
// must be in place before the HKCU DWORD 9 can be shown to be passed over.
TEST_F(EnvInfoTest, RegistryValuesAndTheirTypes) {
  // ClientType: HKLM is used when HKCU has none or not a QWORD.
  ASSERT_TRUE(platform::reg::SetQword(Hive::kLocalMachine, kProduct, "ClientType", 3));
  EXPECT_EQ(env_detect::BuildEnvInfo().client_type, 3);
  ASSERT_TRUE(platform::reg::SetDword(Hive::kCurrentUser, kProduct, "ClientType", 9));
  EXPECT_EQ(env_detect::BuildEnvInfo().client_type, 3);
  // 0x100000005 is 2^32 + 5, so keeping the low 32 bits leaves 5.
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, kProduct, "ClientType", 0x1'0000'0005ull));
  EXPECT_EQ(env_detect::BuildEnvInfo().client_type, 5);  // low 32 bits

  // ChannelId counts only as a QWORD.
  ASSERT_TRUE(platform::reg::SetDword(Hive::kLocalMachine, kProduct, "ChannelId", 12));
  EXPECT_EQ(env_detect::BuildEnvInfo().media_channel, "2000");
  ASSERT_TRUE(platform::reg::SetQword(Hive::kLocalMachine, kProduct, "ChannelId", 0xFFFFFFFFull));
  EXPECT_EQ(env_detect::BuildEnvInfo().media_channel, "4294967295");

  // Version strings: only a NUL-terminated REG_SZ/REG_EXPAND_SZ counts.
  struct Case {
    const char* name;
    // Registry text is UTF-16LE with a two-byte terminator. The raw rows break that rule: the
    // first holds "5.1" without the terminator, the second has three bytes, which is no whole
    // number of characters, and the third has none. Each must give the default 1.0.0.0.
    platform::reg::Value value;
    const char* expected;
  } cases[] = {
      {"REG_SZ", platform::reg::MakeString("5.2.0.1"), "5.2.0.1"},
      {"REG_EXPAND_SZ", platform::reg::MakeString("5.2.0.2", platform::reg::kExpandSz), "5.2.0.2"},
      {"REG_DWORD", platform::reg::MakeDword(5), "1.0.0.0"},
      {"no NUL", {platform::reg::kSz, {'5', 0, '.', 0, '1', 0}}, "1.0.0.0"},
      {"odd length", {platform::reg::kSz, {'5', 0, 0}}, "1.0.0.0"},
      {"empty data", {platform::reg::kSz, {}}, "1.0.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same value goes under both keys, since main_version is read from the product key and
    // tbox_version from the TavrinsBox key.
    ASSERT_TRUE(platform::reg::SetValue(Hive::kLocalMachine, kProduct, "Version", c.value));
    ASSERT_TRUE(platform::reg::SetValue(Hive::kLocalMachine, "SOFTWARE\\TavrinsBox", "Version", c.value));
    env_detect::EnvInfo info = env_detect::BuildEnvInfo();
    EXPECT_EQ(info.main_version, c.expected);
    EXPECT_EQ(info.tbox_version, c.expected);
  }

  // The default is 1, so a stored 0 shows that the switch is really read and that zero is not
  // taken for a missing value.
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, kProduct + std::string("\\Settings\\TavrinsStore"),
                                      "PreDownloadSwitch", 0));
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, kProduct + std::string("\\Tavrins"), "AppStoreLaunchTime",
                                      1700000000123ull));
  env_detect::EnvInfo info = env_detect::BuildEnvInfo();
  EXPECT_EQ(info.is_auto_pre_download, 0);
  EXPECT_EQ(info.kwz_open_time, 1700000000123ull);
}

TEST_F(EnvInfoTest, InstallTimeFromTheInstallDirectory) {
  // The path is well formed but leads to no directory in the prefix, so the install time stays 0.
  ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProduct, "InstallPath", "C:\\Nowhere\\Tavrins"));
  EXPECT_EQ(env_detect::BuildEnvInfo().kwz_install_time, 0u);

  fs::create_directories(platform::DriveRoot('C') / "Tavrins");
  ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProduct, "InstallPath", "C:\\Tavrins"));
  // Taken after the directory was created, so the install time cannot be later. The lower bound of
  // one hour rules out 0 and shows that the value is a current time in seconds.
  const uint64_t now = static_cast<uint64_t>(std::time(nullptr));
  const uint64_t t = env_detect::BuildEnvInfo().kwz_install_time;
  EXPECT_LE(t, now);
  EXPECT_GT(t + 3600, now);
}

TEST_F(EnvInfoTest, StoreRunningIsSeenWhateverTheCase) {
  EXPECT_EQ(env_detect::BuildEnvInfo().is_open_market, 0);
  testsupport::TempDir dir;
  const fs::path exe = dir.path() / "tavrinsSTORE.EXE";
  // A copy of sleep under the mixed-case name gives a real process with that image name, which
  // stays up long enough to be found.
  fs::copy_file("/bin/sleep", exe);
  pid_t pid = fork();
  if (pid == 0) {
    execl(exe.c_str(), exe.c_str(), "30", static_cast<char*>(nullptr));
    // The child must leave without running the test program's exit handlers if exec fails.
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int seen = 0;
  // fork returns before the child has replaced its image, so the name may not be visible at once.
  // The loop polls up to 400 times with 5 ms between tries, about two seconds plus the time of the
  // calls.
  for (int i = 0; i < 400 && seen == 0; ++i) {
    seen = env_detect::BuildEnvInfo().is_open_market;
    if (seen == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  // The child is killed and reaped before the result is checked, so it cannot show up as a running
  // store in a later case.
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(seen, 1);
}

TEST_F(EnvInfoTest, OncePerProcessValuesStayTheSame) {
  env_detect::EnvInfo a = installer::RequestEnvInfo();
  // The version is written between the two calls: the first record has the default, the second
  // 7.0.0.0. This proves that only the costly or identifying values are kept, not the whole
  // record.
  ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProduct, "Version", "7.0.0.0"));
  env_detect::EnvInfo b = installer::RequestEnvInfo();
  // The reporting client's device id: 32 lower-case hexadecimal digits.
  EXPECT_TRUE(IsDeviceIdText(a.guid)) << a.guid;
  EXPECT_EQ(a.guid, skelda::SkeldaClient::SkeldaDeviceId());
  EXPECT_EQ(a.guid, b.guid);
  ::shm_unlink(KVMacID::SharedBlockName().c_str());  // the identifier block of this test's machine
  EXPECT_EQ(a.cpu_model, b.cpu_model);
  EXPECT_EQ(a.graphics_model, b.graphics_model);
  EXPECT_EQ(a.max_disk_size, b.max_disk_size);
  EXPECT_EQ(a.locale, b.locale);
  EXPECT_NE(a.main_version, b.main_version);
}

// The zorel identity comes from the registry cache when the library is not there.
TEST_F(EnvInfoTest, ZorelIdentityComesFromItsCache) {
  // The first call finds no cached identity, and the second still sees the value written after it,
  // so an empty result is not remembered.
  EXPECT_EQ(installer::RequestEnvInfo().zorel, "");
  ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProduct, "Z36", "zorel-identity-7"));
  EXPECT_EQ(installer::RequestEnvInfo().zorel, "zorel-identity-7");
}

TEST(EnvInfoJsonTest, AllFieldsWithTheirJsonTypes) {
  env_detect::EnvInfo info;
  info.max_disk_size = 18446744073709551615ull;
  info.kwz_install_time = 1;
  nlohmann::json j = info;
  EXPECT_EQ(j.size(), 28u);
  for (const char* key : {"max_disk_size", "kwz_install_time", "kwz_open_time"}) {
    EXPECT_TRUE(j.at(key).is_number_unsigned()) << key;
  }
  for (const char* key : {"client_type", "vt_state", "hyperv_state", "oem_type"}) {
    EXPECT_TRUE(j.at(key).is_number_integer()) << key;
  }
  EXPECT_EQ(j.at("client_type"), -1);
  EXPECT_TRUE(j.at("login_openid").is_string());
  EXPECT_EQ(j.get<env_detect::EnvInfo>().max_disk_size, 18446744073709551615ull);

  info.cpu_model = "\xff";
  // Conversion to a JSON value accepts the bad byte; only dump() checks UTF-8 and throws. Callers
  // must therefore guard the serialization, not the conversion.
  j = info;
  EXPECT_THROW((void)j.dump(), nlohmann::json::type_error);
}

TEST(EnvInfoPartsTest, MemoryLocaleArchitecture) {
  // The first argument is in KiB: 16777216 / 1024 / 1024 = 16. If it is missing or 0, the second
  // one, in bytes, is used and rounded: 17072495001 / 2^30 is about 15.9 and gives 16.
  EXPECT_EQ(env_detect::PhysicalMemoryGb(16777216, 0), 16);
  EXPECT_EQ(env_detect::PhysicalMemoryGb(std::nullopt, 17072495001ull), 16);  // 15.9 GiB visible
  EXPECT_EQ(env_detect::PhysicalMemoryGb(0, 8ull << 30), 8);
  EXPECT_EQ(env_detect::PhysicalMemoryGb(std::nullopt, 0), 0);

  // The encoding after a dot and the modifier after @ are dropped. Each part falls back on its
  // own, so "fr" keeps its language and only the country becomes DEFAULT_VALUE, as it does for a
  // country of invalid bytes.
  struct LocaleCase {
    const char* posix;
    const char* lang;
    const char* country;
  } locales[] = {
      {"zh_CN.UTF-8", "zh", "CN"},
      {"en_US", "en", "US"},
      {"de_DE@euro", "de", "DE"},
      {"C", "DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"", "DEFAULT_VALUE", "DEFAULT_VALUE"},
      {"fr", "fr", "DEFAULT_VALUE"},
      {"xx_\xff\xfe", "xx", "DEFAULT_VALUE"},
  };
  for (const auto& l : locales) {
    SCOPED_TRACE(l.posix);
    auto [lang, country] = env_detect::LocaleParts(l.posix);
    EXPECT_EQ(lang, l.lang);
    EXPECT_EQ(country, l.country);
  }
  EXPECT_EQ(env_detect::ArchitectureName("x86_64"), "x64");
  EXPECT_EQ(env_detect::ArchitectureName("aarch64"), "ARM64");
  EXPECT_EQ(env_detect::ArchitectureName("i686"), "x86");
  EXPECT_EQ(env_detect::ArchitectureName("riscv64"), "Unknown");
}

TEST_F(EnvInfoTest, RegionIsUpperCaseCountryOrDefault) {
  // LC_ALL overrides the other locale variables, so the machine's own settings cannot affect the
  // result. It is unset at the end because the environment is shared by the whole process.
  setenv("LC_ALL", "pt_br.UTF-8", 1);
  EXPECT_EQ(env_detect::BuildEnvInfo().region, "BR");
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(env_detect::BuildEnvInfo().region, "DEFAULT_VALUE");
  unsetenv("LC_ALL");
}

}  // namespace
