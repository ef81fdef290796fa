// The component-list cache with the client update API's own record.
#include <gtest/gtest.h>

#include "config_db/config_db.h"
#include "ipc/child_process.h"
#include "support/temp_prefix.h"
#include "installer/tool/client_update_fetcher.h"

using installer::CacheClientUpdateInfo;
using installer::CachedClientUpdateInfo;
using installer::ClientUpdateInfo;
using installer::ComponentType;

// Adds nothing to the fixture; it only gives these tests a suite of their own.
class OemCacheTest : public testsupport::PrefixTest {};

TEST_F(OemCacheTest, Sqlite3ShowsTheCachedListInTheApiForm) {
  ClientUpdateInfo info;
  info.version = "3.2.1";
  info.components = {{1048576, ComponentType::kStoreClient, "store", "https://cdn/store.7z",
                      "0CC175B9C0F1B6A831C399E269772661", "3.2.1"}};
  {
    OemTable table;
    // Written in an inner scope, so the table is closed before sqlite3 reads the file.
    CacheClientUpdateInfo(table, 2000, info);
  }
  auto r = testsupport::RunProgram({"/usr/bin/sqlite3", (DatabaseDir() / "OTable.db").string(),
                                    "select key, value, encrypt, quote(json_data) from configs"});
  // The whole row is compared, which fixes the stored form: members sorted, no spaces, the
  // component type as the number 1, and no exp_id member because the record has none.
  EXPECT_EQ(r.output,
            "oem.channel.client_update_info.2000|{\"components\":[{\"md5\":\"0CC175B9C0F1B6A831C399E269772661\","
            "\"name\":\"store\",\"size\":1048576,\"type\":1,\"url\":\"https://cdn/store.7z\",\"version\":\"3.2.1\"}],"
            "\"version\":\"3.2.1\"}|0|''\n");

  // A new table object, so the list must come from the file.
  OemTable table;
  auto back = CachedClientUpdateInfo(table, 2000);
  ASSERT_TRUE(back);
  // A member missing from the JSON comes back as an absent value, not as an empty string.
  EXPECT_FALSE(back->exp_id);
  ASSERT_EQ(back->components.size(), 1u);
  EXPECT_EQ(back->components[0].size, 1048576u);
  EXPECT_EQ(back->components[0].type, ComponentType::kStoreClient);
  EXPECT_EQ(back->components[0].url, "https://cdn/store.7z");

  // Overwrites the good row with valid JSON that lacks the required members, so the row exists but
  // the conversion fails.
  ASSERT_TRUE(table.Set({OemTable::CacheKey(2000), "{}", false, ""}));
  EXPECT_FALSE(CachedClientUpdateInfo(table, 2000));
}

TEST_F(OemCacheTest, UnconvertibleCachedListsAreAbsentAndStay) {
  OemTable table;
  // The first text is stored as the cached value, the second is printed when its check fails.
  const std::pair<const char*, const char*> cases[] = {
      {"{}", "required members missing"},
      {"not json", "no JSON"},
      {R"({"version":"1","components":{}})", "components not an array"},
      {R"({"version":"1","components":[],"exp_id":5})", "exp_id not a string"},
      {R"({"version":"1","components":[{"size":1,"type":1,"name":"n","url":"u","md5":"m"}]})", "no version"},
      {R"({"version":"1","components":[{"size":-1,"type":1,"name":"n","url":"u","md5":"m","version":"v"}]})",
       "negative size"},
  };
  for (auto [value, why] : cases) {
    // Each round replaces the row under key 9, so one case leaves nothing for the next.
    ASSERT_TRUE(table.Set({OemTable::CacheKey(9), value, false, ""}));
    EXPECT_FALSE(CachedClientUpdateInfo(table, 9)) << why;
    // Get reads the raw row and must still find it: a failed conversion does not delete what is
    // cached.
    EXPECT_TRUE(table.Get(OemTable::CacheKey(9))) << why;
  }
  // A list that cannot be written as JSON (text that is not UTF-8) leaves nothing behind.
  ClientUpdateInfo broken;
  // 0xFF is not valid UTF-8. The caching call's outcome is not checked here, so the missing row is
  // the sign that nothing was written.
  broken.version = "\xff";
  CacheClientUpdateInfo(table, 10, broken);
  EXPECT_FALSE(table.Get(OemTable::CacheKey(10)));
}
