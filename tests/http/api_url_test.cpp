/*
 * Checks which API address the client picks, from a debug switch in the registry and from
 * environment variables. The first test writes the switch into both hives, one table row at a
 * time, and compares the chosen address with the row. The second sets base addresses through the
 * environment, then turns the switch on and expects the same path under the other base. Both tests
 * write the same key and value name, so each has to set up the state it depends on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "http/http_client.h"
#include "platform/registry.h"
#include "support/temp_prefix.h"

namespace {

using platform::reg::Hive;
constexpr const char* kKey = "SOFTWARE\\Orvenic\\Tavrins";

class ApiUrlTest : public testsupport::PrefixTest {};

TEST_F(ApiUrlTest, DebugSwitchIsAQwordOneUnderEitherHive) {
  // With present false the value is deleted and the other two fields are ignored. With qword false
  // the number is written as a DWORD, which must not turn the switch on even when it is 1.
  struct Setting {
    bool present;
    bool qword;
    uint64_t value;
  };
  constexpr Setting kAbsent{false, true, 0};
  struct Case {
    const char* name;
    Setting hkcu;
    Setting hklm;
    bool test_host;
  } cases[] = {
      {"none", kAbsent, kAbsent, false},
      {"HKLM 1 only", kAbsent, {true, true, 1}, true},
      {"HKLM 0 only", kAbsent, {true, true, 0}, false},
      {"HKLM 2 only", kAbsent, {true, true, 2}, false},
      {"HKCU 1 only", {true, true, 1}, kAbsent, true},
      {"HKCU 1, HKLM 0", {true, true, 1}, {true, true, 0}, true},
      {"HKCU 0, HKLM 1", {true, true, 0}, {true, true, 1}, true},  // a user 0 does not hide the machine 1
      {"HKCU 0, HKLM 0", {true, true, 0}, {true, true, 0}, false},
      {"HKCU 2", {true, true, 2}, kAbsent, false},
      {"DWORD 1 does not count", {true, false, 1}, {true, false, 1}, false},
      {"HKCU DWORD 1, HKLM 1", {true, false, 1}, {true, true, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [hive, s] : {std::pair{Hive::kCurrentUser, c.hkcu}, std::pair{Hive::kLocalMachine, c.hklm}}) {
      // Deleted first in each round, so a value from the row before, perhaps of the other type,
      // cannot decide this one.
      platform::reg::DeleteValue(hive, kKey, "api_debug_mode");
      if (!s.present) continue;
      if (s.qword) ASSERT_TRUE(platform::reg::SetQword(hive, kKey, "api_debug_mode", s.value));
      else ASSERT_TRUE(platform::reg::SetDword(hive, kKey, "api_debug_mode", static_cast<uint32_t>(s.value)));
    }
    EXPECT_EQ(http::IsApiDebugMode(), c.test_host);
    EXPECT_EQ(http::SelectApiUrl("https://prod/x", "https://test/x"), c.test_host ? "https://test/x" : "https://prod/x");
    // Without a test entry the production address is used.
    EXPECT_EQ(http::SelectApiUrl("https://prod/x", ""), "https://prod/x");
  }
}

TEST_F(ApiUrlTest, BasesComeFromEnvironmentOverBuildSettings) {
  // Cleared so that settings of the shell running the tests do not hide the built-in addresses.
  unsetenv("TAVRINS_API_URL");
  unsetenv("TAVRINS_API_TEST_URL");
  const std::string built_in = http::ProductionApiBase();
  EXPECT_EQ(built_in.rfind("https://", 0), 0u);
  EXPECT_NE(http::TestApiBase(), "");

  // One base ends in a slash and the other does not. Both must join to a path with a single slash,
  // so 8443/ and /v3 give 8443/v3.
  setenv("TAVRINS_API_URL", "https://127.0.0.1:8443/", 1);
  setenv("TAVRINS_API_TEST_URL", "https://localhost:9443", 1);
  EXPECT_EQ(http::ApiUrl("/v3/pckwz_client_update"), "https://127.0.0.1:8443/v3/pckwz_client_update");
  // The switch changes between two calls in one process, so an answer remembered from the first
  // ApiUrl call would fail here.
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, kKey, "api_debug_mode", 1));
  EXPECT_EQ(http::ApiUrl("/v3/pckwz_client_update"), "https://localhost:9443/v3/pckwz_client_update");
  unsetenv("TAVRINS_API_URL");
  unsetenv("TAVRINS_API_TEST_URL");
}

}  // namespace
