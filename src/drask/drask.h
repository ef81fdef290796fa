// Resumable multi-connection HTTP(S) file downloader.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>

namespace drask {

enum Result : int32_t {
  SUCCESSED = 0,
  UNKNOWN_ERROR = 1,
  INVALID_URL = 2,
  INVALID_INDEX_FORMAT = 3,
  INVALID_TARGET_FILE_PATH = 4,
  INVALID_THREAD_NUM = 5,
  INVALID_HASH_POLICY = 6,
  INVALID_SLICE_POLICY = 7,
  INVALID_NETWORK_CONN_TIMEOUT = 8,
  INVALID_NETWORK_READ_TIMEOUT = 9,
  INVALID_FETCH_FILE_INFO_RETRY_TIMES = 10,
  ALREADY_DOWNLOADING = 11,
  CANCELED = 12,
  RENAME_TMP_FILE_FAILED = 13,
  OPEN_INDEX_FILE_FAILED = 14,
  TMP_FILE_EXPIRED = 15,
  INIT_CURL_FAILED = 16,
  INIT_CURL_MULTI_FAILED = 17,
  SET_CURL_OPTION_FAILED = 18,
  ADD_CURL_HANDLE_FAILED = 19,
  CREATE_TARGET_FILE_FAILED = 20,
  CREATE_TMP_FILE_FAILED = 21,
  OPEN_TMP_FILE_FAILED = 22,
  URL_DIFFERENT = 23,
  TMP_FILE_SIZE_ERROR = 24,
  TMP_FILE_CANNOT_RW = 25,
  FLUSH_TMP_FILE_FAILED = 26,
  UPDATE_INDEX_FILE_FAILED = 27,
  SLICE_DOWNLOAD_FAILED = 28,
  HASH_VERIFY_NOT_PASS = 29,
  CALCULATE_HASH_FAILED = 30,
  FETCH_FILE_INFO_FAILED = 31,
  REDIRECT_URL_DIFFERENT = 32,
  NOT_CLEARLY_RESULT = 33,
};

// What Drask::state() reports.
enum class State : int32_t {
  kIdle = 0,         // no download runs (also before the first start)
  kDownloading = 1,  // a download runs
  kPaused = 2,       // a download is held by pause()
};

// How a file of known size, served with ranges, is cut into slices.
enum class SlicePolicy : int32_t {
  kAutomatic = 0,   // 10 MiB slices above 15 MiB, else one slice
  kFixedSize = 1,   // slices of slice_policy_value bytes
  kFixedCount = 2,  // slice_policy_value slices, the last one takes the rest
};

// When the finished file's hash is checked.
enum class HashPolicy : int32_t {
  kAlways = 0,           // whenever an expected hash is known
  kUnknownSizeOnly = 1,  // only when the server stated no size
  kNever = 2,            // (any other value means never as well)
};

// Kind of the expected hash (hash_value).
enum class HashType : int32_t {
  kMd5 = 0,
  kCrc32 = 1,  // IEEE 802.3, 8 hex digits
  kSha1 = 2,
  kSha256 = 3,
};

// What happens to the data of an unfinished slice when its transfer is taken down.
enum class SliceCachePolicy : int32_t {
  kDiscardUnfinished = 0,  // any unfinished slice starts its range over
  kDiscardFailed = 1,      // only a failed slice does; a stopped one keeps its bytes
  kKeepAll = 2,            // every slice keeps its bytes
};

// The code's name ("SUCCESSED", "CANCELED", ...); "UNKNOWN" for values outside the set.
const char* GetResultString(Result r);

using ResultFunctor = std::function<void(Result)>;
using ProgressFunctor = std::function<void(int64_t total, int64_t completed)>;
using SpeedFunctor = std::function<void(int64_t bytes)>;
using VerboseFunctor = std::function<void(const std::string&)>;
// Lower-case hex digest (of hash_type) of the finished file.
using DigestFunctor = std::function<void(const std::string&)>;

struct Options {
  bool redirect_url_check = true;
  bool content_md5_check = false;
  bool fetch_file_info_head = true;
  int32_t thread_num = 1;
  int32_t disk_cache_size = 20971520;
  int32_t max_speed = -1;
  int32_t min_speed = -1;
  int32_t min_speed_duration = 0;
  int32_t tmp_file_expired_time = -1;
  int32_t fetch_file_info_retry_times = 1;
  int32_t network_conn_timeout = 3000;
  int32_t slice_max_failed_times = 3;
  SlicePolicy slice_policy = SlicePolicy::kAutomatic;
  // Slice size (kFixedSize) or count (kFixedCount). A file is cut into at most 10,000
  // slices: a value that asks for more gets slices of equal size, at least 64 KiB each.
  int64_t slice_policy_value = 0;
  HashPolicy hash_policy = HashPolicy::kAlways;
  HashType hash_type = HashType::kMd5;
  std::string hash_value;
  ResultFunctor result_functor;
  ProgressFunctor progress_functor;
  SpeedFunctor speed_functor;
  VerboseFunctor verbose_functor;
  std::string url;
  std::string target_file_path;
  std::map<std::string, std::string> http_headers;
  std::string proxy;
  SliceCachePolicy slice_cache_policy = SliceCachePolicy::kDiscardUnfinished;
  // An extra CA certificate file trusted besides the system's (verification is always on).
  std::string ca_file;
  // Receives the digest of the finished file (kind: hash_type), whether or not a
  // hash_value is checked, just before the file is moved onto the target. The file is
  // hashed while it is written, so a caller need not read it again.
  DigestFunctor digest_functor;
  // Sync the finished file before it is moved into place, so a power loss never leaves a
  // target naming bytes that are not on disk. A caller that checks every finished file's
  // digest before use can leave the pages to the kernel instead, as other download tools
  // do: a torn file then fails its check. Indexes only ever claim synced bytes either way.
  bool sync_to_disk = true;
  // How often the resume index is written during the transfer, in milliseconds.
  int32_t index_interval_ms = 10000;
};

// One engine runs at most one download at a time. Callbacks run on the engine's own threads
// (docs/drask.md says which). Each download runs as a job of base::JobRunner::Process(); once
// that runner is told to stop, running downloads end as CANCELED and start reports CANCELED.
// Destroying a Drask stops its download and waits for the worker to end; from the result
// callback it only stops it (the runner joins the worker). Do not destroy it from the other
// callbacks.
class Drask {
 public:
  Drask();
  ~Drask();
  Drask(const Drask&) = delete;
  Drask& operator=(const Drask&) = delete;

  // Begins one download and returns at once; the future yields what on_result receives.
  // A start right after stop is accepted; its worker waits for the previous one to end first.
  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultFunctor on_result = nullptr, ProgressFunctor on_progress = nullptr,
                                   SpeedFunctor on_speed = nullptr);
  void stop();
  void pause();
  void resume();
  State state() const;

  // Setters change the options of the next start; a running download keeps its own copy.
  Result setThreadNum(int32_t num);
  void setDiskCacheSize(int32_t bytes);
  void setMaxSpeed(int32_t bytes_per_second);
  void setMinSpeed(int32_t bytes_per_second, int32_t duration_seconds);
  void setTmpFileExpiredTime(int32_t seconds);
  Result setFetchFileInfoRetryTimes(int32_t times);
  Result setNetworkConnTimeout(int32_t ms);
  void setSliceMaxFailedTimes(int32_t times);
  Result setSlicePolicy(SlicePolicy policy, int64_t value);
  Result setHashPolicy(HashPolicy policy);
  void setHash(HashType hash_type, const std::string& hash_value);
  void setRedirectUrlCheck(bool on);
  void setContentMd5Check(bool on);
  void setFetchFileInfoHead(bool head);
  void setHttpHeaders(const std::map<std::string, std::string>& headers);
  void setProxy(const std::string& proxy);
  void setCaFile(const std::string& path);
  void setSliceCachePolicy(SliceCachePolicy policy);
  void setVerboseFunctor(VerboseFunctor f);
  void setDigestFunctor(DigestFunctor f);
  void setSyncToDisk(bool on);
  // Values below 1 ms count as 1 ms.
  void setIndexInterval(int32_t ms);

  Options options() const;

  // Paths derived from an absolute target path.
  static std::string TmpFilePath(const std::string& target_file_path);
  static std::string IndexFilePath(const std::string& target_file_path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drask
