#include "drask/slice_manager.h"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <new>

#include "base/text.h"
#include "drask/file_ops.h"
#include "drask/hasher.h"
#include "drask/print.h"

namespace drask::detail {

namespace {

// Content-MD5 is base64 of the digest by its standard; some servers send hexadecimal.
bool ContentMd5Matches(const std::string& header, const std::string& hex_md5) {
  if (base::EqualsIgnoreCase(header, hex_md5)) return true;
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

SliceManager::SliceManager(const Options* options, std::string redirect_url, StopEvent* stop)
    : options_(options), redirect_url_(std::move(redirect_url)), stop_(stop) {
  index_path_ = Drask::IndexFilePath(options_->target_file_path);
}

SliceManager::~SliceManager() {
  // The writer ends first, having written what was queued: its jobs name slices and wake the
  // hasher. The hasher reads the slices' progress, so it ends before they go.
  writer_.reset();
  hasher_.reset();
  slices_.clear();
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
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[static_cast<size_t>(size)]);
  // Fresh memory is faulted in page by page by the first copies into it, each fault a trap
  // that costs far more on a virtual machine than the copy; one call maps it all at once.
  // Where the kernel does not know the call, the copies fault the pages in as before.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto first = (reinterpret_cast<uintptr_t>(buffer.get()) + page - 1) / page * page;
  const auto last = (reinterpret_cast<uintptr_t>(buffer.get()) + static_cast<uintptr_t>(size)) / page * page;
  if (buffer && last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
  return buffer;
}

void SliceManager::GiveBuffer(std::unique_ptr<char[]> buffer, int64_t size) {
  if (!buffer || size < 1) return;
  std::lock_guard<std::mutex> g(buffers_mu_);
  // Two for each connection: the buffers of a finished slice wait here for the next one,
  // also while several slices end together. Their sizes are shares of the cache, so the
  // pool never holds much more than the cache itself.
  const size_t keep = 2 * static_cast<size_t>(std::max(options_->thread_num, 2));
  if (buffers_.size() < keep) buffers_.emplace_back(size, std::move(buffer));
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
  std::lock_guard<std::mutex> g(slices_mu_);
  int64_t prefix = 0;
  for (const auto& s : slices_) {
    int64_t capacity = s->capacity();
    if (s->end() == -1 || capacity < s->end() - s->begin() + 1) return s->begin() + capacity;
    prefix = s->end() + 1;
  }
  return prefix;
}

std::optional<int64_t> SliceManager::PrefixHashWaitedUs() const {
  // A hash that cannot read the file holds nothing back.
  if (!hasher_ || hasher_->Failed()) return std::nullopt;
  return hasher_->WaitedUs();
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

std::shared_ptr<Slice> SliceManager::SplitSlice(Slice* slice, int64_t at) {
  int32_t index = 0;
  size_t pos = slices_.size();
  for (size_t i = 0; i < slices_.size(); ++i) {
    index = std::max(index, slices_[i]->index());
    if (slices_[i].get() == slice) pos = i;
  }
  const int64_t end = slice->end();
  if (pos == slices_.size() || end == -1 || at <= slice->begin() + slice->received() || at > end) return nullptr;
  auto part = std::make_shared<Slice>(this, index + 1, at, end, 0);
  {
    std::lock_guard<std::mutex> g(slices_mu_);
    slice->ShrinkEnd(at - 1);
    slices_.insert(slices_.begin() + static_cast<std::ptrdiff_t>(pos + 1), part);
  }
  Print(*options_, "Slice<%d> split: slice<%d> takes %lld-%lld.\n", slice->index(), part->index(),
        static_cast<long long>(at), static_cast<long long>(end));
  return part;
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
  std::lock_guard<std::mutex> g(slices_mu_);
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
    if (base::EqualsIgnoreCase(*hash, options_->hash_value)) {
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
