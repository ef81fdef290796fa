// The installer's local SQLite databases: install_states.db (last announced install state
// per package) and OTable.db (key/value configs, used for the cached component list).
// Nothing here raises or logs: failures become a closed database, false or absent.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kInstallStatesSchema =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";
inline constexpr const char* kConfigsSchema =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

// The folder of both files: the application-data tree's "db".
std::filesystem::path DatabaseDir();

// Key of enciphered json_data: the reporting device id. Set once at start-up; until then
// rows are enciphered with an all-zero key.
void SetConfigCipherKey(std::string device_id);
std::string ConfigCipherKey();

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  SqliteDatabase(const std::filesystem::path& file, const std::string& create_statement);

  bool is_open() const { return db_ != nullptr; }
  const std::shared_ptr<SQLite::Database>& handle() const { return db_; }
  void Close() { db_.reset(); }

 protected:
  std::shared_ptr<SQLite::Database> db_;
};

SqliteDatabase InstallStatesDatabase();
// One row per package: the notice as compact JSON text under its package name.
bool SaveInstallState(SqliteDatabase& database, std::string_view package_name, const nlohmann::json& notice);

struct ConfigRecord {
  std::string key;
  std::string value;
  bool encrypt = false;
  std::string json_data;  // always plain in memory
};

class ConfigTable : public SqliteDatabase {
 public:
  ConfigTable() = default;
  explicit ConfigTable(const std::filesystem::path& file);
  virtual ~ConfigTable() = default;

  bool Set(const ConfigRecord& record);
  std::optional<ConfigRecord> Get(const std::string& key);
  void Delete(const std::string& key);

 protected:
  virtual ConfigRecord ReadRow(SQLite::Statement& statement);
};

class OemTable : public ConfigTable {
 public:
  OemTable();  // OTable.db in DatabaseDir()
  explicit OemTable(const std::filesystem::path& file) : ConfigTable(file) {}

  static std::string CacheKey(uint64_t channel_id);

  // The cached component list (the client update API's record, which its owner converts)
  // parsed as JSON; absent when missing or no JSON.
  std::optional<nlohmann::json> GetClientUpdateInfoJson(uint64_t channel_id);
  // Stores the compact text (encrypt 0, empty json_data).
  bool SetClientUpdateInfoJson(uint64_t channel_id, const nlohmann::json& value);
};
