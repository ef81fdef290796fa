// The event store on real SQLite files, checked with the sqlite3 tool as a second reader.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/clock.h"
#include "helpers.h"
#include "platform/prefix.h"
#include "skelda/skelda_request.h"
#include "skelda/storage.h"
#include "skelda/utils/skeldautils.h"
#include "support/temp_prefix.h"

using namespace skelda;
using skeldatest::Sqlite;

namespace {

class StoreTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    env_ = std::make_shared<RequestEnv>();
    // The process id keeps the database name apart from those of test processes running at the
    // same time.
    env_->config.app_key = "APPKEY" + std::to_string(::getpid());
  }
  std::filesystem::path DbFile() const { return RequestStorage::DatabasePath(dir_.path().string(), env_->config); }
  std::shared_ptr<SkeldaRequest> Make(const std::string& code, Params p = {}) {
    return std::make_shared<SkeldaRequest>(code, std::move(p), env_);
  }
  // Inserts a row directly, as an earlier run would have left it.
  void Insert(int id, int priority, int count, long failed_at, int running, const std::string& content = "{\"k\":\"v\"}") {
    // The values are matched to columns by position, so they must follow the table's order.
    // event_time is fixed at 1000 and the event code is "e" plus the id. The content is pasted
    // between single quotes and so must not contain one itself.
    Sqlite(DbFile(), "INSERT INTO skelda_events VALUES (" + std::to_string(id) + ", 'e" + std::to_string(id) + "', " +
                         std::to_string(priority) + ", " + std::to_string(count) + ", 1000, CAST('" + content +
                         "' AS BLOB), " + std::to_string(failed_at) + ", " + std::to_string(running) + ")");
  }
  static std::vector<int64_t> Ids(const std::vector<std::shared_ptr<SkeldaRequest>>& v) {
    std::vector<int64_t> out;
    for (auto& r : v) out.push_back(r->db_id());
    return out;
  }

  testsupport::TempDir dir_;
  std::shared_ptr<RequestEnv> env_;
};

}  // namespace

TEST_F(StoreTest, NewDatabaseHasTheTableAndWal) {
  RequestStorage store(env_);
  ASSERT_TRUE(store.Init(dir_.path().string(), env_->config));
  EXPECT_EQ(DbFile().filename().string(), "sk_" + env_->config.app_key + "_0e.db");
  EXPECT_EQ(Sqlite(DbFile(), "SELECT group_concat(name || ':' || type, ',') FROM pragma_table_info('skelda_events')"),
            "id:INTEGER,event_code:TEXT,priority:INTEGER,report_count:INTEGER,event_time:BIGINT,"
            "event_content:BLOB,last_upload_failed_time:INTEGER,running:INTEGER");
  // WAL mode is recorded in the database file, so a separate sqlite3 process sees it too.
  EXPECT_EQ(Sqlite(DbFile(), "PRAGMA journal_mode"), "wal");
}

TEST_F(StoreTest, EmptyDirectoryMeansRoamingOrvenicSkelda) {
  auto path = RequestStorage::DatabasePath("", env_->config);
  auto roaming = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  EXPECT_EQ(path, roaming / "Orvenic" / "skelda" / ("sk_" + env_->config.app_key + "_0e.db"));
  // No store was opened here: asking for the path is enough to create the directory.
  EXPECT_TRUE(std::filesystem::is_directory(roaming / "Orvenic" / "skelda"));
}

TEST_F(StoreTest, UnopenableDatabaseFailsInit) {
  // A regular file stands where the directory should be, so no database can be created beneath it.
  std::ofstream(dir_.path() / "blocker") << "x";
  RequestStorage store(env_);
  EXPECT_FALSE(store.Init((dir_.path() / "blocker").string(), env_->config));
}

TEST_F(StoreTest, RecordUpdateAndDeleteKeepTheRowInStep) {
  RequestStorage store(env_);
  ASSERT_TRUE(store.Init(dir_.path().string(), env_->config));
  // The value holds both kinds of quote: the single one would break SQL built by pasting text, and
  // the double ones must be escaped in the JSON.
  auto r = Make("dt_clck", {{"a", "1"}, {"quote", "it's \"x\""}});
  r->set_priority(3);
  r->set_creation_time(1712345678901);
  int64_t id = 0;
  ASSERT_TRUE(store.RecordRequest(r, true, id));
  ASSERT_GT(id, 0);
  // The updates below receive only the request, so it has to carry its row id before they are
  // called.
  r->set_db_id(id);
  EXPECT_EQ(Sqlite(DbFile(), "SELECT event_code, priority, report_count, event_time, last_upload_failed_time, running, "
                             "typeof(event_content), CAST(event_content AS TEXT) FROM skelda_events"),
            "dt_clck|3|0|1712345678901|0|1|blob|{\"a\":\"1\",\"quote\":\"it's \\\"x\\\"\"}");

  r->set_report_count(2);
  r->mutable_params()["report_count"] = "2";
  // This update records a failure time but leaves running at 1, so the row stays with its current
  // sender. UpdateFailedRequest below sets running to 0, which makes the row available to a later
  // load.
  ASSERT_TRUE(store.UpdateRequest(r));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT report_count, running, last_upload_failed_time > 0 FROM skelda_events"), "2|1|1");
  r->set_report_count(3);
  ASSERT_TRUE(store.UpdateFailedRequest(r));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT report_count, running FROM skelda_events"), "3|0");

  ASSERT_TRUE(store.DeleteRequest(id));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT count(*) FROM skelda_events"), "0");
}

TEST_F(StoreTest, EligibilityFollowsTheBackOff) {
  RequestStorage store(env_);
  ASSERT_TRUE(store.Init(dir_.path().string(), env_->config));
  // Read once, so that the ages of all rows are counted from the same moment.
  long now = static_cast<long>(base::WallSeconds());
  struct Row {
    int id, count;
    long age;
    int running;
    bool loadable;
  } rows[] = {
      {1, 9, 0, 0, true},      // under ten attempts: always
      {2, 10, 60, 0, false},   // tenth attempt waits more than 64 s
      {3, 10, 70, 0, true},
      {4, 11, 80, 0, false},   // eleventh: more than 81 s
      {5, 11, 90, 0, true},
      {6, 0, 0, 1, false},     // held by a running transport
  };
  // Row 1 gets the current time as its last failure and must still load, because the waiting time
  // does not apply at nine attempts.
  for (const auto& r : rows) Insert(r.id, 0, r.count, now - r.age, r.running);
  // Only membership matters here, so the order of the load is dropped; the next test checks it.
  std::set<int64_t> got;
  for (auto id : Ids(store.LoadPendingRequests())) got.insert(id);
  for (const auto& r : rows) EXPECT_EQ(got.count(r.id), r.loadable ? 1u : 0u) << "row " << r.id;
}

TEST_F(StoreTest, LoadOrdersByPriorityThenAgeAndMarksRunning) {
  RequestStorage store(env_);
  ASSERT_TRUE(store.Init(dir_.path().string(), env_->config));
  // Rows 1 to 12 share the event time 1000. Row 12 goes first by its priority, and the rest follow
  // by id. One load takes ten rows, so 10 and 11 are left for the second.
  for (int id = 1; id <= 11; ++id) Insert(id, 0, 0, 0, 0);
  Insert(12, 1, 0, 0, 0);
  auto first = store.LoadPendingRequests();
  EXPECT_EQ(Ids(first), (std::vector<int64_t>{12, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0]->event_code(), "e12");
  EXPECT_EQ(first[0]->priority(), 1);
  EXPECT_EQ(first[0]->creation_time(), 1000);
  EXPECT_EQ(first[0]->params().at("k"), "v");
  EXPECT_FALSE(first[0]->body().empty());  // encoded afresh
  EXPECT_EQ(Sqlite(DbFile(), "SELECT group_concat(id) FROM skelda_events WHERE running = 1"), "1,2,3,4,5,6,7,8,9,12");
  // The first ten rows are now marked running, so this load skips them and takes the remaining
  // two. That leaves nothing for a third.
  EXPECT_EQ(Ids(store.LoadPendingRequests()), (std::vector<int64_t>{10, 11}));
  EXPECT_TRUE(store.LoadPendingRequests().empty());
}

TEST_F(StoreTest, DamagedContentRollsTheLoadBack) {
  // Every kind of row that can never be sent: the load that meets it is rolled back and the
  // row is deleted, so it does not block later loads.
  const char* damaged[] = {"not json", "{\"n\":1}", "[\"a\",\"b\"]", "\"text\"", "{\"k\":\"v\",\"o\":{}}", "null"};
  int id = 0;
  for (const char* content : damaged) {
    SCOPED_TRACE(content);
    RequestStorage store(env_);
    ASSERT_TRUE(store.Init(dir_.path().string(), env_->config));
    Sqlite(DbFile(), "DELETE FROM skelda_events");
    // The damaged row sits between two good ones, so the load meets a good row before it fails.
    // The ids go on rising over the cases: 1, 2, 3 with 2 damaged, then 4, 5, 6 with 5 damaged.
    Insert(++id, 0, 0, 0, 0);
    const int bad = ++id;
    Insert(bad, 0, 0, 0, 0, content);
    Insert(++id, 0, 0, 0, 0);
    // The good row read first is not returned either, and the next check shows that its running
    // mark was undone. Otherwise it would stay marked with nobody sending it.
    EXPECT_TRUE(store.LoadPendingRequests().empty());
    EXPECT_EQ(Sqlite(DbFile(), "SELECT count(*) FROM skelda_events WHERE running = 1"), "0");
    EXPECT_EQ(Sqlite(DbFile(), "SELECT count(*) FROM skelda_events WHERE id = " + std::to_string(bad)), "0");
    // With the damaged row gone, the second load finds both neighbours.
    EXPECT_EQ(Ids(store.LoadPendingRequests()), (std::vector<int64_t>{bad - 1, bad + 1}));
  }
}

TEST_F(StoreTest, OnlyTheFirstLiveProcessResetsRunningRows) {
  std::string dir = dir_.path().string();
  {
    RequestStorage create(env_);  // makes the file; this process now owns the rows
    ASSERT_TRUE(create.Init(dir, env_->config));
  }
  // Stands for a row that was being sent when its process ended. The table must already exist,
  // which is why a store is created first.
  Insert(1, 0, 0, 0, 1);
  // This process already holds the mutex: a second store here leaves the flags alone.
  {
    // The first store is already destroyed, so the mark surviving here shows that ownership
    // belongs to the process and not to one store object.
    RequestStorage again(env_);
    ASSERT_TRUE(again.Init(dir, env_->config));
    EXPECT_EQ(Sqlite(DbFile(), "SELECT running FROM skelda_events"), "1");
  }
}

TEST_F(StoreTest, SecondProcessDoesNotResetWhileTheFirstLives) {
  std::string dir = dir_.path().string();
  auto ready = dir_.path() / "ready";
  auto release = dir_.path() / "release";
  int pid = skeldatest::StartProcess({skeldatest::HelperPath().string(), "hold-store", dir, env_->config.app_key,
                                      ready.string(), release.string()});
  ASSERT_GT(pid, 0);
  // The helper writes this file only after its Init has succeeded, so from here on it owns the
  // rows.
  ASSERT_TRUE(skeldatest::WaitFor([&] { return std::filesystem::exists(ready); }));
  // Inserted after the helper's Init, so the reset at the helper's own start cannot have touched
  // this row.
  Insert(1, 0, 0, 0, 1);
  {
    RequestStorage second(env_);
    ASSERT_TRUE(second.Init(dir, env_->config));
    EXPECT_EQ(Sqlite(DbFile(), "SELECT running FROM skelda_events"), "1");
  }
  // The helper checks for this file every 100 ms and gives up after 600 rounds, about 60 seconds,
  // so the checks above must finish within that time.
  std::ofstream(release) << "go";
  // The helper must have fully exited before the next store opens, or that store would still find
  // a live owner and leave the flag at 1.
  EXPECT_EQ(skeldatest::WaitProcess(pid), 0);
  // The first process is gone: the next one to start resets the flags.
  RequestStorage next(env_);
  ASSERT_TRUE(next.Init(dir, env_->config));
  EXPECT_EQ(Sqlite(DbFile(), "SELECT running FROM skelda_events"), "0");
}
