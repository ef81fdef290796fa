/*
 * Reads and writes SQLite rows by their unique key, turning database errors into false, an absent
 * value or a closed database. The constructor creates the schema, and the row methods check for an
 * open handle before they touch it. ConfigTable enciphers json_data on the way in and deciphers it
 * on the way out with one process-wide key, so a row is readable only under the key it was written
 * with. OemTable keeps its JSON unenciphered in the value column, through the same Set and Get.
 */
#include "config_db/config_db.h"

#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "config_db/xxtea.h"
#include "settings/settings_store.h"

namespace {

namespace fs = std::filesystem;
// Guards g_key. The getter returns a copy, so no reference to the key outlives the lock.
std::mutex g_key_mutex;
std::string g_key;
}  // namespace

fs::path DatabaseDir() { return settings::SettingsStore::Instance().AppDataDir(4); }

void SetConfigCipherKey(std::string device_id) {
  std::lock_guard lock(g_key_mutex);
  g_key = std::move(device_id);
}

std::string ConfigCipherKey() {
  std::lock_guard lock(g_key_mutex);
  return g_key;
}

SqliteDatabase::SqliteDatabase(const fs::path& file, const std::string& create_statement) {
  std::error_code ec;
  // The error code is not looked at: a folder that could not be made shows up as a failed open
  // below.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  try {
    // No busy time-out: an operation on a database locked by another writer fails at once.
    auto db = std::make_shared<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec(create_statement);
    // WAL lets readers go on while a writer commits; synchronous=FULL syncs the log at each
    // commit, so a committed row survives a power cut.
    db->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
    db_ = std::move(db);
  } catch (...) {
    db_.reset();
  }
}

SqliteDatabase InstallStatesDatabase() {
  return SqliteDatabase(DatabaseDir() / "install_states.db", kInstallStatesSchema);
}

bool SaveInstallState(SqliteDatabase& database, std::string_view package_name, const nlohmann::json& notice) {
  if (!database.is_open()) return false;
  try {
    // REPLACE deletes the row that holds the same package_name and inserts a new one, so the row's
    // id changes with each save.
    SQLite::Statement st(*database.handle(),
                         "REPLACE INTO install_states (package_name,install_state) VALUES (?,?)");
    st.bind(1, std::string(package_name));  // text with its byte length (not a blob)
    st.bind(2, notice.dump());
    st.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

ConfigTable::ConfigTable(const fs::path& file) : SqliteDatabase(file, kConfigsSchema) {}

bool ConfigTable::Set(const ConfigRecord& record) {
  if (!is_open()) return false;
  try {
    SQLite::Statement st(*db_, "REPLACE INTO configs (key,value,encrypt,json_data) VALUES (?,?,?,?)");
    st.bind(1, record.key);
    st.bind(2, record.value);
    st.bind(3, record.encrypt ? 1 : 0);
    // The flag is stored beside the text because ReadRow decides by it whether to decipher. Empty
    // json_data stays empty either way.
    st.bind(4, record.encrypt ? config_db::EncipherText(record.json_data, ConfigCipherKey()) : record.json_data);
    st.exec();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<ConfigRecord> ConfigTable::Get(const std::string& key) {
  if (!is_open() || key.empty()) return std::nullopt;
  try {
    SQLite::Statement st(*db_, "SELECT * FROM configs where key=?");
    st.bind(1, key.c_str());
    if (!st.executeStep()) return std::nullopt;
    return ReadRow(st);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ConfigTable::Delete(const std::string& key) {
  if (!is_open() || key.empty()) return;
  try {
    SQLite::Statement st(*db_, "DELETE FROM configs where key=?");
    st.bind(1, key);
    // A DELETE yields no rows, so one step runs it to the end; a key that is not there deletes
    // nothing and is no error.
    st.executeStep();
  } catch (const std::exception&) {
  }
}

ConfigRecord ConfigTable::ReadRow(SQLite::Statement& st) {
  ConfigRecord r;
  // Columns are taken by their position in SELECT *: 0 is the id, and 1 to 4 follow the order in
  // kConfigsSchema. Reordering the schema means changing these numbers too.
  r.key = st.getColumn(1).getString();
  r.value = st.getColumn(2).getString();
  r.encrypt = st.getColumn(3).getInt() != 0;
  r.json_data = st.getColumn(4).getString();
  // Text that cannot be deciphered leaves json_data empty, while the key, value and flag are still
  // returned.
  if (r.encrypt) r.json_data = config_db::DecipherText(r.json_data, ConfigCipherKey());
  return r;
}

OemTable::OemTable() : ConfigTable(DatabaseDir() / "OTable.db") {}

// Gives each channel a row of its own: channel 7 is kept under "oem.channel.client_update_info.7".
std::string OemTable::CacheKey(uint64_t channel_id) {
  return fmt::format("oem.channel.client_update_info.{}", channel_id);
}

std::optional<nlohmann::json> OemTable::GetClientUpdateInfoJson(uint64_t channel_id) {
  auto record = Get(CacheKey(channel_id));
  if (!record) return std::nullopt;
  try {
    return nlohmann::json::parse(record->value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool OemTable::SetClientUpdateInfoJson(uint64_t channel_id, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception&) {
    return false;  // invalid UTF-8 in a member
  }
  return Set({CacheKey(channel_id), text, false, ""});
}
