/*
 * Keeps events in an SQLite table until they are delivered, so that failed uploads can be repeated
 * later, even after a restart. Init opens the file, prepares the table and frees rows that an
 * ended process left marked; the other calls need it to have succeeded. A row's running mark says
 * that a process holds the event in memory: loading sets it, parking a failed request clears it,
 * and delivery deletes the row. Once the store is open, query errors are logged here and reach the
 * caller as false, an empty list or an id of 0.
 */
#include "skelda/storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "platform/named_mutex.h"
#include "platform/prefix.h"
#include "skelda/skelda_request.h"
#include "skelda/utils/log/log.h"
#include "skelda/utils/skeldautils.h"

namespace skelda {

namespace {

void PowerFunc(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc != 2) {
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_double(ctx, std::pow(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// Invalid UTF-8 would make dump throw; the replace handler writes a replacement character instead,
// and the event can still be stored.
std::string ParamsJson(const Params& params) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : params) j[k] = v;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Named mutexes that mark this process as the live owner of a store; held until exit.
std::mutex g_held_mutex;
// Never deleted, so no destructor releases the mutexes while the process is still shutting down.
std::vector<std::unique_ptr<platform::NamedMutex>>& HeldMutexes() {
  static auto* v = new std::vector<std::unique_ptr<platform::NamedMutex>>();
  return *v;
}

}  // namespace

RequestStorage::RequestStorage(std::shared_ptr<const RequestEnv> env) : env_(std::move(env)) {}
RequestStorage::~RequestStorage() = default;

// One file for each application key: a key of abc gives sk_abc_0e.db. Errors of creating the
// folder are not looked at, since the check for a directory decides.
std::filesystem::path RequestStorage::DatabasePath(const std::string& db_dir, const SkeldaConfig& config) {
  std::filesystem::path dir;
  if (!db_dir.empty()) {
    dir = std::filesystem::u8path(db_dir);
  } else {
    std::error_code ec;
    auto roaming = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
    if (!roaming.empty()) {
      auto d = roaming / "Orvenic" / "skelda";
      std::filesystem::create_directories(d, ec);
      if (std::filesystem::is_directory(d, ec)) dir = d;  // else the current directory
    }
  }
  return dir / fmt::format("sk_{}_0e.db", config.app_key);
}

bool RequestStorage::Init(const std::string& db_dir, const SkeldaConfig& config) {
  app_key_ = config.app_key;
  auto path = DatabasePath(db_dir, config);
  try {
    db_ = std::make_shared<SQLite::Database>(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 0);
  } catch (const std::exception& e) {
    SKLOG_AT(log::kError, "Init", "db init error:{}, path: {}", e.what(), path.string());
    return false;
  }
  // A store whose table or recovery statement fails is unusable: report it as such.
  try {
    if (CreateTableIfNotExist()) return UpdateRequestState();
  } catch (const std::exception& e) {
    SKLOG_AT(log::kError, "Init", "db init error:{}, path: {}", e.what(), path.string());
  }
  db_.reset();
  return false;
}

bool RequestStorage::CreateTableIfNotExist() {
  // SQLite keeps functions per connection, so this is repeated at each open. The SELECT below
  // calls it once, which brings out a failure here and not at the first load.
  int rc = sqlite3_create_function(db_->getHandle(), "POWER", 2, SQLITE_UTF8, nullptr, PowerFunc, nullptr, nullptr);
  if (rc != SQLITE_OK) throw SQLite::Exception(db_->getHandle(), rc);
  db_->exec(
      "CREATE TABLE IF NOT EXISTS skelda_events ("
      "id INTEGER PRIMARY KEY AUTOINCREMENT, "
      "event_code TEXT, "
      "priority INTEGER, "
      "report_count INTEGER, "
      "event_time BIGINT, "
      "event_content BLOB, "
      "last_upload_failed_time INTEGER, "
      "running INTEGER)");
  SQLite::Statement check(*db_, "SELECT POWER(2, 2)");
  check.executeStep();
  // With WAL and FULL each commit syncs the log, so a committed event survives a power loss, and
  // one transaction for a batch costs far less than single inserts.
  db_->exec("PRAGMA journal_mode=WAL;PRAGMA synchronous=FULL;");
  return true;
}

bool RequestStorage::UpdateRequestState() {
  // Getting the mutex means that no other live process holds it, so rows marked running are left
  // over from one that has ended. Without the reset they would stay out of every load, which takes
  // only rows with running = 0.
  auto m = platform::NamedMutex::TryAcquire("TSkeldaClient_" + app_key_);
  if (!m) return true;  // another live process owns the rows marked running
  {
    std::lock_guard lock(g_held_mutex);
    HeldMutexes().push_back(std::move(m));
  }
  db_->exec("UPDATE skelda_events SET running = 0");
  SKLOG_AT(log::kError, "UpdateRequestState", "update db state........");
  return true;
}

bool RequestStorage::RecordRequest(const std::shared_ptr<SkeldaRequest>& request, bool running, int64_t& id) {
  try {
    std::string content = ParamsJson(request->params());
    SQLite::Statement ins(*db_,
                          "INSERT INTO skelda_events (event_code, priority, report_count, event_time, "
                          "event_content, last_upload_failed_time, running) VALUES (?, ?, ?, ?, ?, ?, ?)");
    ins.bind(1, request->event_code());
    ins.bind(2, request->priority());
    ins.bind(3, request->report_count());
    ins.bind(4, static_cast<int64_t>(request->creation_time()));
    ins.bind(5, content.data(), static_cast<int>(content.size()));
    ins.bind(6, 0);
    ins.bind(7, running ? 1 : 0);
    ins.exec();
    // The rowid is that of this connection's latest insert, so nothing may insert between the two
    // statements.
    SQLite::Statement last(*db_, "SELECT last_insert_rowid()");
    if (!last.executeStep()) return false;
    id = last.getColumn(0).getInt64();
    return true;
  } catch (const std::exception& e) {
    SKLOG_AT(log::kError, "RecordRequest", "db query error:{}", e.what());
    return false;
  }
}

void RequestStorage::RecordRequests(const std::vector<std::shared_ptr<SkeldaRequest>>& requests, bool running) {
  std::unique_ptr<SQLite::Transaction> tx;
  if (requests.size() > 1) {
    try {
      tx = std::make_unique<SQLite::Transaction>(*db_);
    } catch (const std::exception& e) {
      SKLOG_AT(log::kError, "RecordRequests", "db query error:{}", e.what());  // each row on its own then
    }
  }
  for (const auto& r : requests) {
    int64_t id = 0;
    RecordRequest(r, running, id);
    r->set_db_id(id);
  }
  if (!tx) return;
  try {
    tx->commit();
  } catch (const std::exception& e) {
    SKLOG_AT(log::kError, "RecordRequests", "db query error:{}", e.what());
    for (const auto& r : requests) r->set_db_id(0);  // rolled back: none of them is stored
  }
}

// An id of 0, kept by requests that were not recorded, matches nothing, because AUTOINCREMENT ids
// start at 1.
bool RequestStorage::DeleteRequest(int64_t id) {
  try {
    // The id is our own integer; it is formatted, never taken from outside text.
    db_->exec(fmt::format("DELETE FROM skelda_events WHERE id = {}", id));
    return true;
  } catch (const std::exception& e) {
    SKLOG_AT(log::kError, "DeleteRequest", "db query error:{}", e.what());
    return false;
  }
}

// With park the row is given back: running becomes 0 and a later load may take it. Without it the
// mark stays, because the request is still being tried in memory and a load would produce a second
// copy.
bool RequestStorage::Update(const std::shared_ptr<SkeldaRequest>& request, bool park, const char* func) {
  try {
    std::string content = ParamsJson(request->params());
    SQLite::Statement up(*db_, park ? "UPDATE skelda_events SET event_content = ?, report_count = ?, "
                                      "last_upload_failed_time = ?, running = 0 WHERE id = ?"
                                    : "UPDATE skelda_events SET event_content = ?, report_count = ?, "
                                      "last_upload_failed_time = ? WHERE id = ?");
    up.bind(1, content.data(), static_cast<int>(content.size()));
    up.bind(2, request->report_count());
    up.bind(3, base::WallSeconds());
    up.bind(4, static_cast<int64_t>(request->db_id()));
    up.exec();
    return true;
  } catch (const std::exception& e) {
    SKLOG_AT(log::kError, func, "db query error:{}", e.what());
    return false;
  }
}

bool RequestStorage::UpdateRequest(const std::shared_ptr<SkeldaRequest>& request) {
  return Update(request, false, "UpdateRequest");
}

bool RequestStorage::UpdateFailedRequest(const std::shared_ptr<SkeldaRequest>& request) {
  return Update(request, true, "UpdateFailedRequest");
}

std::vector<std::shared_ptr<SkeldaRequest>> RequestStorage::LoadPendingRequests() {
  std::vector<std::shared_ptr<SkeldaRequest>> out;
  uint32_t now = base::WallSeconds();
  // A row with fewer than 10 reports is taken at once; after that the wait grows with the square
  // of the count. At 12 reports it is (12 - 3 + 1)^2 = 100, so more than 100 seconds must have
  // passed since the last failure. At most 10 rows come back, highest priority first and then
  // lowest id.
  std::string sql = fmt::format(
      "SELECT * FROM skelda_events WHERE running = 0 AND (report_count < {0} OR ({1} - "
      "last_upload_failed_time) > POWER(report_count - {2} + {3}, {4})) "
      "ORDER BY priority DESC, id ASC, report_count DESC LIMIT {0}",
      10, now, 3, 1, 2);
  int64_t corrupt_id = 0;
  try {
    // Reading and marking share one transaction, so a row is either marked and handed out or
    // neither.
    SQLite::Transaction tx(*db_);
    SQLite::Statement mark(*db_, "UPDATE skelda_events SET running = 1 WHERE id = ?");
    SQLite::Statement sel(*db_, sql);
    while (sel.executeStep()) {
      // Columns are read by position, in the order of the CREATE TABLE statement; a column added
      // anywhere but at the end shifts them.
      std::string code = sel.getColumn(1).getString();
      auto blob = sel.getColumn(5);
      std::string content(static_cast<const char*>(blob.getBlob()), static_cast<size_t>(blob.getBytes()));
      nlohmann::json j = nlohmann::json::parse(content, nullptr, false);
      // Only an object of strings is an event: anything else can never be sent.
      bool usable = !j.is_discarded() && j.is_object();
      for (auto it = j.begin(); usable && it != j.end(); ++it) usable = it.value().is_string();
      if (!usable) {
        SKLOG_AT(log::kError, "LoadPendingRequests", "LoadPendingRequests json parse error");
        corrupt_id = sel.getColumn(0).getInt64();
        out.clear();
        break;  // the transaction rolls back: no row of this load stays marked
      }
      Params params;
      for (auto it = j.begin(); it != j.end(); ++it) params[it.key()] = it.value().get<std::string>();
      // Encodes at once; a request that fails to encode keeps an empty body, which the transport
      // counts as a failed attempt.
      auto req = std::make_shared<SkeldaRequest>(code, std::move(params), env_);
      req->set_db_id(sel.getColumn(0).getInt64());
      req->set_priority(sel.getColumn(2).getInt());
      req->set_report_count(static_cast<uint32_t>(sel.getColumn(3).getInt64()));
      req->set_creation_time(sel.getColumn(4).getInt64());
      out.push_back(req);
      mark.bind(1, static_cast<int64_t>(req->db_id()));
      mark.exec();
      mark.reset();
    }
    if (corrupt_id == 0) tx.commit();
  } catch (const std::exception& e) {
    SKLOG_AT(log::kError, "LoadPendingRequests", "LoadPendingRequests db error:{}", e.what());
    out.clear();  // their rows are unmarked again; handing them out would send them twice
  }
  // Placed after the try block because the transaction has been rolled back by then; inside it the
  // delete would be undone too.
  if (corrupt_id != 0) {
    // A damaged row can never be sent; left in place it would stop every later load.
    DeleteRequest(corrupt_id);
  }
  return out;
}

}  // namespace skelda
