// Engine internals, shared by the engine's sources and its tests.
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drask/drask.h"

namespace drask::detail {

// printf-style message to the verbose callback.
void Print(const Options& options, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Set while nothing runs; the reporters and the transfer loop wait on it.
class StopEvent {
 public:
  void Set();
  void Clear();
  bool IsSet();
  // Waits up to `timeout` for the flag; returns whether it is set.
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool flag_ = true;
};

// Validates a target path and makes it absolute; empty when it is not acceptable.
std::optional<std::string> NormalizeTargetPath(const std::string& path);
std::string TrimSpaces(const std::string& s);

struct FileInfo {
  bool accept_ranges = true;
  int64_t file_size = -1;
  std::string content_md5;
  std::string redirect_url;
};

// One response header line into `info`; a status line starts a new response.
void ParseHeaderLine(std::string_view line, FileInfo& info);

// One probe attempt. `canceled` aborts a running attempt.
bool FetchFileInfo(CURL* curl, const Options& options, const std::string& url, FileInfo& info,
                   const std::atomic<bool>* canceled);

curl_slist* BuildHeaderList(const Options& options);

// The calls through which the engine's files reach the disk. Tests swap them to make a
// write fail part-way or to watch the order of writes, syncs and renames.
struct FileOps {
  ssize_t (*pwrite)(int fd, const void* data, size_t length, off_t offset);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
FileOps& SystemFileOps();

// Writes `data` to a fresh file at `path` and makes it durable (written beside, synced,
// renamed over, directory synced), so a crash leaves the old file or the new one.
bool WriteFileDurably(const std::string& path, std::string_view data);
// Makes a rename in `path`'s directory durable.
void SyncParentDirectory(const std::string& path);

// Bounds of a cut: a slice policy that asks for more slices gets slices of at least
// kMinBoundedSliceSize bytes, and never more than kMaxSlices of them.
inline constexpr int64_t kMaxSlices = 10000;
inline constexpr int64_t kMinBoundedSliceSize = 64 * 1024;

// The temporary file. Writes go straight to the kernel (no user-space buffer to flush).
class TargetFile {
 public:
  // With `sync` false writes start no write-back and Rename moves the file without syncing
  // it; Sync still syncs (an index only claims bytes on disk).
  explicit TargetFile(std::string path, bool sync = true);
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool Open();
  bool IsOpen();
  int64_t WriteAt(int64_t offset, const char* data, int64_t length);
  void Close();
  // Moves the file onto `target`; errno in `error` on failure. The data is synced first
  // (unless the file was opened without syncing).
  bool Rename(const std::string& target, int* error);
  // Makes what was written so far durable.
  bool Sync();
  std::optional<int64_t> Size();
  const std::string& path() const { return path_; }
  std::recursive_mutex& lock() { return mu_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  const bool sync_;
  int fd_ = -1;
  std::recursive_mutex mu_;
};

bool CreateFixedSizeFile(const std::string& path, int64_t size);

// Lower-case hex digest of a file; absent on a read failure, an unknown kind, or a stop.
std::optional<std::string> HashFile(TargetFile* file, const std::string& path, HashType hash_type,
                                    StopEvent* stop);
std::string HashBytes(HashType hash_type, std::string_view data);

// Hashes the temporary file's gap-free prefix on a thread of its own while the slices
// fill it, so the check at the end has only the last bytes left to read.
class PrefixHasher {
 public:
  // `prefix` tells how many bytes from the file's start are on disk without a gap.
  PrefixHasher(const std::string& path, HashType type, std::function<int64_t()> prefix);
  ~PrefixHasher();
  PrefixHasher(const PrefixHasher&) = delete;
  PrefixHasher& operator=(const PrefixHasher&) = delete;
  // More bytes may be on disk.
  void Wake();
  // Bytes from `from` on were dropped and will be written again: anything hashed past
  // that point no longer counts, and the hash starts over.
  void Restart(int64_t from);
  // Hashes the rest of the file (nothing is written any more) and returns the digest as
  // HashFile does; absent on a read failure or a stop.
  std::optional<std::string> Finish(StopEvent* stop);
  // Bytes hashed so far.
  int64_t Hashed();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class SliceManager;

// Where a slice stands; the transfer loop picks and restarts slices by it.
enum class SliceStatus : int32_t {
  kIdle = 0,         // waiting to be started
  kPicked = 1,       // chosen to start next
  kDownloading = 2,  // transfer set up (also after a set-up that failed inside Start)
  kFailed = 3,       // transfer ended with an error or short
  kCompleted = 4,
  kOpenEndDone = 5,  // open-ended slice whose transfer ended without error
};

// Writes filled slice caches to the temporary file on a thread of its own, so receiving
// goes on while the disk works. Jobs run in the order they are posted.
class DiskWriter;

class Slice {
 public:
  Slice(SliceManager* manager, int32_t index, int64_t begin, int64_t end, int64_t capacity);
  ~Slice();

  // `cache_size` is the size of each of the slice's two cache buffers: one fills while
  // the other is written by the manager's disk writer.
  Result Start(CURLM* multi, int64_t cache_size, int64_t max_speed);
  // Takes received bytes. A failed background write of earlier bytes is reported by the
  // next Write or FlushCache (once); its unwritten tail stays cached.
  bool Write(const char* data, int64_t length);
  // Waits for the background write, then writes the whole cache.
  bool FlushCache();
  // The disk writer's job: writes the handed-off buffer.
  void WritePending();
  // Takes the transfer down and writes the cache. With `wait` false a finished transfer's
  // last buffer is left to the disk writer; should that write fail, its bytes are dropped
  // (the slice then counts as not received, as after a failed flush).
  Result Stop(CURLM* multi, bool wait = true);
  bool IsComplete() const;

  int32_t index() const { return index_; }
  int64_t begin() const { return begin_; }
  int64_t end() const { return end_; }
  int64_t capacity() const { return capacity_.load(); }
  int64_t cached() const { return received_.load() - capacity_.load(); }
  // Bytes of the range taken so far: on disk or cached.
  int64_t received() const { return received_.load(); }
  CURL* curl() const { return curl_; }

  std::atomic<SliceStatus> status{SliceStatus::kIdle};
  int32_t failed_times = 0;

 private:
  static size_t WriteBodyCallback(char* ptr, size_t size, size_t nmemb, void* userdata);
  static size_t HeaderCallback(char* ptr, size_t size, size_t nmemb, void* userdata);
  bool CheckResponse();
  void FreeCache();
  void WaitIdleLocked(std::unique_lock<std::mutex>& g);
  bool WriteBufferLocked(TargetFile& file, char* buffer, int64_t& length);
  bool HandOffLocked(std::unique_lock<std::mutex>& g, TargetFile& file, bool last = false);

  SliceManager* manager_;
  int32_t index_;
  int64_t begin_;
  int64_t end_;
  std::atomic<int64_t> capacity_;   // bytes on disk, from begin_ on
  std::atomic<int64_t> received_;   // capacity_ plus the cached bytes that follow them
  std::unique_ptr<char[]> buffer_;  // filling
  int64_t buffer_used_ = 0;
  std::unique_ptr<char[]> pending_;  // written (or to be written) before buffer_
  int64_t pending_used_ = 0;
  bool pending_busy_ = false;        // pending_ is with the disk writer
  bool write_failed_ = false;        // a background write failed and was not reported yet
  bool release_after_write_ = false;  // stopped: the writer gives pending_ back when done
  std::condition_variable idle_cv_;
  int64_t buffer_size_ = 0;
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  int64_t range_start_ = 0;       // first byte asked for by the running transfer
  bool response_checked_ = false;
  std::optional<int64_t> content_range_start_;
  std::mutex mu_;
};

class SliceManager {
 public:
  SliceManager(const Options* options, std::string redirect_url, StopEvent* stop);
  ~SliceManager();

  const Options* options() const { return options_; }
  const std::string& redirect_url() const { return redirect_url_; }
  int64_t file_size() const { return file_size_; }
  const std::string& content_md5() const { return content_md5_; }
  void SetFileInfo(int64_t file_size, const std::string& content_md5) {
    file_size_ = file_size;
    content_md5_ = content_md5;
  }
  std::vector<std::shared_ptr<Slice>>& slices() { return slices_; }
  std::shared_ptr<TargetFile> target_file() { return target_file_; }
  const std::string& index_path() const { return index_path_; }

  Result GenerateSlices(bool accept_ranges);
  Result LoadExistSlice(int64_t file_size, const std::string& content_md5);
  bool FlushIndexFile();
  // The index as it stands now, counting only bytes already handed to the file.
  std::string IndexText() const;
  // Syncs the temporary file, then writes `text` as the index: capacities recorded in an
  // index are on disk before the index is.
  bool WriteIndex(const std::string& text);
  bool FlushAllSlices();
  // Checks the finished file's size and, with `check`, its hash; hands the digest to the
  // digest functor.
  Result VerifyHash(bool check);
  Result FinishDownload(bool check, CURLM* multi);
  void PrintSliceTable();
  int64_t CompletedBytes() const;
  bool AllComplete() const;
  // Queues `slice`'s handed-off buffer for the disk writer (started on first use).
  void PostWrite(Slice* slice);
  // Cache buffers are reused from slice to slice rather than allocated (and faulted in)
  // again for every slice.
  std::unique_ptr<char[]> TakeBuffer(int64_t size);
  void GiveBuffer(std::unique_ptr<char[]> buffer, int64_t size);
  // The kind of hash the finish will check, if any.
  std::optional<HashType> CheckedHashType() const;
  Result CheckHash(const std::function<std::optional<std::string>(HashType)>& hash_file);
  // Starts hashing the file while it is written (when the finish will check a hash).
  void StartPrefixHash();
  // Bytes from the file's start on disk without a gap.
  int64_t WrittenPrefix() const;
  // A slice's bytes reached the disk, or were dropped from `begin` on.
  void NoteWritten();
  void NoteDiscarded(int64_t begin);

 private:
  const Options* options_;
  std::string redirect_url_;
  StopEvent* stop_;
  int64_t file_size_ = -1;
  std::string content_md5_;
  std::string index_path_;
  std::vector<std::shared_ptr<Slice>> slices_;
  std::shared_ptr<TargetFile> target_file_;
  std::unique_ptr<DiskWriter> writer_;
  std::unique_ptr<PrefixHasher> hasher_;
  HashType hasher_type_ = HashType::kMd5;
  std::mutex buffers_mu_;
  std::vector<std::pair<int64_t, std::unique_ptr<char[]>>> buffers_;
};

}  // namespace drask::detail
