/*
 * Runs one byte range of a download as a curl transfer. Start builds the handle and adds it to the
 * multi handle; libcurl then calls HeaderCallback, which notes where the answer's range begins,
 * and WriteBodyCallback, which checks the answer once, cuts it at the range's end and passes the
 * bytes to Write. Stop takes the handle down and keeps or drops what came in, so a later Start
 * resumes after the bytes on disk or begins anew. `mu_` guards the cache buffers shared with the
 * disk writer, while the byte counters are atomics that are also read without it.
 */
#include "drask/slice.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/curl.h"
#include "base/text.h"
#include "drask/file_info.h"
#include "drask/print.h"
#include "drask/slice_manager.h"

namespace drask::detail {

// A refused option is only logged and the set-up goes on. The range options are set without this
// macro, because a transfer without its range must not start. Needs `options` in scope.
#define DRASK_SLICE_SETOPT(opt, value, text)                                                     \
  do {                                                                                           \
    CURLcode rc_ = curl_easy_setopt(curl_, opt, value);                                          \
    if (rc_ != CURLE_OK) Print(options, text " failed, return: %ld.\n", static_cast<long>(rc_)); \
  } while (0)

namespace {

// How a slice's log names a shared option libcurl refused.
std::string SliceOptionCall(CURLoption option) {
  switch (option) {
    case CURLOPT_PROXY: return "curl_easy_setopt(curl_, CURLOPT_PROXY, slice_manager_->options()->proxy.c_str())";
    case CURLOPT_NOSIGNAL: return "curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L)";
    case CURLOPT_FOLLOWLOCATION: return "curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L)";
    case CURLOPT_LOW_SPEED_LIMIT:
      return "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, slice_manager_->options()->min_speed)";
    case CURLOPT_LOW_SPEED_TIME:
      return "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, slice_manager_->options()->min_speed_duration)";
    default: return "curl_easy_setopt(curl_, option " + std::to_string(static_cast<int>(option)) + ")";
  }
}

}  // namespace

Slice::Slice(SliceManager* manager, int32_t index, int64_t begin, int64_t end, int64_t capacity)
    : manager_(manager), index_(index), begin_(begin), end_(end), capacity_(capacity), received_(capacity) {
  if (IsComplete()) status = SliceStatus::kCompleted;
}

// A slice whose transfer still runs needs Stop first: the destructor does not take the handle off
// the multi handle.
Slice::~Slice() {
  {
    // The disk writer may still hold a buffer of this slice.
    std::unique_lock<std::mutex> g(mu_);
    WaitIdleLocked(g);
  }
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  if (header_chunk_ != nullptr) curl_slist_free_all(header_chunk_);
}

bool Slice::IsComplete() const {
  const int64_t end = end_.load();
  // `end_` is the last byte, not one past it: the range 0 to 1023 is complete at 1024 bytes.
  // Cached bytes count too, and an open-ended slice (-1) is never complete.
  return end != -1 && end - begin_ + 1 == received_.load();
}

// Measures speed over windows of at least 500 ms: an earlier call keeps the old sample, so the
// window grows. 1,500,000 bytes in 600 ms give 2,500,000 bytes a second. A sample time of 0 means
// that no window has begun.
void Slice::SampleSpeed(int64_t now_ms) {
  const int64_t bytes = received_.load();
  if (sample_ms_ == 0) {
    sample_ms_ = now_ms;
    sample_bytes_ = bytes;
    return;
  }
  const int64_t elapsed = now_ms - sample_ms_;
  if (elapsed < 500) return;
  speed_ = (bytes - sample_bytes_) * 1000 / elapsed;
  sample_ms_ = now_ms;
  sample_bytes_ = bytes;
}

// Holds `mu_` until it returns. Before a restart Stop must have run, since `curl_` is overwritten
// here without being cleaned up.
Result Slice::Start(CURLM* multi, int64_t cache_size, int64_t max_speed) {
  if (manager_ == nullptr || manager_->options() == nullptr) return UNKNOWN_ERROR;
  const Options& options = *manager_->options();
  std::unique_lock<std::mutex> g(mu_);
  // The disk writer may still be using a buffer that FreeCache is about to release.
  WaitIdleLocked(g);
  status = SliceStatus::kDownloading;
  FreeCache();
  buffer_size_ = cache_size > 0 ? cache_size : 0;
  if (buffer_size_ > 0) {
    // The second buffer is taken at the first hand-off: by then the previous slice's last
    // buffer is usually back from the disk writer, so no fresh memory is faulted in.
    buffer_ = manager_->TakeBuffer(buffer_size_);
    if (!buffer_) buffer_size_ = 0;
  }
  curl_ = curl_easy_init();
  if (curl_ == nullptr) {
    Print(options, "curl_easy_init failed.\n");
    FreeCache();
    return INIT_CURL_FAILED;
  }
  const std::string& url = manager_->redirect_url().empty() ? options.url : manager_->redirect_url();
  DRASK_SLICE_SETOPT(CURLOPT_VERBOSE, 0L, "curl_easy_setopt(curl_, CURLOPT_VERBOSE, 0L)");
  DRASK_SLICE_SETOPT(CURLOPT_URL, url.c_str(),
                     "curl_easy_setopt(curl_, CURLOPT_URL, (redirect_url.length() > 0 ? redirect_url.c_str() : "
                     "url.c_str()))");
  base::CurlHandleOptions shared;
  shared.follow_redirects = true;
  shared.proxy = options.proxy;
  shared.extra_ca_file = options.ca_file;
  // No connect time-out of our own: libcurl's default applies to slice transfers.
  if (options.min_speed != -1) {
    shared.low_speed_limit = options.min_speed;
    shared.low_speed_time_s = options.min_speed_duration;
  }
  base::ApplyCurlHandleOptions(curl_, shared, [&options](CURLoption option, CURLcode rc) {
    Print(options, "%s failed, return: %ld.\n", SliceOptionCall(option).c_str(), static_cast<long>(rc));
  });
  DRASK_SLICE_SETOPT(CURLOPT_NOPROGRESS, 1L, "curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 1L)");
  if (max_speed > 0) {
    DRASK_SLICE_SETOPT(CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(max_speed),
                       "curl_easy_setopt(curl_, CURLOPT_MAX_RECV_SPEED_LARGE, (curl_off_t)max_speed)");
  }
  DRASK_SLICE_SETOPT(CURLOPT_FORBID_REUSE, 0L, "curl_easy_setopt(curl_, CURLOPT_FORBID_REUSE, 0L)");
  // Larger reads mean fewer callbacks on fast links; a limited transfer keeps libcurl's
  // default, as its limiter only looks between reads and a large read overshoots the limit.
  if (max_speed <= 0) curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 256L * 1024L);
  // libcurl keeps the bare `this` given below, so the slice must outlive its transfer.
  DRASK_SLICE_SETOPT(CURLOPT_WRITEFUNCTION, &Slice::WriteBodyCallback,
                     "curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, __SliceWriteBodyCallback)");
  DRASK_SLICE_SETOPT(CURLOPT_WRITEDATA, static_cast<void*>(this), "curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this)");
  DRASK_SLICE_SETOPT(CURLOPT_HEADERFUNCTION, &Slice::HeaderCallback,
                     "curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, __SliceWriteHeaderCallback)");
  DRASK_SLICE_SETOPT(CURLOPT_HEADERDATA, static_cast<void*>(this), "curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this)");
  curl_easy_setopt(curl_, CURLOPT_PRIVATE, static_cast<void*>(this));
  if (header_chunk_ != nullptr) {
    curl_slist_free_all(header_chunk_);
    header_chunk_ = nullptr;
  }
  // libcurl does not copy the list, so `header_chunk_` keeps it alive while the transfer runs.
  header_chunk_ = BuildHeaderList(options);
  if (header_chunk_ != nullptr) {
    DRASK_SLICE_SETOPT(CURLOPT_HTTPHEADER, header_chunk_, "curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_)");
  }

  // Resumes after the bytes on disk: with begin 1000, capacity 500 and end 1999 the request is for
  // 1500-1999, both ends included. CheckResponse compares the answer with this start.
  range_start_ = begin_ + capacity_.load();
  // `end_` can change while the transfer runs; this copy lets WriteBodyCallback tell a split range
  // from a server that sends too much.
  requested_end_ = end_.load();
  sample_ms_ = 0;
  speed_ = -1;
  response_checked_ = false;
  content_range_start_.reset();
  if (end_.load() == -1) {
    // Resuming from 0 sends no Range header, which is one case where CheckResponse has to accept a
    // plain 200.
    CURLcode rc = curl_easy_setopt(curl_, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(range_start_));
    Print(options, "Slice<%d>, Range: %lld-INFINITE.\n", index_, static_cast<long long>(range_start_));
    if (rc != CURLE_OK) {
      Print(options, "CURLOPT_RESUME_FROM_LARGE failed: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
      FreeCache();
      return SET_CURL_OPTION_FAILED;
    }
  } else {
    char range[64];
    snprintf(range, sizeof(range), "%lld-%lld", static_cast<long long>(range_start_),
             static_cast<long long>(end_.load()));
    CURLcode rc = curl_easy_setopt(curl_, CURLOPT_RANGE, range);
    Print(options, "Slice<%d>, Range: %s.\n", index_, range);
    if (rc != CURLE_OK) {
      Print(options, "CURLOPT_RANGE failed: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
      FreeCache();
      status = SliceStatus::kFailed;
      return SET_CURL_OPTION_FAILED;
    }
  }
  CURLMcode mc = curl_multi_add_handle(multi, curl_);
  if (mc != CURLM_OK) {
    Print(options, "curl_multi_add_handle failed: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
    FreeCache();
    return ADD_CURL_HANDLE_FAILED;
  }
  return SUCCESSED;
}

size_t Slice::HeaderCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* self = static_cast<Slice*>(userdata);
  size_t n = size * nmemb;
  std::string_view line(ptr, n);
  // Redirects are followed, so several responses may pass through here; clearing at each status
  // line keeps an earlier one's range from being taken for the last one's.
  if (line.substr(0, 5) == "HTTP/") {
    self->content_range_start_.reset();
  } else if (line.size() > 14 && base::EqualsIgnoreCase(line.substr(0, 14), "content-range:")) {
    std::string_view v = line.substr(14);
    size_t p = v.find("bytes");
    if (p != std::string_view::npos) {
      std::string rest(v.substr(p + 5));
      char* end = nullptr;
      long long start = std::strtoll(rest.c_str(), &end, 10);
      if (end != rest.c_str()) self->content_range_start_ = start;
    }
  }
  return n;
}

// Bytes land at the slice's offset only when the answer really is the range asked for:
// an error page, or a whole file sent in place of a later range, must not be written.
bool Slice::CheckResponse() {
  const Options& options = *manager_->options();
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  bool ok = false;
  if (code == 206) {
    // A 206 that gave no readable start is accepted as the range asked for.
    ok = !content_range_start_ || *content_range_start_ == range_start_;
  } else if (code == 200) {
    // A 200 carries the file from byte 0, so it fits only a request that starts there; what
    // exceeds the slice is cut off in WriteBodyCallback.
    ok = range_start_ == 0;
  }
  if (!ok) Print(options, "Slice<%d> unexpected response, code: %ld.\n", index_, code);
  return ok;
}

size_t Slice::WriteBodyCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* self = static_cast<Slice*>(userdata);
  size_t n = size * nmemb;
  if (!self->response_checked_) {
    // Checked at the first body bytes, when the response's headers are in. Returning fewer bytes
    // than were offered makes libcurl end the transfer with a write error.
    if (!self->CheckResponse()) return 0;
    self->response_checked_ = true;
  }
  // Never past the slice's end (or the file's end): that would overwrite other ranges.
  int64_t limit = -1;
  const int64_t end = self->end_.load();
  if (end != -1) {
    limit = end - self->begin_ + 1;
  } else if (self->manager_->file_size() >= 0) {
    limit = self->manager_->file_size() - self->begin_;
  }
  if (limit >= 0) {
    // With begin 1000, end 1999 and 900 bytes received, the room is 100: of 300 new bytes the
    // first 100 are kept, then returning 0 ends the transfer with an error although the slice has
    // all its bytes.
    int64_t room = limit - self->received_.load();
    if (static_cast<int64_t>(n) > room) {
      if (room > 0 && !self->Write(ptr, room)) return 0;
      // A range that was split ends here by design; anything else is a server fault.
      if (end == -1 || end == self->requested_end_) {
        Print(*self->manager_->options(), "Slice<%d> received more than its range.\n", self->index_);
      }
      return 0;
    }
  }
  return self->Write(ptr, static_cast<int64_t>(n)) ? n : 0;
}

Result Slice::Stop(CURLM* multi, bool wait) {
  const Options& options = *manager_->options();
  Result result = SUCCESSED;
  if (curl_ != nullptr) {
    if (multi != nullptr) {
      // The transfer is taken down first, so that no callback can add bytes while the cache is
      // settled below.
      CURLMcode mc = curl_multi_remove_handle(multi, curl_);
      if (mc != CURLM_OK) {
        Print(options, "curl_multi_remove_handle failed: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
      }
    }
    if (header_chunk_ != nullptr) {
      curl_slist_free_all(header_chunk_);
      header_chunk_ = nullptr;
    }
    curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }
  SliceStatus st = status.load();
  // A finished open-ended transfer (5) ended without error: its bytes are good and are kept,
  // so a size-stating server without ranges cannot make the slice start over forever.
  bool failed = st == SliceStatus::kFailed;
  // kDiscardFailed drops the bytes of failed slices only, kDiscardUnfinished also those of slices
  // still downloading; in other cases the bytes are kept.
  bool discard = (st == SliceStatus::kDownloading || failed) &&
                 (options.slice_cache_policy == SliceCachePolicy::kDiscardUnfinished ||
                  (options.slice_cache_policy == SliceCachePolicy::kDiscardFailed && failed));
  if (discard) {
    std::unique_lock<std::mutex> g(mu_);
    WaitIdleLocked(g);
    // The counters drop before the manager is told: a prefix hash that starts over takes its
    // length from such counters, and old values would let it read dropped bytes.
    capacity_ = 0;
    received_ = 0;
    manager_->NoteDiscarded(begin_);
  } else if (!wait) {
    std::unique_lock<std::mutex> g(mu_);
    WaitIdleLocked(g);
    auto file = manager_->target_file();
    // Only a clean cache goes in the background; anything left from a failure is done here.
    if (file && !write_failed_ && pending_used_ == 0 && buffer_used_ > 0 && buffer_) {
      HandOffLocked(g, *file, true);
      // The return below skips FreeCache, so the disk writer has to give the buffer back.
      release_after_write_ = true;
      return result;
    }
    g.unlock();
    if (!FlushCache()) result = FLUSH_TMP_FILE_FAILED;
  } else if (!FlushCache()) {
    result = FLUSH_TMP_FILE_FAILED;
  }
  std::unique_lock<std::mutex> g(mu_);
  // The cache is given up even after a failed flush; the next Start asks again for whatever
  // `capacity_` does not count.
  WaitIdleLocked(g);
  FreeCache();
  return result;
}

}  // namespace drask::detail
