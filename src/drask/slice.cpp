#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>
#include <limits>
#include <stdexcept>
#include <new>
#include <nlohmann/json.hpp>

#include "base/curl.h"
#include "base/file.h"
#include "base/json_int.h"
#include "drask/internal.h"

namespace drask::detail {
namespace {

constexpr char kIndexMagic[] = "DRASK:EASY-FILE-DOWNLOAD(2.0)";
constexpr size_t kIndexMagicSize = sizeof(kIndexMagic) - 1;

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Content-MD5 is base64 of the digest by its standard; some servers send hexadecimal.
bool ContentMd5Matches(const std::string& header, const std::string& hex_md5) {
  if (EqualsNoCase(header, hex_md5)) return true;
  if (hex_md5.size() != 32) return false;
  unsigned char raw[16];
  for (size_t i = 0; i < 16; ++i) {
    raw[i] = static_cast<unsigned char>(std::stoi(hex_md5.substr(i * 2, 2), nullptr, 16));
  }
  unsigned char b64[32] = {};
  int n = EVP_EncodeBlock(b64, raw, 16);
  return n > 0 && header == std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(n));
}

}  // namespace

#define DRASK_SLICE_SETOPT(opt, value, text)                                                   \
  do {                                                                                         \
    CURLcode rc_ = curl_easy_setopt(curl_, opt, value);                                        \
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

class DiskWriter {
 public:
  DiskWriter() : thread_([this] { Run(); }) {}
  ~DiskWriter() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(Slice* slice) {
    {
      std::lock_guard<std::mutex> g(mu_);
      jobs_.push_back(slice);
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [this] { return done_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      Slice* slice = jobs_.front();
      jobs_.pop_front();
      g.unlock();
      slice->WritePending();
      g.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Slice*> jobs_;
  bool done_ = false;
  std::thread thread_;
};

Slice::Slice(SliceManager* manager, int32_t index, int64_t begin, int64_t end, int64_t capacity)
    : manager_(manager), index_(index), begin_(begin), end_(end), capacity_(capacity), received_(capacity) {
  if (IsComplete()) status = SliceStatus::kCompleted;
}

Slice::~Slice() {
  {
    // The disk writer may still hold a buffer of this slice.
    std::unique_lock<std::mutex> g(mu_);
    WaitIdleLocked(g);
  }
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  if (header_chunk_ != nullptr) curl_slist_free_all(header_chunk_);
}

bool Slice::IsComplete() const { return end_ != -1 && end_ - begin_ + 1 == received_.load(); }

void Slice::WaitIdleLocked(std::unique_lock<std::mutex>& g) {
  idle_cv_.wait(g, [this] { return !pending_busy_; });
}

// Only while no background write runs: whatever was cached is dropped.
void Slice::FreeCache() {
  if (buffer_) manager_->GiveBuffer(std::move(buffer_), buffer_size_);
  if (pending_) manager_->GiveBuffer(std::move(pending_), buffer_size_);
  release_after_write_ = false;
  buffer_size_ = 0;
  buffer_used_ = 0;
  pending_used_ = 0;
  write_failed_ = false;
  received_ = capacity_.load();
}

Result Slice::Start(CURLM* multi, int64_t cache_size, int64_t max_speed) {
  if (manager_ == nullptr || manager_->options() == nullptr) return UNKNOWN_ERROR;
  const Options& options = *manager_->options();
  std::unique_lock<std::mutex> g(mu_);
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
  header_chunk_ = BuildHeaderList(options);
  if (header_chunk_ != nullptr) {
    DRASK_SLICE_SETOPT(CURLOPT_HTTPHEADER, header_chunk_, "curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, header_chunk_)");
  }

  range_start_ = begin_ + capacity_.load();
  response_checked_ = false;
  content_range_start_.reset();
  if (end_ == -1) {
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
    snprintf(range, sizeof(range), "%lld-%lld", static_cast<long long>(range_start_), static_cast<long long>(end_));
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
  if (line.substr(0, 5) == "HTTP/") {
    self->content_range_start_.reset();
  } else if (line.size() > 14 && EqualsNoCase(std::string(line.substr(0, 14)), "content-range:")) {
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
    ok = !content_range_start_ || *content_range_start_ == range_start_;
  } else if (code == 200) {
    ok = range_start_ == 0;
  }
  if (!ok) Print(options, "Slice<%d> unexpected response, code: %ld.\n", index_, code);
  return ok;
}

size_t Slice::WriteBodyCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* self = static_cast<Slice*>(userdata);
  size_t n = size * nmemb;
  if (!self->response_checked_) {
    if (!self->CheckResponse()) return 0;
    self->response_checked_ = true;
  }
  // Never past the slice's end (or the file's end): that would overwrite other ranges.
  int64_t limit = -1;
  if (self->end_ != -1) {
    limit = self->end_ - self->begin_ + 1;
  } else if (self->manager_->file_size() >= 0) {
    limit = self->manager_->file_size() - self->begin_;
  }
  if (limit >= 0) {
    int64_t room = limit - self->received_.load();
    if (static_cast<int64_t>(n) > room) {
      if (room > 0) self->Write(ptr, room);
      Print(*self->manager_->options(), "Slice<%d> received more than its range.\n", self->index_);
      return 0;
    }
  }
  return self->Write(ptr, static_cast<int64_t>(n)) ? n : 0;
}

bool Slice::Write(const char* data, int64_t length) {
  std::unique_lock<std::mutex> g(mu_);
  auto file = manager_->target_file();
  if (!file) return false;
  if (write_failed_) {
    write_failed_ = false;
    return false;
  }
  if (buffer_size_ > 0 && buffer_) {
    if (buffer_size_ - buffer_used_ >= length) {
      memcpy(buffer_.get() + buffer_used_, data, static_cast<size_t>(length));
      buffer_used_ += length;
      received_ += length;
      return true;
    }
    if (buffer_used_ > 0 && !HandOffLocked(g, *file)) return false;
    if (buffer_size_ >= length) {
      memcpy(buffer_.get(), data, static_cast<size_t>(length));
      buffer_used_ = length;
      received_ += length;
      return true;
    }
  }
  // Too large for the cache: straight to the file, after everything received before it.
  WaitIdleLocked(g);
  if (write_failed_) {
    write_failed_ = false;
    return false;
  }
  if (pending_used_ > 0 && !WriteBufferLocked(*file, pending_.get(), pending_used_)) return false;
  if (buffer_used_ > 0 && !WriteBufferLocked(*file, buffer_.get(), buffer_used_)) return false;
  int64_t written = file->WriteAt(begin_ + capacity_.load(), data, length);
  capacity_ += written;
  received_ += written;
  if (written > 0) manager_->NoteWritten();
  if (written < length) {
    Print(*manager_->options(), "Warning: only write a part of buffer to file: %lld/%lld.\n",
          static_cast<long long>(written), static_cast<long long>(length));
    return false;
  }
  return true;
}

// Swaps the full buffer for the empty one and queues it for the disk writer. Waits only
// while the previous buffer is still being written. The last hand-off of a transfer
// (`last`) needs no empty buffer back.
bool Slice::HandOffLocked(std::unique_lock<std::mutex>& g, TargetFile& file, bool last) {
  WaitIdleLocked(g);
  if (write_failed_) {
    write_failed_ = false;
    return false;
  }
  // The tail of a failed write goes first, so the bytes land in order.
  if (pending_used_ > 0 && !WriteBufferLocked(file, pending_.get(), pending_used_)) return false;
  if (last) {
    if (pending_) manager_->GiveBuffer(std::move(pending_), buffer_size_);
    pending_ = std::move(buffer_);
  } else {
    if (!pending_) pending_ = manager_->TakeBuffer(buffer_size_);
    // No memory for a second buffer: this one is written here and filled again.
    if (!pending_) return WriteBufferLocked(file, buffer_.get(), buffer_used_);
    std::swap(buffer_, pending_);
  }
  pending_used_ = buffer_used_;
  buffer_used_ = 0;
  pending_busy_ = true;
  manager_->PostWrite(this);
  return true;
}

void Slice::WritePending() {
  auto file = manager_->target_file();
  int64_t offset = 0;
  int64_t length = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    offset = begin_ + capacity_.load();
    length = pending_used_;
  }
  // The buffer is this thread's while pending_busy_ is set; nobody else moves capacity_.
  int64_t written = file && length > 0 ? file->WriteAt(offset, pending_.get(), length) : 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (written > 0 && written < length) {
      memmove(pending_.get(), pending_.get() + written, static_cast<size_t>(length - written));
    }
    capacity_ += written;
    pending_used_ = length - written;
    if (written < length) {
      Print(*manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.\n", index_,
            static_cast<long long>(written), static_cast<long long>(length));
      if (release_after_write_) {
        // The transfer is over: the bytes are lost, as after any failed final flush.
        pending_used_ = 0;
        received_ = capacity_.load();
      } else {
        write_failed_ = true;
      }
    }
    if (written > 0) manager_->NoteWritten();
    if (release_after_write_ && pending_used_ == 0) FreeCache();
    pending_busy_ = false;
  }
  idle_cv_.notify_all();
}

// Writes `buffer` at the slice's offset. On a short write the unwritten tail stays in
// the buffer: capacity counts only bytes on disk, and the next bytes of the range are never
// written where the lost ones belonged.
bool Slice::WriteBufferLocked(TargetFile& file, char* buffer, int64_t& length) {
  if (length < 1) return true;
  int64_t written = buffer ? file.WriteAt(begin_ + capacity_.load(), buffer, length) : 0;
  if (written > 0 && written < length) {
    memmove(buffer, buffer + written, static_cast<size_t>(length - written));
  }
  capacity_ += written;
  if (written > 0) manager_->NoteWritten();
  int64_t cached = length;
  length -= written;
  if (written < cached) {
    Print(*manager_->options(), "Slice[%d] flush to disk failed: %lld/%lld.\n", index_,
          static_cast<long long>(written), static_cast<long long>(cached));
    return false;
  }
  return true;
}

bool Slice::FlushCache() {
  std::unique_lock<std::mutex> g(mu_);
  WaitIdleLocked(g);
  if (write_failed_) {
    write_failed_ = false;
    return false;
  }
  if (pending_used_ + buffer_used_ < 1) return true;
  auto file = manager_->target_file();
  if (!file) {
    Print(*manager_->options(), "Slice[%d] flush to disk failed: 0/%lld.\n", index_,
          static_cast<long long>(pending_used_ + buffer_used_));
    return false;
  }
  if (!WriteBufferLocked(*file, pending_.get(), pending_used_)) return false;
  return WriteBufferLocked(*file, buffer_.get(), buffer_used_);
}

Result Slice::Stop(CURLM* multi, bool wait) {
  const Options& options = *manager_->options();
  Result result = SUCCESSED;
  if (curl_ != nullptr) {
    if (multi != nullptr) {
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
  bool discard = (st == SliceStatus::kDownloading || failed) &&
                 (options.slice_cache_policy == SliceCachePolicy::kDiscardUnfinished ||
                  (options.slice_cache_policy == SliceCachePolicy::kDiscardFailed && failed));
  if (discard) {
    std::unique_lock<std::mutex> g(mu_);
    WaitIdleLocked(g);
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
      release_after_write_ = true;
      return result;
    }
    g.unlock();
    if (!FlushCache()) result = FLUSH_TMP_FILE_FAILED;
  } else if (!FlushCache()) {
    result = FLUSH_TMP_FILE_FAILED;
  }
  std::unique_lock<std::mutex> g(mu_);
  WaitIdleLocked(g);
  FreeCache();
  return result;
}

SliceManager::SliceManager(const Options* options, std::string redirect_url, StopEvent* stop)
    : options_(options), redirect_url_(std::move(redirect_url)), stop_(stop) {
  index_path_ = Drask::IndexFilePath(options_->target_file_path);
}

SliceManager::~SliceManager() {
  // The hasher reads the slices' progress; slices wait for their background writes, so
  // the writer ends after them.
  hasher_.reset();
  slices_.clear();
  writer_.reset();
  target_file_.reset();
}

std::unique_ptr<char[]> SliceManager::TakeBuffer(int64_t size) {
  {
    std::lock_guard<std::mutex> g(buffers_mu_);
    while (!buffers_.empty()) {
      auto entry = std::move(buffers_.back());
      buffers_.pop_back();
      if (entry.first == size) return std::move(entry.second);
      // Another size: the shares changed, the old buffers are not needed any more.
    }
  }
  return std::unique_ptr<char[]>(new (std::nothrow) char[static_cast<size_t>(size)]);
}

void SliceManager::GiveBuffer(std::unique_ptr<char[]> buffer, int64_t size) {
  if (!buffer || size < 1) return;
  std::lock_guard<std::mutex> g(buffers_mu_);
  // Enough for a slice starting while another's last buffer is still written.
  if (buffers_.size() < 4) buffers_.emplace_back(size, std::move(buffer));
}

std::optional<HashType> SliceManager::CheckedHashType() const {
  bool policy = options_->hash_policy == HashPolicy::kAlways ||
                (options_->hash_policy == HashPolicy::kUnknownSizeOnly && file_size_ == -1);
  if (!policy) return std::nullopt;
  if (!options_->hash_value.empty()) return options_->hash_type;
  if (!content_md5_.empty() && options_->content_md5_check) return HashType::kMd5;
  return std::nullopt;
}

void SliceManager::StartPrefixHash() {
  std::optional<HashType> type = CheckedHashType();
  if (!type && options_->digest_functor) type = options_->hash_type;
  if (!type || !target_file_ || hasher_) return;
  hasher_type_ = *type;
  hasher_ = std::make_unique<PrefixHasher>(target_file_->path(), *type, [this] { return WrittenPrefix(); });
}

int64_t SliceManager::WrittenPrefix() const {
  int64_t prefix = 0;
  for (const auto& s : slices_) {
    int64_t capacity = s->capacity();
    if (s->end() == -1 || capacity < s->end() - s->begin() + 1) return s->begin() + capacity;
    prefix = s->end() + 1;
  }
  return prefix;
}

void SliceManager::NoteWritten() {
  if (hasher_) hasher_->Wake();
}

void SliceManager::NoteDiscarded(int64_t begin) {
  if (hasher_) hasher_->Restart(begin);
}

void SliceManager::PostWrite(Slice* slice) {
  if (!writer_) writer_ = std::make_unique<DiskWriter>();
  writer_->Post(slice);
}

Result SliceManager::GenerateSlices(bool accept_ranges) {
  slices_.clear();
  target_file_ = std::make_shared<TargetFile>(Drask::TmpFilePath(options_->target_file_path), options_->sync_to_disk);
  {
    std::lock_guard<std::recursive_mutex> g(target_file_->lock());
    if (!CreateFixedSizeFile(target_file_->path(), file_size_ > 0 ? file_size_ : 0) || !target_file_->Open()) {
      Print(*options_, "Create target file failed, GLE: %d.\n", errno);
      return CREATE_TARGET_FILE_FAILED;
    }
  }
  if (file_size_ != -1 && accept_ranges) {
    int64_t size = 0;
    int64_t count = 0;
    switch (options_->slice_policy) {
      case SlicePolicy::kAutomatic: size = file_size_ > 15728640 ? 10485760 : file_size_; break;
      case SlicePolicy::kFixedSize: size = options_->slice_policy_value; break;
      case SlicePolicy::kFixedCount:
        count = options_->slice_policy_value;
        if (count < 1) {
          PrintSliceTable();
          return SUCCESSED;
        }
        size = file_size_ / count;
        break;
      default: size = 0; break;
    }
    bool too_many = options_->slice_policy == SlicePolicy::kFixedCount
                        ? count > kMaxSlices
                        : size > 0 && (file_size_ - 1) / size + 1 > kMaxSlices;
    if (too_many) {
      size = std::max(kMinBoundedSliceSize, (file_size_ + kMaxSlices - 1) / kMaxSlices);
      count = 0;
      Print(*options_, "Too many slices asked for, slice size: %lld.\n", static_cast<long long>(size));
    }
    if (size > 0) {
      int64_t begin = 0;
      int32_t index = 1;
      for (;;) {
        int64_t end = std::min(file_size_, begin + size) - 1;
        if (count > 0 && index == count) end = file_size_ - 1;
        slices_.push_back(std::make_shared<Slice>(this, index, begin, end, 0));
        if (end >= file_size_ - 1) break;
        begin = end + 1;
        ++index;
      }
    } else if (options_->slice_policy == SlicePolicy::kFixedCount && file_size_ > 0) {
      // More slices asked for than there are bytes: one slice still carries the file.
      slices_.push_back(std::make_shared<Slice>(this, 1, 0, file_size_ - 1, 0));
    }
  } else {
    slices_.push_back(std::make_shared<Slice>(this, 0, 0, -1, 0));
  }
  PrintSliceTable();
  return SUCCESSED;
}

void SliceManager::PrintSliceTable() {
  std::string table;
  for (const auto& s : slices_) {
    char line[256];
    if (s->end() == -1) {
      snprintf(line, sizeof(line), "<%d> [%lld~%lld] (*), Disk: %lld, Buffer: %lld\r\n", s->index(),
               static_cast<long long>(s->begin()), static_cast<long long>(s->end()),
               static_cast<long long>(s->capacity()), static_cast<long long>(s->cached()));
    } else {
      snprintf(line, sizeof(line), "<%d> [%lld~%lld] (%lld), Disk: %lld, Buffer: %lld\r\n", s->index(),
               static_cast<long long>(s->begin()), static_cast<long long>(s->end()),
               static_cast<long long>(s->end() - s->begin() + 1), static_cast<long long>(s->capacity()),
               static_cast<long long>(s->cached()));
    }
    table += line;
  }
  Print(*options_, "%s", table.c_str());
}

int64_t SliceManager::CompletedBytes() const {
  int64_t sum = 0;
  for (const auto& s : slices_) sum += s->received();
  return sum;
}

bool SliceManager::AllComplete() const {
  if (file_size_ < 0 || slices_.empty()) return false;
  for (const auto& s : slices_) {
    if (s->status.load() != SliceStatus::kCompleted && !s->IsComplete()) return false;
  }
  return CompletedBytes() == file_size_;
}

bool SliceManager::FlushIndexFile() { return WriteIndex(IndexText()); }

std::string SliceManager::IndexText() const {
  nlohmann::json j;
  j["update_time"] = static_cast<int64_t>(std::time(nullptr));
  j["file_size"] = file_size_;
  j["content_md5"] = content_md5_;
  j["url"] = options_->url;
  j["redirect_url"] = redirect_url_;
  j["target_tmp_file_path"] = target_file_ ? target_file_->path() : std::string();
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& s : slices_) {
    // Only bytes already in the file count; the cache may still be lost.
    arr.push_back({{"index", s->index()}, {"begin", s->begin()}, {"end", s->end()}, {"capacity", s->capacity()}});
  }
  j["slices"] = std::move(arr);
  try {
    return std::string(kIndexMagic, kIndexMagicSize) + j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

bool SliceManager::WriteIndex(const std::string& text) {
  if (index_path_.empty() || text.empty()) return false;
  // After a power loss the index may only claim bytes that reached the disk.
  if (target_file_ && target_file_->IsOpen() && !target_file_->Sync()) return false;
  // Written beside, synced and renamed over: a crash leaves the old index or the new one.
  return WriteFileDurably(index_path_, text);
}

Result SliceManager::LoadExistSlice(int64_t file_size, const std::string& content_md5) {
  std::optional<std::string> read = index_path_.empty() ? std::nullopt : base::ReadWholeFile(index_path_);
  if (!read) return OPEN_INDEX_FILE_FAILED;
  const std::string& data = *read;
  if (data.size() < kIndexMagicSize || data.compare(0, kIndexMagicSize, kIndexMagic) != 0) {
    return INVALID_INDEX_FORMAT;
  }
  std::vector<std::shared_ptr<Slice>> loaded;
  try {
    nlohmann::json j = nlohmann::json::parse(data.begin() + static_cast<std::ptrdiff_t>(kIndexMagicSize), data.end());
    int64_t update_time = base::JsonInteger<int64_t>(j.at("update_time"));
    if (options_->tmp_file_expired_time >= 0 &&
        update_time < static_cast<int64_t>(std::time(nullptr)) - options_->tmp_file_expired_time) {
      return TMP_FILE_EXPIRED;
    }
    int64_t old_size = base::JsonInteger<int64_t>(j.at("file_size"));
    if (old_size != file_size) {
      Print(*options_, "File size has changed, tmp file expired: %lld -> %lld.\n", static_cast<long long>(old_size),
            static_cast<long long>(file_size));
      return TMP_FILE_EXPIRED;
    }
    std::string old_md5 = j.at("content_md5").get<std::string>();
    if (!EqualsNoCase(old_md5, content_md5) && options_->content_md5_check) {
      Print(*options_, "Content md5 has changed, tmp file expired: %s -> %s.\n", old_md5.c_str(), content_md5.c_str());
      return TMP_FILE_EXPIRED;
    }
    std::string tmp_path = j.at("target_tmp_file_path").get<std::string>();
    // The index may only name this target's own temporary file.
    std::string expected = Drask::TmpFilePath(options_->target_file_path);
    if (tmp_path.empty() || tmp_path != expected || ::access(tmp_path.c_str(), R_OK | W_OK) != 0) {
      return TMP_FILE_CANNOT_RW;
    }
    auto file = std::make_shared<TargetFile>(tmp_path, options_->sync_to_disk);
    if (!file->Open()) return OPEN_TMP_FILE_FAILED;
    auto size = file->Size();
    if (!size || *size != file_size) return TMP_FILE_SIZE_ERROR;
    if (j.at("url").get<std::string>() != options_->url) return URL_DIFFERENT;
    if (options_->redirect_url_check && j.at("redirect_url").get<std::string>() != redirect_url_) {
      return REDIRECT_URL_DIFFERENT;
    }
    // Slices must tile the file exactly, or data would land in the wrong place.
    int64_t next = 0;
    const auto& slices = j.at("slices");
    if (slices.size() > static_cast<size_t>(kMaxSlices)) throw std::runtime_error("too many slices");
    for (const auto& s : slices) {
      int32_t index = base::JsonInteger<int32_t>(s.at("index"));
      int64_t begin = base::JsonInteger<int64_t>(s.at("begin"));
      int64_t end = base::JsonInteger<int64_t>(s.at("end"));
      int64_t capacity = base::JsonInteger<int64_t>(s.at("capacity"));
      if (begin != next || end < begin || end >= file_size || capacity < 0 || capacity > end - begin + 1) {
        throw std::runtime_error("slice out of range");
      }
      next = end + 1;
      loaded.push_back(std::make_shared<Slice>(this, index, begin, end, capacity));
    }
    if (next != file_size || loaded.empty()) throw std::runtime_error("slices do not cover the file");
    target_file_ = file;
  } catch (const std::exception& e) {
    Print(*options_, "Load exist slice exception: %s.\n", e.what());
    slices_.clear();
    return INVALID_INDEX_FORMAT;
  }
  slices_ = std::move(loaded);
  SetFileInfo(file_size, content_md5);
  Print(*options_, "Load exist slice success.\n");
  PrintSliceTable();
  return SUCCESSED;
}

bool SliceManager::FlushAllSlices() {
  bool ok = true;
  for (const auto& s : slices_) {
    if (!s->FlushCache()) ok = false;
  }
  return ok;
}

Result SliceManager::VerifyHash(bool check) {
  Result result = SUCCESSED;
  if (file_size_ != -1) {
    int64_t sum = CompletedBytes();
    if (sum != file_size_) {
      Print(*options_, "Slices total size(%lld) not qualified(%lld).\n", static_cast<long long>(sum),
            static_cast<long long>(file_size_));
      return SLICE_DOWNLOAD_FAILED;
    }
  } else {
    result = NOT_CLEARLY_RESULT;
  }
  std::optional<HashType> checked = check ? CheckedHashType() : std::nullopt;
  bool report = check && static_cast<bool>(options_->digest_functor);
  if (!checked && !report) return result;
  TargetFile* file = target_file_.get();
  std::string path = file ? file->path() : Drask::TmpFilePath(options_->target_file_path);
  // Most of the file was hashed while it was written; a failed or missing prefix hash
  // falls back to reading the whole file.
  std::unique_ptr<PrefixHasher> hasher = std::move(hasher_);
  std::optional<std::string> digest;  // of hash_type, for the digest functor
  auto hash_file = [&](HashType type) {
    std::optional<std::string> d;
    if (hasher && hasher_type_ == type) {
      d = hasher->Finish(stop_);
      hasher.reset();
    }
    if (!d && (stop_ == nullptr || !stop_->IsSet())) d = HashFile(file, path, type, stop_);
    if (d && type == options_->hash_type) digest = d;
    return d;
  };
  if (checked) {
    Result verdict = CheckHash(hash_file);
    if (verdict != SUCCESSED) return verdict;
    result = SUCCESSED;
  }
  if (report) {
    if (!digest) digest = hash_file(options_->hash_type);
    // Without a digest the caller reads the file itself; the download still stands.
    if (digest) options_->digest_functor(*digest);
  }
  return result;
}

Result SliceManager::CheckHash(const std::function<std::optional<std::string>(HashType)>& hash_file) {
  if (!options_->hash_value.empty()) {
    Print(*options_, "Start calculate temp file hash.\n");
    auto hash = hash_file(options_->hash_type);
    if (!hash) {
      Print(*options_, "Calculate temp file hash failed.\n");
      return CALCULATE_HASH_FAILED;
    }
    Print(*options_, "Temp file hash: %s.\n", hash->c_str());
    if (EqualsNoCase(*hash, options_->hash_value)) {
      Print(*options_, "Hash check passed.\n");
      return SUCCESSED;
    }
    Print(*options_, "Hash check not pass.\n");
    return HASH_VERIFY_NOT_PASS;
  }
  Print(*options_, "Start calculate temp file md5.\n");
  auto md5 = hash_file(HashType::kMd5);
  if (!md5) {
    Print(*options_, "Calculate temp file md5 failed.\n");
    return CALCULATE_HASH_FAILED;
  }
  Print(*options_, "Temp file md5: %s.\n", md5->c_str());
  if (ContentMd5Matches(content_md5_, *md5)) {
    Print(*options_, "Hash check passed.\n");
    return SUCCESSED;
  }
  Print(*options_, "Hash check not pass.\n");
  return HASH_VERIFY_NOT_PASS;
}

Result SliceManager::FinishDownload(bool check, CURLM* multi) {
  Print(*options_, "Start flushing cache to disk.\n");
  Result stop_result = SUCCESSED;
  for (const auto& s : slices_) {
    Result r = s->Stop(multi);
    if (r != SUCCESSED) stop_result = r;
  }
  auto flush_index = [this] {
    if (!FlushIndexFile()) Print(*options_, "Flush index file failed.\n");
  };
  // A file that is not synced goes into place without a new index (that would mean a sync
  // of the whole file): the last one claims only bytes on disk, so a rerun after a power
  // loss resumes from there. A file that stays behind gets its index.
  const bool indexed = stop_result != SUCCESSED || options_->sync_to_disk;
  if (indexed) flush_index();
  auto stays = [&](Result r) {
    if (!indexed) flush_index();
    return r;
  };
  if (stop_result != SUCCESSED) return stop_result;
  if (check) {
    Result r = VerifyHash(true);
    if (r != SUCCESSED) return stays(r);
  }
  if (!target_file_) return RENAME_TMP_FILE_FAILED;
  int err = 0;
  if (target_file_->Rename(options_->target_file_path, &err)) {
    // An unsynced download may never have written an index: none to remove is no failure.
    if (index_path_.empty() || (::unlink(index_path_.c_str()) != 0 && errno != ENOENT)) {
      Print(*options_, "Remove index file failed.\n");
    }
    Print(*options_, "Flush cache to disk successful.\n");
    return SUCCESSED;
  }
  Print(*options_, "Rename file failed, GLE: %u, %s => %s.\n", static_cast<unsigned>(err), target_file_->path().c_str(),
        options_->target_file_path.c_str());
  return stays(RENAME_TMP_FILE_FAILED);
}

}  // namespace drask::detail
