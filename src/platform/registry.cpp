/*
 * Keeps a Windows-style registry in SQLite files, with keys as a tree of rows and values as typed
 * bytes attached to them. An operation on a key turns it into a file and path parts with Locate,
 * takes this thread's connection from HiveConnections and hands its work to Transaction as a body,
 * in which FindKey walks the path. A body can run more than once when the hive is busy, so it must
 * rebuild its results each time. A failed transaction marks its connection, and the next operation
 * on that file opens a new one. The typed getters and setters only convert bytes around QueryValue
 * and SetValue.
 */
#include "platform/registry.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/prefix.h"
#include "platform/text.h"

namespace platform::reg {

namespace {

namespace fs = std::filesystem;

constexpr int kBusyTimeoutMs = 15000;
// With pauses of 5 ms, 200 tries add about one second of sleep to whatever SQLite itself waits
// under kBusyTimeoutMs.
constexpr int kBusyRetries = 200;

// Key id 0 is the hive's root; it has no row of its own.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " lname TEXT NOT NULL,"
    " UNIQUE(parent, lname));"
    "CREATE TABLE IF NOT EXISTS vals("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " lname TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " UNIQUE(key, lname));";

// Empty parts are dropped, so leading, trailing and doubled back-slashes do not matter:
// `\Software\\App\` gives Software and App. An empty key gives no parts, which FindKey takes as
// the root.
std::vector<std::string> SplitKey(std::string_view key) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : key) {
    if (c == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

struct Location {
  fs::path file;
  std::vector<std::string> parts;
};

// Only kCurrentUser uses user.db; every other hive shares system.db. kClassesRoot is a view into
// that file: its key `.txt` lies at SOFTWARE, Classes, .txt. A directory that cannot be made shows
// up later, when the database does not open.
Location Locate(Hive hive, std::string_view key) {
  Location loc;
  const fs::path dir = Prefix() / "registry";
  std::error_code ec;
  fs::create_directories(dir, ec);
  loc.file = dir / (hive == Hive::kCurrentUser ? "user.db" : "system.db");
  if (hive == Hive::kClassesRoot) {
    loc.parts = {"SOFTWARE", "Classes"};
  }
  for (auto& p : SplitKey(key)) loc.parts.push_back(std::move(p));
  return loc;
}

// Owns one prepared statement and finalizes it at the end of its scope, so a body's statements are
// gone before Transaction commits or rolls back. If preparing fails, st_ stays null, which
// sqlite3_finalize accepts.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) == SQLITE_OK; }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return ok_; }
  sqlite3_stmt* get() { return st_; }
  void Bind(int i, int64_t v) { sqlite3_bind_int64(st_, i, v); }
  // SQLITE_TRANSIENT makes SQLite take its own copy, so a temporary such as the result of
  // AsciiLower may be passed.
  void Bind(int i, const std::string& s) { sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT); }
  void BindBlob(int i, const std::vector<uint8_t>& b) {
    // An empty vector may have a null data(), and a null pointer would bind NULL, which the NOT
    // NULL column refuses; a non-null pointer with length 0 binds an empty blob.
    sqlite3_bind_blob(st_, i, b.empty() ? "" : static_cast<const void*>(b.data()), static_cast<int>(b.size()),
                      SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(st_); }

 private:
  sqlite3_stmt* st_ = nullptr;
  bool ok_ = false;
};

// Extended result codes are switched on, so the primary code is taken from the low byte:
// SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xFF is 5, SQLITE_BUSY.
bool IsBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

bool ExecRetry(sqlite3* db, const char* sql) {
  for (int i = 0; i < kBusyRetries; ++i) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    if (!IsBusy(rc)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class Db {
 public:
  explicit Db(const fs::path& file) {
    // SQLITE_OPEN_NOMUTEX means that a connection must not be used by two threads at once; the
    // thread_local HiveConnections keeps to that. A failed open can still leave a handle, which
    // the destructor closes.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      return;
    }
    // Set before the journal mode and the schema, as both may need locks that another connection
    // holds.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    // WAL lets readers and one writer work at once; the mode sticks to the file.
    if (!WalMode()) return;
    ok_ = ExecRetry(db_, "PRAGMA synchronous=NORMAL;") && ExecRetry(db_, kSchema);
  }
  ~Db() { sqlite3_close_v2(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  bool ok() const { return ok_; }
  sqlite3* get() { return db_; }

 private:
  bool WalMode() {
    for (int i = 0; i < kBusyRetries; ++i) {
      Stmt st(db_, "PRAGMA journal_mode=WAL;");
      if (!st.ok()) {
        if (IsBusy(sqlite3_errcode(db_))) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        return false;
      }
      const int rc = st.Step();
      if (rc == SQLITE_ROW) return true;
      if (!IsBusy(rc)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  sqlite3* db_ = nullptr;
  bool ok_ = false;
};

// Each thread keeps its connection to each hive file between operations: opening a hive
// costs more than most operations on it, and closing the last connection checkpoints and
// syncs it. A connection is reused only in the process that opened it, while the same
// file is at the path, and until an operation on it fails.
class HiveConnections {
 public:
  HiveConnections() = default;
  HiveConnections(const HiveConnections&) = delete;
  HiveConnections& operator=(const HiveConnections&) = delete;
  ~HiveConnections() {
    while (!entries_.empty()) Drop(entries_.begin());
  }

  // The thread's open connection to `file`, or a new one; null when it cannot be opened.
  Db* Get(const fs::path& file) {
    // The pointer returned belongs to its entry, and a later Get in this thread may drop that
    // entry, so callers fetch it anew for each operation.
    struct stat now {};
    const bool exists = ::stat(file.c_str(), &now) == 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->file != file) continue;
      // A file that was deleted and made again has the same path but another identity; the old
      // connection would go on using the unlinked one.
      if (exists && !it->failed && it->pid == ::getpid() && it->dev == now.st_dev && it->ino == now.st_ino) {
        return it->db.get();
      }
      // Erasing the entry makes the iterator invalid, so the loop has to end here.
      Drop(it);
      break;
    }
    auto db = std::make_unique<Db>(file);
    if (!db->ok()) return nullptr;
    // Asked again because the open may have just created the file. If this fails, the entry is
    // stored as failed: it serves this operation and is replaced at the next Get.
    const bool known = ::stat(file.c_str(), &now) == 0;
    // A thread works in one prefix at a time: a few entries are enough.
    if (entries_.size() >= kMaxEntries) Drop(entries_.begin());
    entries_.push_back(Entry{file, now.st_dev, now.st_ino, ::getpid(), !known, std::move(db)});
    return entries_.back().db.get();
  }

  // The operation on `db` failed: the next one reconnects.
  void Failed(const Db* db) {
    // The entry is only marked, because the caller of Transaction still holds the Db; it is closed
    // when Get next meets it.
    for (auto& e : entries_) {
      if (e.db.get() == db) e.failed = true;
    }
  }

 private:
  // When full, Get drops the front entry, which is the one opened longest ago and not the one
  // least recently used.
  static constexpr size_t kMaxEntries = 4;
  struct Entry {
    fs::path file;
    dev_t dev = 0;
    ino_t ino = 0;
    pid_t pid = 0;
    bool failed = false;
    std::unique_ptr<Db> db;
  };
  void Drop(std::vector<Entry>::iterator it) {
    // A forked child must not close its parent's connection.
    if (it->pid != ::getpid()) (void)it->db.release();
    entries_.erase(it);
  }
  std::vector<Entry> entries_;
};

HiveConnections& Connections() {
  thread_local HiveConnections connections;
  return connections;
}

// Runs `body` inside a transaction, retrying the whole of it when the hive is busy.
// The body returns SQLITE_OK/SQLITE_DONE for success, a busy code to retry, anything else to fail.
bool Transaction(Db& hive, bool write, const std::function<int()>& body) {
  sqlite3* db = hive.get();
  auto failed = [&hive] {
    Connections().Failed(&hive);
    return false;
  };
  for (int attempt = 0; attempt < kBusyRetries; ++attempt) {
    // BEGIN IMMEDIATE takes the write lock at the start, so a body that looks up a key and then
    // changes it does not have to upgrade its lock half-way. For reads a plain BEGIN is enough,
    // and all queries of the body see one snapshot.
    if (!ExecRetry(db, write ? "BEGIN IMMEDIATE;" : "BEGIN;")) return failed();
    const int rc = body();
    if (rc == SQLITE_OK || rc == SQLITE_DONE) {
      if (ExecRetry(db, "COMMIT;")) return true;
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      return failed();
    }
    // The transaction must end before another try, since BEGIN inside an open one is an error.
    // This also undoes any keys the body had already created.
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    if (!IsBusy(rc)) return failed();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return failed();
}

// Negative, so it cannot equal an SQLite result code. Transaction takes it for a failure, so a
// body has to translate it.
constexpr int kNotFound = -2;

// Finds (or with `create`, makes) the key id; kNotFound when missing, or an SQLite error.
int FindKey(sqlite3* db, const std::vector<std::string>& parts, bool create, int64_t& id) {
  // Each id found becomes the parent for the next part: for Software, App it looks for the first
  // under 0, gets 7, say, and looks for App under 7. No parts at all give 0, the root.
  id = 0;
  for (const std::string& part : parts) {
    const std::string lname = AsciiLower(part);
    Stmt q(db, "SELECT id FROM keys WHERE parent=? AND lname=?;");
    if (!q.ok()) return sqlite3_errcode(db);
    q.Bind(1, id);
    q.Bind(2, lname);
    int rc = q.Step();
    if (rc == SQLITE_ROW) {
      id = sqlite3_column_int64(q.get(), 0);
      continue;
    }
    if (rc != SQLITE_DONE) return rc;
    if (!create) return kNotFound;
    Stmt ins(db, "INSERT INTO keys(parent, name, lname) VALUES(?,?,?);");
    if (!ins.ok()) return sqlite3_errcode(db);
    ins.Bind(1, id);
    // The name keeps the spelling of its first creation for listing, while lname does the
    // matching.
    ins.Bind(2, part);
    ins.Bind(3, lname);
    rc = ins.Step();
    if (rc != SQLITE_DONE) return rc;
    id = sqlite3_last_insert_rowid(db);
  }
  return SQLITE_OK;
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

}  // namespace

bool KeyExists(Hive hive, std::string_view key) {
  const Location loc = Locate(hive, key);
  Db* conn = Connections().Get(loc.file);
  if (conn == nullptr) return false;
  bool found = false;
  Transaction(*conn, false, [&] {
    int64_t id = 0;
    const int rc = FindKey(conn->get(), loc.parts, false, id);
    found = rc == SQLITE_OK;
    // A missing key is an ordinary answer; passed on as it is, it would mark the connection as
    // failed.
    return rc == kNotFound ? SQLITE_OK : rc;
  });
  return found;
}

bool CreateKey(Hive hive, std::string_view key) {
  const Location loc = Locate(hive, key);
  Db* conn = Connections().Get(loc.file);
  if (conn == nullptr) return Fail(kErrorInvalidData);
  // Missing parents are made on the way, and a key that is already there counts as success. It is
  // all one transaction, so a failure leaves no half-built path.
  return Transaction(*conn, true, [&] {
    int64_t id = 0;
    return FindKey(conn->get(), loc.parts, true, id);
  }) || Fail(kErrorInvalidData);
}

// Creates a missing key path in the same transaction as the value. The update on conflict keeps
// the row's seq, on which the order of EnumValueNames rests.
bool SetValue(Hive hive, std::string_view key, std::string_view name, const Value& value) {
  const Location loc = Locate(hive, key);
  Db* conn = Connections().Get(loc.file);
  if (conn == nullptr) return Fail(kErrorInvalidData);
  return Transaction(*conn, true, [&] {
    int64_t id = 0;
    int rc = FindKey(conn->get(), loc.parts, true, id);
    if (rc != SQLITE_OK) return rc;
    // An existing value keeps its place and the case of its name.
    Stmt st(conn->get(),
            "INSERT INTO vals(key, name, lname, type, data) VALUES(?,?,?,?,?) "
            "ON CONFLICT(key, lname) DO UPDATE SET type=excluded.type, data=excluded.data;");
    if (!st.ok()) return sqlite3_errcode(conn->get());
    st.Bind(1, id);
    st.Bind(2, std::string(name));
    st.Bind(3, AsciiLower(name));
    st.Bind(4, static_cast<int64_t>(value.type));
    st.BindBlob(5, value.data);
    return st.Step();
  }) || Fail(kErrorInvalidData);
}

std::optional<Value> QueryValue(Hive hive, std::string_view key, std::string_view name) {
  const Location loc = Locate(hive, key);
  Db* conn = Connections().Get(loc.file);
  if (conn == nullptr) return std::nullopt;
  std::optional<Value> out;
  Transaction(*conn, false, [&] {
    out.reset();
    int64_t id = 0;
    int rc = FindKey(conn->get(), loc.parts, false, id);
    if (rc == kNotFound) return SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
    Stmt st(conn->get(), "SELECT type, data FROM vals WHERE key=? AND lname=?;");
    if (!st.ok()) return sqlite3_errcode(conn->get());
    st.Bind(1, id);
    st.Bind(2, AsciiLower(name));
    rc = st.Step();
    if (rc == SQLITE_ROW) {
      Value v;
      v.type = static_cast<uint32_t>(sqlite3_column_int64(st.get(), 0));
      const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st.get(), 1));
      const int n = sqlite3_column_bytes(st.get(), 1);
      // SQLite gives a null pointer for an empty blob; the data then stays empty, but the value
      // still counts as found.
      if (p != nullptr && n > 0) v.data.assign(p, p + n);
      out = std::move(v);
      return SQLITE_OK;
    }
    return rc;
  });
  // A missing key, a missing value and a failed transaction all end in this code.
  if (!out) SetLastError(kErrorFileNotFound);
  return out;
}

bool DeleteValue(Hive hive, std::string_view key, std::string_view name) {
  const Location loc = Locate(hive, key);
  Db* conn = Connections().Get(loc.file);
  if (conn == nullptr) return Fail(kErrorInvalidData);
  bool deleted = false;
  const bool ok = Transaction(*conn, true, [&] {
    int64_t id = 0;
    int rc = FindKey(conn->get(), loc.parts, false, id);
    if (rc == kNotFound) return SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
    Stmt st(conn->get(), "DELETE FROM vals WHERE key=? AND lname=?;");
    if (!st.ok()) return sqlite3_errcode(conn->get());
    st.Bind(1, id);
    st.Bind(2, AsciiLower(name));
    rc = st.Step();
    deleted = sqlite3_changes(conn->get()) > 0;
    return rc;
  });
  if (!ok) return Fail(kErrorInvalidData);
  // A missing key and a missing value give the same error.
  return deleted || Fail(kErrorFileNotFound);
}

namespace {

// 0 = deleted, 1 = missing, 2 = has sub-keys, else an SQLite error.
int DeleteKeyImpl(sqlite3* db, const std::vector<std::string>& parts, bool tree) {
  int64_t id = 0;
  int rc = FindKey(db, parts, false, id);
  if (rc == kNotFound) return 1;
  if (rc != SQLITE_OK) return rc;
  if (id == 0 && !tree) return 2;  // the root is not deletable
  if (!tree) {
    Stmt q(db, "SELECT 1 FROM keys WHERE parent=? LIMIT 1;");
    if (!q.ok()) return sqlite3_errcode(db);
    q.Bind(1, id);
    rc = q.Step();
    if (rc == SQLITE_ROW) return 2;
    if (rc != SQLITE_DONE) return rc;
  }
  // Values go first: sub is worked out from the rows in keys, and once those were deleted the
  // values of sub-keys could no longer be found. For key 5 with child 8 and grandchild 9, sub
  // holds 5, 8 and 9.
  Stmt tmp(db,
           "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
           "DELETE FROM vals WHERE key IN sub;");
  if (!tmp.ok()) return sqlite3_errcode(db);
  tmp.Bind(1, id);
  rc = tmp.Step();
  if (rc != SQLITE_DONE) return rc;
  Stmt del(db,
           "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL SELECT k.id FROM keys k JOIN sub ON k.parent=sub.id) "
           "DELETE FROM keys WHERE id IN sub;");
  if (!del.ok()) return sqlite3_errcode(db);
  del.Bind(1, id);
  rc = del.Step();
  if (rc != SQLITE_DONE) return rc;
  return 0;
}

}  // namespace

bool DeleteKey(Hive hive, std::string_view key) {
  const Location loc = Locate(hive, key);
  // The root has no row to delete, so it is refused before the hive is opened.
  if (loc.parts.empty()) return Fail(kErrorAccessDenied);
  Db* conn = Connections().Get(loc.file);
  if (conn == nullptr) return Fail(kErrorInvalidData);
  int result = -1;
  const bool ok = Transaction(*conn, true, [&] {
    result = DeleteKeyImpl(conn->get(), loc.parts, false);
    return (result == 0 || result == 1 || result == 2) ? SQLITE_OK : result;
  });
  if (!ok) return Fail(kErrorInvalidData);
  if (result == 1) return Fail(kErrorFileNotFound);
  if (result == 2) return Fail(kErrorAccessDenied);
  return true;
}

// A missing key counts as success. When the path has no parts the walk starts at id 0, so every
// key and value in the file goes.
bool DeleteTree(Hive hive, std::string_view key) {
  const Location loc = Locate(hive, key);
  Db* conn = Connections().Get(loc.file);
  if (conn == nullptr) return Fail(kErrorInvalidData);
  const bool ok = Transaction(*conn, true, [&] {
    const int r = DeleteKeyImpl(conn->get(), loc.parts, true);
    return (r == 0 || r == 1) ? SQLITE_OK : r;
  });
  return ok || Fail(kErrorInvalidData);
}

namespace {

// The sql must take the key id as its one parameter and give the name in its first column. A
// missing key gives an empty list, as does a hive that cannot be opened.
std::vector<std::string> EnumNames(Hive hive, std::string_view key, const char* sql) {
  const Location loc = Locate(hive, key);
  Db* conn = Connections().Get(loc.file);
  std::vector<std::string> names;
  if (conn == nullptr) return names;
  Transaction(*conn, false, [&] {
    names.clear();
    int64_t id = 0;
    int rc = FindKey(conn->get(), loc.parts, false, id);
    if (rc == kNotFound) return SQLITE_OK;
    if (rc != SQLITE_OK) return rc;
    Stmt st(conn->get(), sql);
    if (!st.ok()) return sqlite3_errcode(conn->get());
    st.Bind(1, id);
    while ((rc = st.Step()) == SQLITE_ROW) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 0));
      names.emplace_back(t ? t : "");
    }
    return rc;
  });
  return names;
}

}  // namespace

std::vector<std::string> EnumSubKeys(Hive hive, std::string_view key) {
  // Ids come from AUTOINCREMENT and only grow, so sub-keys are listed in the order of their
  // creation, not by name.
  return EnumNames(hive, key, "SELECT name FROM keys WHERE parent=? ORDER BY id;");
}

std::vector<std::string> EnumValueNames(Hive hive, std::string_view key) {
  return EnumNames(hive, key, "SELECT name FROM vals WHERE key=? ORDER BY seq;");
}

// Stores little-endian UTF-16 with a two-byte terminator: `Hi` becomes 48 00 69 00 00 00, which is
// the 2 * 2 + 2 = 6 bytes reserved.
Value MakeString(std::string_view utf8, uint32_t type) {
  Value v;
  v.type = type;
  const std::u16string w = Utf8ToUtf16(utf8);
  v.data.reserve(w.size() * 2 + 2);
  for (char16_t c : w) {
    v.data.push_back(static_cast<uint8_t>(c & 0xFF));
    v.data.push_back(static_cast<uint8_t>(c >> 8));
  }
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

Value MakeDword(uint32_t x) {
  Value v;
  v.type = kDword;
  // Lowest byte first, whatever the machine's own order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(x >> (8 * i)));
  return v;
}

Value MakeQword(uint64_t x) {
  Value v;
  v.type = kQword;
  for (int i = 0; i < 8; ++i) v.data.push_back(static_cast<uint8_t>(x >> (8 * i)));
  return v;
}

bool SetString(Hive hive, std::string_view key, std::string_view name, std::string_view utf8) {
  return SetValue(hive, key, name, MakeString(utf8));
}
bool SetDword(Hive hive, std::string_view key, std::string_view name, uint32_t v) {
  return SetValue(hive, key, name, MakeDword(v));
}
bool SetQword(Hive hive, std::string_view key, std::string_view name, uint64_t v) {
  return SetValue(hive, key, name, MakeQword(v));
}

std::optional<std::string> GetString(Hive hive, std::string_view key, std::string_view name) {
  auto v = QueryValue(hive, key, name);
  // Text of type kExpandSz is returned as stored, with no variables expanded.
  if (!v || (v->type != kSz && v->type != kExpandSz)) return std::nullopt;
  return StringFromData(v->data);
}

std::optional<uint32_t> GetDword(Hive hive, std::string_view key, std::string_view name) {
  auto v = QueryValue(hive, key, name);
  // The size is checked as well because SetValue stores any bytes under any type, and the loop
  // reads exactly four.
  if (!v || v->type != kDword || v->data.size() != 4) return std::nullopt;
  uint32_t x = 0;
  for (int i = 0; i < 4; ++i) x |= static_cast<uint32_t>(v->data[i]) << (8 * i);
  return x;
}

std::optional<uint64_t> GetQword(Hive hive, std::string_view key, std::string_view name) {
  auto v = QueryValue(hive, key, name);
  if (!v || v->type != kQword || v->data.size() != 8) return std::nullopt;
  uint64_t x = 0;
  // Each byte is widened before the shift, as the last one moves by 56 bits, more than an int has.
  for (int i = 0; i < 8; ++i) x |= static_cast<uint64_t>(v->data[i]) << (8 * i);
  return x;
}

// Reverses MakeString. The data may end in one terminator, several or none: all trailing zeros are
// dropped, while a zero between characters stays.
std::string StringFromData(const std::vector<uint8_t>& data) {
  std::u16string w;
  w.reserve(data.size() / 2);
  // An odd last byte is ignored: with five bytes, i takes only 0 and 2.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    w.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  }
  while (!w.empty() && w.back() == u'\0') w.pop_back();
  return Utf16ToUtf8(w);
}

}  // namespace platform::reg
