// Pending report requests in SQLite, so events survive failed uploads and restarts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "skelda/skelda_config.h"

namespace SQLite {
class Database;
}

namespace skelda {

class SkeldaRequest;
struct RequestEnv;

class RequestStorage {
 public:
  explicit RequestStorage(std::shared_ptr<const RequestEnv> env);
  ~RequestStorage();

  // The database file for a configuration (db_dir, else <roaming>\Orvenic\skelda).
  static std::filesystem::path DatabasePath(const std::string& db_dir, const SkeldaConfig& config);

  bool Init(const std::string& db_dir, const SkeldaConfig& config);
  bool CreateTableIfNotExist();
  bool UpdateRequestState();
  bool RecordRequest(const std::shared_ptr<SkeldaRequest>& request, bool running, int64_t& id);
  // Records each request (setting its database id, 0 when its insert failed) in one
  // transaction: one sync for the batch.
  void RecordRequests(const std::vector<std::shared_ptr<SkeldaRequest>>& requests, bool running);
  bool DeleteRequest(int64_t id);
  bool UpdateRequest(const std::shared_ptr<SkeldaRequest>& request);
  bool UpdateFailedRequest(const std::shared_ptr<SkeldaRequest>& request);
  std::vector<std::shared_ptr<SkeldaRequest>> LoadPendingRequests();

 private:
  bool Update(const std::shared_ptr<SkeldaRequest>& request, bool park, const char* func);

  std::shared_ptr<SQLite::Database> db_;
  std::shared_ptr<const RequestEnv> env_;
  std::string app_key_;
};

}  // namespace skelda
