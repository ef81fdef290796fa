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

// The code's name ("SUCCESSED", "CANCELED", ...); "UNKNOWN" for values outside the set.
const char* GetResultString(Result r);

using ResultFunctor = std::function<void(Result)>;
using ProgressFunctor = std::function<void(int64_t total, int64_t completed)>;
using SpeedFunctor = std::function<void(int64_t bytes)>;
using VerboseFunctor = std::function<void(const std::string&)>;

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
  int32_t slice_policy = 0;  // 0 automatic, 1 fixed size, 2 fixed count
  int64_t slice_policy_value = 0;
  int32_t hash_policy = 0;  // 0 always, 1 only for unknown size, other values never
  int32_t hash_type = 0;    // 0 MD5, 1 CRC-32, 2 SHA-1, 3 SHA-256
  std::string hash_value;
  ResultFunctor result_functor;
  ProgressFunctor progress_functor;
  SpeedFunctor speed_functor;
  VerboseFunctor verbose_functor;
  std::string url;
  std::string target_file_path;
  std::map<std::string, std::string> http_headers;
  std::string proxy;
  // 0: a taken-down unfinished slice loses its data; 1: only a failed one does; 2: none does.
  int32_t slice_cache_policy = 0;
  // An extra CA certificate file trusted besides the system's (verification is always on).
  std::string ca_file;
};

// One engine runs at most one download at a time. Callbacks run on the engine's own threads.
// Destroying a Drask stops its download and waits for the worker to end (do not destroy it
// from one of its own callbacks).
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
  // 0 idle, 1 downloading, 2 paused.
  int32_t state() const;

  // Setters change the options of the next start; a running download keeps its own copy.
  Result setThreadNum(int32_t num);
  void setDiskCacheSize(int32_t bytes);
  void setMaxSpeed(int32_t bytes_per_second);
  void setMinSpeed(int32_t bytes_per_second, int32_t duration_seconds);
  void setTmpFileExpiredTime(int32_t seconds);
  Result setFetchFileInfoRetryTimes(int32_t times);
  Result setNetworkConnTimeout(int32_t ms);
  void setSliceMaxFailedTimes(int32_t times);
  Result setSlicePolicy(int32_t policy, int64_t value);
  Result setHashPolicy(int32_t policy);
  void setHash(int32_t hash_type, const std::string& hash_value);
  void setRedirectUrlCheck(bool on);
  void setContentMd5Check(bool on);
  void setFetchFileInfoHead(bool head);
  void setHttpHeaders(const std::map<std::string, std::string>& headers);
  void setProxy(const std::string& proxy);
  void setCaFile(const std::string& path);
  void setSliceCachePolicy(int32_t policy);
  void setVerboseFunctor(VerboseFunctor f);

  Options options() const;

  // Paths derived from an absolute target path.
  static std::string TmpFilePath(const std::string& target_file_path);
  static std::string IndexFilePath(const std::string& target_file_path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace drask
