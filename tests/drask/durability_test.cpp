// What reaches the disk: failed writes, empty files, syncs before indexes and renames,
// and the bound on the slice count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "drask/fault_server.h"
#include "drask/file_info.h"
#include "drask/file_ops.h"
#include "drask/hasher.h"
#include "drask/helpers.h"
#include "drask/slice_manager.h"
#include "support/temp_prefix.h"

namespace drasktest {
namespace {

namespace fs = std::filesystem;
using drask::Drask;
using drask::HashType;
using drask::Result;
using drask::SlicePolicy;
using drask::detail::FileOps;
using drask::detail::SystemFileOps;

std::string FdPath(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string Name(const std::string& path) { return fs::path(path).filename().string(); }

// Swaps the engine's file calls for recording ones; a write to a ".drask" file can be made
// to fail: `short_writes` calls write half their bytes, then `failing_writes` fail with ENOSPC.
class FileOpsShim {
 public:
  FileOpsShim() {
    saved_ = SystemFileOps();
    instance_ = this;
    SystemFileOps() = FileOps{&Pwrite, &Fsync, &Rename};
  }
  ~FileOpsShim() {
    SystemFileOps() = saved_;
    instance_ = nullptr;
  }
  void FailNextWrites(int short_writes, int failing_writes) {
    short_writes_ = short_writes;
    failing_writes_ = failing_writes;
  }
  int failures() const { return failures_.load(); }
  std::vector<std::string> ops() {
    std::lock_guard<std::mutex> g(mu_);
    return ops_;
  }

 private:
  void Record(std::string op) {
    std::lock_guard<std::mutex> g(mu_);
    ops_.push_back(std::move(op));
  }
  static ssize_t Pwrite(int fd, const void* data, size_t length, off_t offset) {
    std::string path = FdPath(fd);
    bool tmp = path.size() > 6 && path.compare(path.size() - 6, 6, ".drask") == 0;
    if (tmp && instance_->short_writes_ > 0 && length > 1) {
      --instance_->short_writes_;
      ++instance_->failures_;
      length /= 2;
    } else if (tmp && instance_->failing_writes_ > 0) {
      --instance_->failing_writes_;
      ++instance_->failures_;
      errno = ENOSPC;
      return -1;
    }
    instance_->Record("pwrite " + Name(path));
    return ::pwrite(fd, data, length, offset);
  }
  static int Fsync(int fd) {
    instance_->Record("fsync " + Name(FdPath(fd)));
    return ::fsync(fd);
  }
  static int Rename(const char* from, const char* to) {
    int r = ::rename(from, to);
    if (r == 0) instance_->Record("rename " + Name(from) + " " + Name(to));
    return r;
  }

  static inline FileOpsShim* instance_ = nullptr;
  FileOps saved_{};
  std::mutex mu_;
  std::vector<std::string> ops_;
  std::atomic<int> short_writes_{0};
  std::atomic<int> failing_writes_{0};
  std::atomic<int> failures_{0};
};

// Every index is synced before it replaces the old one, and the data file was synced since
// the previous index; the finished file is synced after its last write, before its rename
// (or, with `finish_synced` false, renamed with writes not synced since).
void ExpectDurableOrder(const std::vector<std::string>& ops, const std::string& name, bool finish_synced = true) {
  const std::string tmp = name + ".drask";
  const std::string index = name + ".efdindex";
  bool index_synced = false;
  bool data_synced = false;
  bool data_clean = true;  // no write since the last sync of the data file
  int index_writes = 0;
  for (const auto& op : ops) {
    if (op == "pwrite " + tmp) {
      data_clean = false;
    } else if (op == "fsync " + tmp) {
      data_synced = true;
      data_clean = true;
    } else if (op == "fsync " + index + ".part") {
      index_synced = true;
    } else if (op == "rename " + index + ".part " + index) {
      EXPECT_TRUE(index_synced) << "index renamed unsynced";
      EXPECT_TRUE(data_synced) << "index written before the data was synced";
      index_synced = false;
      data_synced = false;
      ++index_writes;
    } else if (op == "rename " + tmp + " " + name) {
      EXPECT_EQ(data_clean, finish_synced) << (finish_synced ? "finished file renamed unsynced" : "finish synced");
    }
  }
  EXPECT_GT(index_writes, 0);
  EXPECT_NE(std::find(ops.begin(), ops.end(), "rename " + tmp + " " + name), ops.end());
}

class DraskDurabilityTest : public ::testing::Test {
 protected:
  std::string Target(const std::string& name = "a.7z") { return (dir_.path() / name).string(); }
  Result Download(Drask& d, const std::string& path, const std::string& target) {
    d.setVerboseFunctor(msgs_.Functor());
    return d.start(server_.Url(path), target).get();
  }
  FaultServer server_;
  testsupport::TempDir dir_;
  Messages msgs_;
};

// One file of `size` bytes in one slice, with no server: the test feeds the slice itself.
struct OneSlice {
  explicit OneSlice(size_t size) {
    o.url = "http://127.0.0.1:1/never";
    o.target_file_path = (dir.path() / "t.bin").string();
    m.SetFileInfo(static_cast<int64_t>(size), "");
    ok = m.GenerateSlices(true) == drask::SUCCESSED && m.slices().size() == 1u;
  }
  ~OneSlice() { curl_multi_cleanup(multi); }
  drask::detail::Slice& slice() { return *m.slices().at(0); }
  // What reached the temporary file.
  std::string Contents() {
    m.target_file()->Close();
    return ReadFile(o.target_file_path + ".drask");
  }
  testsupport::TempDir dir;
  drask::Options o;
  drask::detail::StopEvent stop;
  drask::detail::SliceManager m{&o, "", &stop};
  CURLM* multi = curl_multi_init();
  bool ok = false;
};

// A flush that writes only part of the cache keeps the rest: the bytes that follow on the
// same connection land after them, and capacity never counts bytes that are not on disk.
TEST(DraskSliceCache, FailedFlushKeepsTheUnwrittenTail) {
  struct Case {
    const char* name;
    int short_writes, failing_writes;
    bool through_write;  // the flush made room for new data (the connection then ends)
  };
  const Case cases[] = {
      {"periodic flush, half written then disk full", 1, 1, false},
      {"periodic flush, nothing written", 0, 1, false},
      {"cache full, half written then disk full", 1, 1, true},
  };
  const std::string body = RandomBytes(1000, 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneSlice one(body.size());
    ASSERT_TRUE(one.ok);
    auto& slice = one.slice();
    ASSERT_EQ(slice.Start(one.multi, 400, -1), drask::SUCCESSED);

    FileOpsShim shim;
    ASSERT_TRUE(slice.Write(body.data(), 300));
    shim.FailNextWrites(c.short_writes, c.failing_writes);
    int64_t next = 300;  // where the connection goes on
    if (c.through_write) {
      // The full cache goes to the disk writer; its failure is reported by the next call.
      bool ok = slice.Write(body.data() + 300, 200);
      if (ok) ok = slice.FlushCache();
      EXPECT_FALSE(ok);
      next = slice.capacity() + slice.cached();  // a new connection resumes here
    } else {
      EXPECT_FALSE(slice.FlushCache());
    }
    EXPECT_GT(shim.failures(), 0);
    EXPECT_EQ(slice.capacity() + slice.cached(), next);
    EXPECT_LE(slice.capacity(), 150);
    // The disk has room again.
    for (int64_t at = next; at < static_cast<int64_t>(body.size()); at += 100) {
      int64_t n = std::min<int64_t>(100, static_cast<int64_t>(body.size()) - at);
      ASSERT_TRUE(slice.Write(body.data() + at, n)) << at;
    }
    EXPECT_TRUE(slice.FlushCache());
    EXPECT_EQ(slice.capacity(), static_cast<int64_t>(body.size()));
    EXPECT_EQ(slice.Stop(one.multi), drask::SUCCESSED);
    EXPECT_EQ(one.Contents(), body);
  }
}

// Bytes pass through two cache buffers and the disk writer thread: whatever the sizes of
// the pieces (smaller than a buffer, filling it exactly, larger than it), and when writes
// fail on the way, they land in order, and capacity never counts a byte not on disk.
TEST(DraskSliceCache, BackgroundWritesLandInOrder) {
  struct Case {
    const char* name;
    int64_t cache;
    int fail_every;  // every Nth piece, one half write then one failing write; 0: none
  };
  const Case cases[] = {
      {"tiny buffers", 16, 0},
      {"buffers between piece sizes", 1000, 0},
      {"buffers larger than most pieces", 8192, 0},
      {"tiny buffers, failing disk", 16, 7},
      {"buffers between piece sizes, failing disk", 1000, 5},
      {"large buffers, failing disk", 8192, 3},
  };
  const std::string body = RandomBytes(120000, 23);
  const int64_t pieces[] = {1, 7, 1000, 50, 300, 5000, 2, 8192, 999};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneSlice one(body.size());
    ASSERT_TRUE(one.ok);
    auto& slice = one.slice();
    ASSERT_EQ(slice.Start(one.multi, c.cache, -1), drask::SUCCESSED);
    FileOpsShim shim;
    int64_t at = 0;
    int failures = 0;
    for (int i = 0; at < static_cast<int64_t>(body.size()); ++i) {
      if (c.fail_every > 0 && i % c.fail_every == c.fail_every - 1) shim.FailNextWrites(1, 1);
      int64_t n = std::min<int64_t>(pieces[i % std::size(pieces)], static_cast<int64_t>(body.size()) - at);
      if (slice.Write(body.data() + at, n)) {
        at += n;
      } else {
        ++failures;
        // A new connection resumes after what the slice kept.
        at = slice.received();
        shim.FailNextWrites(0, 0);
      }
      ASSERT_LE(slice.capacity(), slice.received());
      ASSERT_LE(slice.received(), at);
      ASSERT_LE(failures, 1000);
    }
    shim.FailNextWrites(0, 0);
    // A failure still unreported when the pieces ran out shows at the first flush.
    if (!slice.FlushCache()) {
      EXPECT_TRUE(slice.FlushCache());
    }
    EXPECT_EQ(slice.capacity(), static_cast<int64_t>(body.size()));
    if (c.fail_every > 0) {
      EXPECT_GT(shim.failures(), 0);
    } else {
      EXPECT_EQ(failures, 0);
    }
    EXPECT_EQ(slice.Stop(one.multi), drask::SUCCESSED);
    EXPECT_EQ(one.Contents(), body);
  }
}

// The file writes of one TargetFile::WriteAt: their count and largest length; call
// `half_at` writes half its bytes, call `fail_at` fails with ENOSPC (1-based; 0: none).
struct PieceRecorder {
  static ssize_t Pwrite(int fd, const void* data, size_t length, off_t offset) {
    ++calls;
    largest = std::max<int64_t>(largest, static_cast<int64_t>(length));
    if (calls == half_at) length /= 2;
    if (calls == fail_at) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, data, length, offset);
  }
  static inline int calls = 0, half_at = 0, fail_at = 0;
  static inline int64_t largest = 0;
};

// A large write goes to the file in pieces of at most kWritePiece bytes (one call each),
// each at its own offset; a failing piece ends the write and the count covers exactly the
// bytes before it.
TEST(DraskTargetFile, LargeWritesGoInPiecesUpToTheFirstFailure) {
  using drask::detail::kWritePiece;
  struct Case {
    const char* name;
    int half_at, fail_at;  // 1-based calls; 0: never
    int64_t written;
  };
  const int64_t length = 3 * kWritePiece + 1000;
  const Case cases[] = {
      {"whole write", 0, 0, length},
      {"disk full at the third piece", 0, 3, 2 * kWritePiece},
      {"second piece half written, then disk full", 2, 3, kWritePiece + kWritePiece / 2},
  };
  const std::string body = RandomBytes(static_cast<size_t>(length), 31);
  const int64_t offset = 4096 + 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "t.bin.drask").string();
    ASSERT_TRUE(drask::detail::CreateFixedSizeFile(path, offset + length));
    drask::detail::TargetFile file(path, false);
    ASSERT_TRUE(file.Open());
    FileOps saved = SystemFileOps();
    SystemFileOps().pwrite = &PieceRecorder::Pwrite;
    PieceRecorder::calls = 0;
    PieceRecorder::largest = 0;
    PieceRecorder::half_at = c.half_at;
    PieceRecorder::fail_at = c.fail_at;
    const int64_t written = file.WriteAt(offset, body.data(), length);
    SystemFileOps() = saved;
    file.Close();
    EXPECT_EQ(written, c.written);
    EXPECT_LE(PieceRecorder::largest, kWritePiece);
    if (c.fail_at == 0) {
      EXPECT_EQ(PieceRecorder::calls, 4);
    }
    const std::string contents = ReadFile(path);
    ASSERT_EQ(contents.size(), static_cast<size_t>(offset + length));
    EXPECT_EQ(contents.substr(static_cast<size_t>(offset), static_cast<size_t>(written)),
              body.substr(0, static_cast<size_t>(written)));
    EXPECT_EQ(contents.substr(static_cast<size_t>(offset + written)),
              std::string(static_cast<size_t>(length - written), '\0'));
  }
}

// End to end: the periodic flush hits a full disk while the slice keeps receiving.
// Whatever the engine reports, success only ever comes with the right file.
TEST_F(DraskDurabilityTest, FullDiskDuringTheTransferNeverGivesAWrongFile) {
  Resource r;
  r.body = RandomBytes(240000, 17);
  r.chunk = 20000;
  // Twelve pieces over about 1.2 s; the periodic flush, every 300 ms, falls among them.
  r.delay_ms = 100;
  server_.Set("/slow", r);
  FileOpsShim shim;
  // The default cache holds the whole body: the first write is the periodic flush.
  shim.FailNextWrites(1, 1);
  Result first;
  {
    Drask d;
    d.setSliceCachePolicy(drask::SliceCachePolicy::kKeepAll);
    d.setIndexInterval(300);
    first = Download(d, "/slow", Target());
  }
  EXPECT_GT(shim.failures(), 0) << msgs_.text();
  if (first == drask::SUCCESSED) {
    EXPECT_EQ(ReadFile(Target()), r.body);
  } else {
    Resource fast = r;
    fast.chunk = 0;
    server_.Set("/slow", fast);
    Drask d;
    d.setSliceCachePolicy(drask::SliceCachePolicy::kKeepAll);
    ASSERT_EQ(Download(d, "/slow", Target()), drask::SUCCESSED);
    EXPECT_EQ(ReadFile(Target()), r.body);
  }
  // Syncs: the periodic index and the final one each follow a sync of the data.
  ExpectDurableOrder(shim.ops(), "a.7z");
}

TEST_F(DraskDurabilityTest, IndexesAndTheFinishedFileAreSyncedBeforeTheyCount) {
  Resource r;
  r.body = RandomBytes(300000, 4);
  server_.Set("/f", r);
  FileOpsShim shim;
  Drask d;
  ASSERT_EQ(d.setSlicePolicy(SlicePolicy::kFixedSize, 100000), drask::SUCCESSED);
  d.setThreadNum(3);
  ASSERT_EQ(Download(d, "/f", Target()), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), r.body);
  ExpectDurableOrder(shim.ops(), "a.7z");
}

// Without syncing, the finished file goes into place without waiting for the disk, yet no
// index claims bytes that were not synced: the index a stop leaves follows a sync of the
// data, and the rerun resumes from it.
TEST_F(DraskDurabilityTest, UnsyncedFinishStillIndexesOnlySyncedBytes) {
  Resource r;
  r.body = RandomBytes(400000, 6);
  r.chunk = 20000;
  r.delay_ms = 100;  // 2 s in all: the stop comes at the first progress report (500 ms)
  server_.Set("/s", r);
  FileOpsShim shim;
  {
    Drask d;
    d.setSyncToDisk(false);
    d.setSliceCachePolicy(drask::SliceCachePolicy::kKeepAll);
    d.setVerboseFunctor(msgs_.Functor());
    // Stopped once bytes came in (a fixed wait found none on a loaded machine).
    ProgressSeen seen;
    auto done = d.start(server_.Url("/s"), Target(), nullptr, seen.Functor());
    ASSERT_TRUE(seen.WaitForBytes(r.chunk)) << msgs_.text();
    d.stop();
    ASSERT_EQ(done.get(), drask::CANCELED) << msgs_.text();
  }
  ASSERT_TRUE(fs::exists(Target() + ".efdindex")) << msgs_.text() << ::testing::PrintToString(shim.ops());
  Resource fast = r;
  fast.chunk = 0;
  server_.Set("/s", fast);
  Drask d;
  d.setSyncToDisk(false);
  d.setSliceCachePolicy(drask::SliceCachePolicy::kKeepAll);
  Messages rerun;
  d.setVerboseFunctor(rerun.Functor());
  ASSERT_EQ(d.start(server_.Url("/s"), Target()).get(), drask::SUCCESSED) << rerun.text();
  EXPECT_EQ(ReadFile(Target()), r.body);
  EXPECT_EQ(rerun.text().find("Range: 0-"), std::string::npos) << "started over:\n" << rerun.text();
  ExpectDurableOrder(shim.ops(), "a.7z", false);

  // A quick one never writes an index, and has none to remove.
  Messages fresh;
  d.setVerboseFunctor(fresh.Functor());
  ASSERT_EQ(d.start(server_.Url("/s"), Target("b.7z")).get(), drask::SUCCESSED) << fresh.text();
  EXPECT_EQ(ReadFile(Target("b.7z")), r.body);
  EXPECT_FALSE(fs::exists(Target("b.7z") + ".efdindex"));
  EXPECT_EQ(fresh.text().find("failed"), std::string::npos) << fresh.text();
}

// A finished file that cannot be moved onto its target (a folder stands there) stays with its
// index, synced or not: that index follows a sync of the data, and once the folder is gone
// the rerun moves exactly the file the server sent into place.
TEST_F(DraskDurabilityTest, FailedRenameLeavesAnIndexOnlyOverSyncedBytes) {
  struct Case {
    const char* name;
    bool sync;
  };
  const Case cases[] = {
      {"synced", true},
      {"not synced", false},
  };
  Resource r;
  r.body = RandomBytes(300000, 31);
  server_.Set("/r", r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("r-") + (c.sync ? "sync" : "nosync");
    const std::string target = Target(name);
    fs::create_directories(target);
    WriteFile(fs::path(target) / "inside", "x");
    FileOpsShim shim;
    {
      Drask d;
      d.setSyncToDisk(c.sync);
      ASSERT_EQ(Download(d, "/r", target), drask::RENAME_TMP_FILE_FAILED) << msgs_.text();
    }
    auto ops = shim.ops();
    const std::string tmp = name + ".drask";
    const std::string index = name + ".efdindex";
    bool data_synced = false;
    int index_writes = 0;
    for (const auto& op : ops) {
      if (op == "fsync " + tmp) data_synced = true;
      if (op == "rename " + index + ".part " + index) {
        EXPECT_TRUE(data_synced) << "index written before the data was synced: " << ::testing::PrintToString(ops);
        data_synced = false;
        ++index_writes;
      }
    }
    EXPECT_GT(index_writes, 0);
    ASSERT_TRUE(fs::exists(target + ".efdindex"));
    ASSERT_TRUE(fs::exists(target + ".drask"));

    fs::remove_all(target);
    Messages rerun;
    Drask d;
    d.setSyncToDisk(c.sync);
    d.setVerboseFunctor(rerun.Functor());
    ASSERT_EQ(d.start(server_.Url("/r"), target).get(), drask::SUCCESSED) << rerun.text();
    EXPECT_EQ(ReadFile(target), r.body);
    EXPECT_FALSE(fs::exists(target + ".efdindex"));
    EXPECT_FALSE(fs::exists(target + ".drask"));
  }
}

// A server that calls the file empty: the hash still decides, and an existing target is
// only ever replaced by a checked file, never truncated first.
TEST_F(DraskDurabilityTest, EmptyFileIsCheckedAndNeverTruncatesTheTargetFirst) {
  server_.Set("/empty", Resource{});
  const std::string empty_md5 = drask::detail::HashBytes(HashType::kMd5, "");
  struct Case {
    const char* name;
    HashType type;
    std::string hash;
    Result expected;
  };
  const Case cases[] = {
      {"no hash", HashType::kMd5, "", drask::SUCCESSED},
      {"hash of the empty file", HashType::kMd5, empty_md5, drask::SUCCESSED},
      {"crc of the empty file", HashType::kCrc32, "00000000", drask::SUCCESSED},
      {"another file's hash", HashType::kMd5, drask::detail::HashBytes(HashType::kMd5, "old"),
       drask::HASH_VERIFY_NOT_PASS},
      {"unknown hash kind", static_cast<HashType>(9), "00", drask::CALCULATE_HASH_FAILED},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = Target("e" + std::to_string(n++));
    WriteFile(target, "old");
    FileOpsShim shim;
    Drask d;
    d.setHash(c.type, c.hash);
    EXPECT_EQ(Download(d, "/empty", target), c.expected);
    EXPECT_EQ(ReadFile(target), c.expected == drask::SUCCESSED ? "" : "old");
    EXPECT_FALSE(fs::exists(target + ".drask"));
    EXPECT_FALSE(fs::exists(target + ".efdindex"));
    if (c.expected == drask::SUCCESSED) {
      auto ops = shim.ops();
      std::string name = Name(target);
      auto rename = std::find(ops.begin(), ops.end(), "rename " + name + ".drask " + name);
      ASSERT_NE(rename, ops.end());
      EXPECT_NE(std::find(ops.begin(), rename, "fsync " + name + ".drask"), rename);
    }
  }
}

std::vector<std::pair<int64_t, int64_t>> Cut(int64_t size, SlicePolicy policy, int64_t value,
                                             const testsupport::TempDir& dir) {
  drask::Options o;
  o.target_file_path = (dir.path() / "t.bin").string();
  o.slice_policy = policy;
  o.slice_policy_value = value;
  drask::detail::StopEvent stop;
  drask::detail::SliceManager m(&o, "", &stop);
  m.SetFileInfo(size, "");
  EXPECT_EQ(m.GenerateSlices(true), drask::SUCCESSED);
  std::vector<std::pair<int64_t, int64_t>> out;
  for (const auto& s : m.slices()) out.emplace_back(s->begin(), s->end());
  return out;
}

TEST(DraskSlicing, SliceCountIsBounded) {
  testsupport::TempDir dir;
  const int64_t kGiB = 1024LL * 1024 * 1024;
  struct Case {
    const char* name;
    int64_t size;
    SlicePolicy policy;
    int64_t value;
    size_t slices;  // expected count
  };
  const Case cases[] = {
      {"one byte slices of 1 GiB", kGiB, SlicePolicy::kFixedSize, 1, 10000},
      {"a million slices of 1 GiB", kGiB, SlicePolicy::kFixedCount, 1000000, 10000},
      {"one byte slices of 1 MiB", 1048576, SlicePolicy::kFixedSize, 1, 16},
      {"a hundred thousand slices of 1 MiB", 1048576, SlicePolicy::kFixedCount, 100000, 16},
      {"at the bound", 10000, SlicePolicy::kFixedSize, 1, 10000},
      {"small cut left alone", 10, SlicePolicy::kFixedCount, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slices = Cut(c.size, c.policy, c.value, dir);
    EXPECT_EQ(slices.size(), c.slices);
    int64_t next = 0;
    for (const auto& [b, e] : slices) {
      ASSERT_EQ(b, next);
      if (slices.size() > 1 && c.size > 10000 && e != c.size - 1) {
        EXPECT_GE(e - b + 1, drask::detail::kMinBoundedSliceSize);
      }
      next = e + 1;
    }
    EXPECT_EQ(next, c.size);
  }
}

TEST_F(DraskDurabilityTest, IndexWithTooManySlicesIsNotTakenOver) {
  const int64_t size = 20000;
  Resource r;
  r.body = RandomBytes(static_cast<size_t>(size), 2);
  server_.Set("/many", r);
  // An index that cuts the file into single bytes, all but the first still missing.
  nlohmann::json j;
  j["update_time"] = 0;
  j["file_size"] = size;
  j["content_md5"] = "";
  j["url"] = server_.Url("/many");
  j["redirect_url"] = server_.Url("/many");
  j["target_tmp_file_path"] = Target() + ".drask";
  j["slices"] = nlohmann::json::array();
  for (int64_t i = 0; i < size; ++i) {
    j["slices"].push_back({{"index", i + 1}, {"begin", i}, {"end", i}, {"capacity", i == 0 ? 1 : 0}});
  }
  WriteFile(Target() + ".efdindex", "DRASK:EASY-FILE-DOWNLOAD(2.0)" + j.dump());
  WriteFile(Target() + ".drask", std::string(static_cast<size_t>(size), '\0'));
  Drask d;
  ASSERT_EQ(Download(d, "/many", Target()), drask::SUCCESSED);
  EXPECT_TRUE(msgs_.Has("Load exist slice exception: too many slices.\n")) << msgs_.text().substr(0, 2000);
  EXPECT_EQ(ReadFile(Target()), r.body);
  EXPECT_LE(server_.Count("GET", "/many"), 2);
}

// Numbers of a damaged index that fit no integer are refused, never converted.
TEST(DraskIndex, NumbersOutOfRangeAreRefused) {
  testsupport::TempDir dir;
  const std::string url = "http://127.0.0.1:1/f";
  const std::string target = (dir.path() / "t.bin").string();
  WriteFile(target + ".drask", std::string(100, 'x'));
  struct Case {
    const char* name;
    const char* key;
    nlohmann::json value;
    bool slice;
  };
  const Case cases[] = {
      {"time far in the past", "update_time", -1e300, false}, {"time smallest", "update_time", INT64_MIN, false},
      {"size as float", "file_size", 1e300, false},           {"capacity huge", "capacity", 1e300, true},
      {"index beyond int", "index", 4294967296LL, true},      {"end as float", "end", 99.5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json slice = {{"index", 1}, {"begin", 0}, {"end", 99}, {"capacity", 10}};
    nlohmann::json j = {{"update_time", 0}, {"file_size", 100},    {"content_md5", ""},
                        {"url", url},       {"redirect_url", url}, {"target_tmp_file_path", target + ".drask"}};
    (c.slice ? slice : j)[c.key] = c.value;
    j["slices"] = nlohmann::json::array({slice});
    WriteFile(target + ".efdindex", "DRASK:EASY-FILE-DOWNLOAD(2.0)" + j.dump());
    drask::Options o;
    o.url = url;
    o.target_file_path = target;
    o.tmp_file_expired_time = 3600;
    drask::detail::StopEvent stop;
    drask::detail::SliceManager m(&o, url, &stop);
    Result r = m.LoadExistSlice(100, "");
    EXPECT_TRUE(r == drask::INVALID_INDEX_FORMAT || r == drask::TMP_FILE_EXPIRED) << drask::GetResultString(r);
  }
}

}  // namespace
}  // namespace drasktest
