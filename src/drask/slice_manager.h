// The slices of one download, and what they share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drask/disk_writer.h"
#include "drask/drask.h"
#include "drask/prefix_hasher.h"
#include "drask/slice.h"
#include "drask/stop_event.h"
#include "drask/target_file.h"

namespace drask::detail {

// Bounds of a cut: a slice policy that asks for more slices gets slices of at least
// kMinBoundedSliceSize bytes, and never more than kMaxSlices of them.
inline constexpr int64_t kMaxSlices = 10000;
inline constexpr int64_t kMinBoundedSliceSize = 64 * 1024;

// The resume index (<target>.efdindex) starts with this, followed by JSON (docs/drask.md).
inline constexpr char kIndexMagic[] = "DRASK:EASY-FILE-DOWNLOAD(2.0)";

// The slices of one download, its temporary file, index, cache buffers, disk writer and
// prefix hasher. Owned by the download's worker, which calls everything but the calls
// marked otherwise; file_size(), CompletedBytes() and WrittenPrefix() are also read by
// the reporters and the hash thread. The slices list is replaced only before the transfer
// starts; during it the worker only inserts (SplitSlice), under slices_mu_, which those
// readers take.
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
  // Cuts `slice`'s range at `at` (a byte past what it received): the slice keeps the bytes
  // before it, a new idle slice (the next free index) after it in the list takes the rest.
  std::shared_ptr<Slice> SplitSlice(Slice* slice, int64_t at);
  Result LoadExistSlice(int64_t file_size, const std::string& content_md5);
  bool FlushIndexFile();
  // The index as it stands now, counting only bytes already handed to the file.
  std::string IndexText() const;
  // Also on the index writer's thread. Syncs the temporary file, then writes `text` as the index: capacities recorded
  // in an index are on disk before the index is.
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
  // Any thread. Cache buffers are reused from slice to slice rather than allocated (and faulted in)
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
  // While the file is hashed as it is written (and the hash can read it): the microseconds
  // the hash has waited for bytes so far.
  std::optional<int64_t> PrefixHashWaitedUs() const;
  // Any thread. A slice's bytes reached the disk, or were dropped from `begin` on.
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
  // Guards slices_ against the worker's inserts for the other threads' reads. A leaf: held
  // only to walk the list and read the slices' atomics.
  mutable std::mutex slices_mu_;
  std::shared_ptr<TargetFile> target_file_;
  std::unique_ptr<DiskWriter> writer_;
  std::unique_ptr<PrefixHasher> hasher_;
  HashType hasher_type_ = HashType::kMd5;
  std::mutex buffers_mu_;  // a leaf, taken inside a slice's lock
  std::vector<std::pair<int64_t, std::unique_ptr<char[]>>> buffers_;
};

}  // namespace drask::detail
