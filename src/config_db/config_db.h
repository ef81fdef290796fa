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

// The component list record of the client update API (defined with its JSON form by the
// web-service layer, which sits above this one).
struct ClientUpdateInfo;

namespace fs = std::filesystem;

inline constexpr const char* kInstallStatesSchema =
    "CREATE TABLE IF NOT EXISTS install_states(id INTEGER PRIMARY KEY AUTOINCREMENT,package_name varchar(256) "
    "unique,install_state TEXT)";
inline constexpr const char* kConfigsSchema =
    "CREATE TABLE IF NOT EXISTS configs(id INTEGER PRIMARY KEY AUTOINCREMENT,key varchar(256) unique,value "
    "TEXT,encrypt int,json_data TEXT)";

// The folder of both files: the application-data tree's "db".
fs::path DatabaseDir();

// Key of enciphered json_data: the reporting device id. Set once at start-up; until then
// rows are enciphered with an all-zero key.
void SetConfigCipherKey(std::string device_id);
std::string ConfigCipherKey();

class SqliteDatabase {
 public:
  SqliteDatabase() = default;
  SqliteDatabase(const fs::path& file, const std::string& create_statement);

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
  explicit ConfigTable(const fs::path& file);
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
  explicit OemTable(const fs::path& file) : ConfigTable(file) {}

  static std::string CacheKey(uint64_t channel_id);

  // The cached value parsed as JSON; absent when missing or no JSON.
  std::optional<nlohmann::json> GetClientUpdateInfoJson(uint64_t channel_id);
  // Stores the compact text (encrypt 0, empty json_data).
  bool SetClientUpdateInfoJson(uint64_t channel_id, const nlohmann::json& value);

  // Absent when the cached value cannot be converted (e.g. required members missing).
  template <typename Info = ClientUpdateInfo>
  std::optional<Info> GetClientUpdateInfo(uint64_t channel_id) {
    auto value = GetClientUpdateInfoJson(channel_id);
    if (!value) return std::nullopt;
    try {
      return value->template get<Info>();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  template <typename Info>
  void SetClientUpdateInfo(uint64_t channel_id, const Info& info) {
    nlohmann::json value;
    try {
      value = info;
    } catch (const std::exception&) {
      return;
    }
    SetClientUpdateInfoJson(channel_id, value);
  }
};
