/*
 * Checks the SQLite-backed configuration tables and the cipher for their JSON column. Rows are
 * written through the table classes and read back both through them and with the sqlite3 program,
 * which shows what is really in the file. Some rows go in through sqlite3 to reach states the
 * classes do not write themselves. The cipher key is global, so tests that set it depend on the
 * fixture to clear it.
 */
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <fstream>

#include "config_db/config_db.h"
#include "config_db/xxtea.h"
#include "ipc/child_process.h"
#include "support/temp_prefix.h"

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The real sqlite3 tool reading what we wrote.
std::string Sqlite3(const fs::path& db, const std::string& sql) {
  // Runs in a process of its own, so it sees only what has reached the database files. The exit
  // code is checked so that an SQL error does not pass for an empty result.
  auto r = testsupport::RunProgram({"/usr/bin/sqlite3", db.string(), sql});
  EXPECT_EQ(r.exit_code, 0) << sql;
  return r.output;
}

}  // namespace

namespace {

// A component list in the API's form, members deliberately out of order.
json SampleList() {
  // The second size is 2^64 - 1, which a signed 64-bit integer cannot hold, so the list also shows
  // that sizes stay unsigned.
  return json::parse(R"({"version":"5.1.2","components":[
      {"url":"https://h/s.7z","type":1,"size":123,"name":"store","md5":"ABC","version":"1.0"},
      {"version":"2.0","md5":"def","name":"image","size":18446744073709551615,"type":3,"url":"https://h/i.7z"}]})");
}

class ConfigDbTest : public testsupport::PrefixTest {
 protected:
  // The key outlives a test; without this reset the next one would start with it.
  void TearDown() override { SetConfigCipherKey(""); }
};

}  // namespace

TEST_F(ConfigDbTest, OpeningCreatesFolderFileAndTableAndKeepsRows) {
  testsupport::TempDir dir;
  fs::path file = dir.path() / "a" / "b" / "OTable.db";
  {
    // The scope closes this table before the file is opened again below, so the row must come from
    // disk.
    ConfigTable table(file);
    ASSERT_TRUE(table.is_open());
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(table.Set({"k", "v", false, "j"}));
  }
  // SQLite keeps the statement without its "IF NOT EXISTS".
  std::string schema = kConfigsSchema;
  // 14 is the length of "IF NOT EXISTS " with its final space. If the schema lacked that text,
  // replace would throw on npos.
  schema.replace(schema.find("IF NOT EXISTS "), 14, "");
  EXPECT_EQ(Sqlite3(file, ".schema configs"), schema + ";\n");
  // WAL mode is recorded in the database file, which is why another process can see it.
  EXPECT_EQ(Sqlite3(file, "PRAGMA journal_mode"), "wal\n");
  ConfigTable again(file);
  auto r = again.Get("k");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value, "v");
  EXPECT_EQ(r->json_data, "j");
  EXPECT_FALSE(r->encrypt);
}

TEST_F(ConfigDbTest, InstallStatesKeepsTheLastStatePerPackage) {
  {
    SqliteDatabase db = InstallStatesDatabase();
    ASSERT_TRUE(db.is_open());
    EXPECT_TRUE(SaveInstallState(db, "com.a", json{{"status", "INIT"}}));
    EXPECT_TRUE(SaveInstallState(db, "com.b", json{{"status", "INIT"}}));
    // Replaces the first "com.a" row instead of adding a second one.
    EXPECT_TRUE(SaveInstallState(db, "com.a", json{{"status", "active"}, {"percent", "1.5"}}));
  }
  fs::path file = DatabaseDir() / "install_states.db";
  EXPECT_EQ(DatabaseDir().filename(), "db");
  // The replaced row gets a new id: 1 is gone, "com.b" keeps 2 and "com.a" is now 3. typeof shows
  // that the name is stored as text, not as a blob.
  EXPECT_EQ(Sqlite3(file, "select id, package_name, typeof(package_name), install_state from install_states order by id"),
            "2|com.b|text|{\"status\":\"INIT\"}\n3|com.a|text|{\"percent\":\"1.5\",\"status\":\"active\"}\n");
}

TEST_F(ConfigDbTest, ADatabaseThatCannotOpenFailsEveryCall) {
  testsupport::TempDir dir;
  fs::path garbage = dir.path() / "garbage.db";
  // Long enough to be read as a database, but without the SQLite header.
  std::ofstream(garbage) << std::string(4096, 'g');
  fs::path folder = dir.path() / "folder.db";
  fs::create_directories(folder);
  for (const fs::path& file : {garbage, folder}) {
    ConfigTable table(file);
    EXPECT_FALSE(table.is_open()) << file;
    EXPECT_FALSE(table.Set({"k", "v", false, ""}));
    EXPECT_FALSE(table.Get("k"));
    // Has no result to check; the call only has to return.
    table.Delete("k");
    SqliteDatabase states(file, kInstallStatesSchema);
    EXPECT_FALSE(SaveInstallState(states, "p", json::object()));
  }
  // Built without a file, so it has never been open, and its calls must fail in the same way.
  ConfigTable closed;
  EXPECT_FALSE(closed.Get("k"));
  OemTable oem(garbage);
  EXPECT_FALSE(oem.GetClientUpdateInfoJson(2000));
  EXPECT_FALSE(oem.SetClientUpdateInfoJson(2000, SampleList()));
}

TEST_F(ConfigDbTest, GetDeleteAndReplace) {
  OemTable table;
  ASSERT_TRUE(table.is_open());
  EXPECT_FALSE(table.Get(""));
  EXPECT_FALSE(table.Get("missing"));
  ASSERT_TRUE(table.Set({"k", "one", false, ""}));
  ASSERT_TRUE(table.Set({"k", "two", false, ""}));
  EXPECT_EQ(table.Get("k")->value, "two");
  fs::path file = DatabaseDir() / "OTable.db";
  // The second Set removed the old row and inserted a new one, so the id is 2 although there is
  // only one row.
  EXPECT_EQ(Sqlite3(file, "select id, key, value from configs"), "2|k|two\n");
  // A key is taken up to its first NUL.
  EXPECT_EQ(table.Get(std::string("k\0tail", 6))->value, "two");
  table.Delete("k");
  EXPECT_FALSE(table.Get("k"));
  EXPECT_EQ(Sqlite3(file, "select count(*) from configs"), "0\n");
}

TEST_F(ConfigDbTest, ComponentListIsStoredAsSortedCompactJson) {
  {
    OemTable table;
    ASSERT_TRUE(table.SetClientUpdateInfoJson(2000, SampleList()));
    json with_exp = SampleList();
    with_exp["exp_id"] = "exp-7";
    ASSERT_TRUE(table.SetClientUpdateInfoJson(2001, with_exp));
  }
  fs::path file = DatabaseDir() / "OTable.db";
  EXPECT_EQ(Sqlite3(file, "select key, value from configs where key like '%2000'"),
            "oem.channel.client_update_info.2000|{\"components\":[{\"md5\":\"ABC\",\"name\":\"store\",\"size\":123,"
            "\"type\":1,\"url\":\"https://h/s.7z\",\"version\":\"1.0\"},{\"md5\":\"def\",\"name\":\"image\","
            "\"size\":18446744073709551615,\"type\":3,\"url\":\"https://h/i.7z\",\"version\":\"2.0\"}],"
            "\"version\":\"5.1.2\"}\n");
  // quote prints '' for empty text and NULL for a missing value, which plain output would not tell
  // apart.
  EXPECT_EQ(Sqlite3(file, "select encrypt, quote(json_data) from configs where key like '%2000'"), "0|''\n");
  EXPECT_NE(Sqlite3(file, "select value from configs where key like '%2001'").find("\"exp_id\":\"exp-7\""),
            std::string::npos);

  OemTable table;
  // Text that is not valid UTF-8 cannot be stored as JSON; nothing is written.
  json broken = SampleList();
  // The byte 0xFF cannot occur in UTF-8, and the JSON library refuses to write such a string.
  broken["version"] = "\xff";
  EXPECT_FALSE(table.SetClientUpdateInfoJson(2002, broken));
  EXPECT_FALSE(table.Get(OemTable::CacheKey(2002)));
  // Compared as JSON values, so the order of members does not matter here.
  EXPECT_EQ(table.GetClientUpdateInfoJson(2000), SampleList());
  EXPECT_EQ(table.GetClientUpdateInfoJson(2001)->at("exp_id"), "exp-7");
  EXPECT_FALSE(table.GetClientUpdateInfoJson(2002));
}

TEST_F(ConfigDbTest, EncipheredRows) {
  SetConfigCipherKey("0123456789abcdef0123456789abcdef");
  OemTable table;
  ASSERT_TRUE(table.Set({"secret", "v", true, R"({"token":"x"})"}));
  fs::path file = DatabaseDir() / "OTable.db";
  std::string stored = Sqlite3(file, "select json_data from configs where key='secret'");
  // Looks for a word of the plain text, so a column stored unenciphered would fail.
  EXPECT_EQ(stored.find("token"), std::string::npos);
  EXPECT_EQ(table.Get("secret")->json_data, R"({"token":"x"})");

  // Any non-zero flag means enciphered.
  Sqlite3(file, "update configs set encrypt=2 where key='secret'");
  auto two = table.Get("secret");
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->encrypt);
  EXPECT_EQ(two->json_data, R"({"token":"x"})");

  // Text whose length is no multiple of 4 deciphers to nothing; the rest of the row stays.
  Sqlite3(file, "insert into configs (key,value,encrypt,json_data) values ('odd','val',1,'abc')");
  auto odd = table.Get("odd");
  ASSERT_TRUE(odd);
  // The flag covers json_data alone: the value was inserted as plain text and comes back
  // unchanged.
  EXPECT_EQ(odd->value, "val");
  EXPECT_TRUE(odd->encrypt);
  EXPECT_EQ(odd->json_data, "");

  // Another device cannot read it.
  SetConfigCipherKey("ffffffffffffffffffffffffffffffff");
  // The same open table gives a different result after the key change, so the key is looked up at
  // the read and not kept from opening. The row itself is still found.
  EXPECT_EQ(table.Get("secret")->json_data, "");
  // Empty data enciphers to nothing; NULL columns read as empty.
  ASSERT_TRUE(table.Set({"empty", "v", true, ""}));
  // The flag is set, yet the column holds empty text and not an enciphered form of nothing.
  EXPECT_EQ(Sqlite3(file, "select quote(json_data) from configs where key='empty'"), "''\n");
  Sqlite3(file, "insert into configs (key) values ('nulls')");
  auto nulls = table.Get("nulls");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->value, "");
  EXPECT_FALSE(nulls->encrypt);
}

TEST(XxteaTest, KnownVectorAndRoundTrips) {
  // The reference vector of the common byte-array XXTEA libraries.
  EXPECT_EQ(config_db::EncipherText("Hello World! 你好，中国！", "1234567890"),
            "QncB1C0rHQoZ1eRiPM4dsZtRi9pNrp7sqvX76cFXvrrIHXL6");
  // XXTEA works on 4-byte words, so the lengths lie on and beside multiples of 4. The keys are
  // empty, short, exactly 16 bytes and longer.
  for (std::string text : {"a", "ab", "abc", "abcd", "abcde", "0123456789abcdefX", "\x00\x01\xff"}) {
    for (std::string key : {"", "k", "0123456789abcdef", "0123456789abcdefEXTRA"}) {
      std::string stored = config_db::EncipherText(text, key);
      // The stored form is Base64 text, which comes in groups of 4 characters.
      EXPECT_EQ(stored.size() % 4, 0u);
      EXPECT_EQ(config_db::DecipherText(stored, key), text) << text << " / " << key;
    }
  }
  // Only the first 16 bytes of the key count, and nothing after a NUL.
  std::string s = config_db::EncipherText("payload", "0123456789abcdef");
  EXPECT_EQ(config_db::DecipherText(s, "0123456789abcdefZZZ"), "payload");
  std::string t = config_db::EncipherText("payload", "abc");
  EXPECT_EQ(config_db::DecipherText(t, std::string("abc\0xyz", 7)), "payload");
  EXPECT_EQ(config_db::EncipherText("", "k"), "");
}

TEST(XxteaTest, DamagedTextDecipheresToNothing) {
  std::string good = config_db::EncipherText("some json text", "key");
  std::string flipped = good;
  // Picks a character that surely differs but is still Base64, so the damage must be noticed after
  // decoding.
  flipped[0] = flipped[0] == 'A' ? 'B' : 'A';
  // Dropping 4 characters keeps the length a multiple of 4, so a length check alone would not
  // reject that text.
  const std::string cases[] = {"", "abc", "AAAA", "!!!!!!!!", good.substr(0, good.size() - 4), flipped};
  for (const auto& c : cases) EXPECT_EQ(config_db::DecipherText(c, "key"), "") << c;
}

TEST_F(ConfigDbTest, ALockedDatabaseFailsAtOnce) {
  OemTable table;
  ASSERT_TRUE(table.Set({"k", "v", false, ""}));
  SQLite::Database other((DatabaseDir() / "OTable.db").string(), SQLite::OPEN_READWRITE);
  // Takes the write lock at once instead of at the first write, so the Set below meets a locked
  // database.
  other.exec("BEGIN IMMEDIATE");
  other.exec("INSERT INTO configs (key,value) VALUES ('x','y')");
  EXPECT_FALSE(table.Set({"k", "w", false, ""}));
  // Readers still see the last committed row.
  EXPECT_EQ(table.Get("k")->value, "v");
  // Releases the write lock, after which the same Set succeeds on the table that was refused
  // before.
  other.exec("COMMIT");
  EXPECT_TRUE(table.Set({"k", "w", false, ""}));
}
