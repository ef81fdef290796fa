// A slice: one range of the file, its transfer and its cache.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "drask/drask.h"

namespace drask::detail {

class TargetFile;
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

// One range of the file and its transfer. The worker starts, stops and flushes it; libcurl
// calls its callbacks on the worker; the disk writer runs WritePending. capacity(),
// received() and status may be read from any thread.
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
  int64_t end() const { return end_.load(); }
  // Worker only. Gives the range's far part away: the running transfer stops taking bytes
  // at `end` (its connection is then dropped). `end` lies at or past the bytes received.
  void ShrinkEnd(int64_t end) { end_ = end; }
  // Worker only: the running transfer's speed in bytes per second, measured over the last
  // half second or more; -1 while not known yet.
  int64_t Speed() const { return speed_; }
  void SampleSpeed(int64_t now_ms);
  int64_t capacity() const { return capacity_.load(); }
  int64_t cached() const { return received_.load() - capacity_.load(); }
  // Bytes of the range taken so far: on disk or cached.
  int64_t received() const { return received_.load(); }
  CURL* curl() const { return curl_; }

  std::atomic<SliceStatus> status{SliceStatus::kIdle};
  int32_t failed_times = 0;
  int32_t slow_restarts = 0;  // worker only: restarts on a new connection for being slow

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
  std::atomic<int64_t> end_;   // shrinks when the range is split; read by the hash thread
  int64_t requested_end_ = 0;  // last byte asked for by the running transfer
  int64_t sample_ms_ = 0;      // speed sampling (worker only)
  int64_t sample_bytes_ = 0;
  int64_t speed_ = -1;
  std::atomic<int64_t> capacity_;   // bytes on disk, from begin_ on
  std::atomic<int64_t> received_;   // capacity_ plus the cached bytes that follow them
  std::unique_ptr<char[]> buffer_;  // filling
  int64_t buffer_used_ = 0;
  std::unique_ptr<char[]> pending_;  // written (or to be written) before buffer_
  int64_t pending_used_ = 0;
  bool pending_busy_ = false;         // pending_ is with the disk writer
  bool write_failed_ = false;         // a background write failed and was not reported yet
  bool release_after_write_ = false;  // stopped: the writer gives pending_ back when done
  std::condition_variable idle_cv_;
  int64_t buffer_size_ = 0;
  CURL* curl_ = nullptr;
  curl_slist* header_chunk_ = nullptr;
  int64_t range_start_ = 0;  // first byte asked for by the running transfer
  bool response_checked_ = false;
  std::optional<int64_t> content_range_start_;
  // Guards the cache (buffers, their fill, the flags above). Lock order: taken before the
  // target file's lock, the manager's buffer lock, the disk writer's and the hasher's lock;
  // never while another slice's lock is held.
  std::mutex mu_;
};

}  // namespace drask::detail
