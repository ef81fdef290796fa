// The component-list cache with the client update API's own record.
#include <gtest/gtest.h>

#include "config_db/config_db.h"
#include "ipc/child_process.h"
#include "support/temp_prefix.h"
#include "installer/tool/client_update_fetcher.h"

class OemCacheTest : public testsupport::PrefixTest {};

TEST_F(OemCacheTest, Sqlite3ShowsTheCachedListInTheApiForm) {
  ClientUpdateInfo info;
  info.version = "3.2.1";
  info.components = {{1048576, 1, "store", "https://cdn/store.7z", "0CC175B9C0F1B6A831C399E269772661", "3.2.1"}};
  {
    OemTable table;
    table.SetClientUpdateInfo(2000, info);
  }
  auto r = testsupport::RunProgram({"/usr/bin/sqlite3", (DatabaseDir() / "OTable.db").string(),
                                    "select key, value, encrypt, quote(json_data) from configs"});
  EXPECT_EQ(r.output,
            "oem.channel.client_update_info.2000|{\"components\":[{\"md5\":\"0CC175B9C0F1B6A831C399E269772661\","
            "\"name\":\"store\",\"size\":1048576,\"type\":1,\"url\":\"https://cdn/store.7z\",\"version\":\"3.2.1\"}],"
            "\"version\":\"3.2.1\"}|0|''\n");

  OemTable table;
  auto back = table.GetClientUpdateInfo(2000);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->exp_id);
  ASSERT_EQ(back->components.size(), 1u);
  EXPECT_EQ(back->components[0].size, 1048576u);
  EXPECT_EQ(back->components[0].url, "https://cdn/store.7z");

  ASSERT_TRUE(table.Set({OemTable::CacheKey(2000), "{}", false, ""}));
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
}
