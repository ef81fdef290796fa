#include "drask/drask.h"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/curl.h"
#include "base/jobs.h"
#include "base/text.h"
#include "drask/file_info.h"
#include "drask/file_ops.h"
#include "drask/print.h"
#include "drask/slice_manager.h"
#include "drask/target_path.h"

namespace drask {

const char* GetResultString(Result r) {
  static const char* const kNames[] = {
      "SUCCESSED",
      "UNKNOWN_ERROR",
      "INVALID_URL",
      "INVALID_INDEX_FORMAT",
      "INVALID_TARGET_FILE_PATH",
      "INVALID_THREAD_NUM",
      "INVALID_HASH_POLICY",
      "INVALID_SLICE_POLICY",
      "INVALID_NETWORK_CONN_TIMEOUT",
      "INVALID_NETWORK_READ_TIMEOUT",
      "INVALID_FETCH_FILE_INFO_RETRY_TIMES",
      "ALREADY_DOWNLOADING",
      "CANCELED",
      "RENAME_TMP_FILE_FAILED",
      "OPEN_INDEX_FILE_FAILED",
      "TMP_FILE_EXPIRED",
      "INIT_CURL_FAILED",
      "INIT_CURL_MULTI_FAILED",
      "SET_CURL_OPTION_FAILED",
      "ADD_CURL_HANDLE_FAILED",
      "CREATE_TARGET_FILE_FAILED",
      "CREATE_TMP_FILE_FAILED",
      "OPEN_TMP_FILE_FAILED",
      "URL_DIFFERENT",
      "TMP_FILE_SIZE_ERROR",
      "TMP_FILE_CANNOT_RW",
      "FLUSH_TMP_FILE_FAILED",
      "UPDATE_INDEX_FILE_FAILED",
      "SLICE_DOWNLOAD_FAILED",
      "HASH_VERIFY_NOT_PASS",
      "CALCULATE_HASH_FAILED",
      "FETCH_FILE_INFO_FAILED",
      "REDIRECT_URL_DIFFERENT",
      "NOT_CLEARLY_RESULT",
  };
  int32_t v = static_cast<int32_t>(r);
  if (v < 0 || v >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "UNKNOWN";
  return kNames[v];
}

namespace detail {
namespace {

// Calls progress_functor every 500 ms until the stop event is set.
class ProgressHandler {
 public:
  ProgressHandler(const Options* options, SliceManager* manager, StopEvent* stop)
      : thread_([options, manager, stop] {
          while (!stop->WaitFor(std::chrono::milliseconds(500))) {
            options->progress_functor(manager->file_size(), manager->CompletedBytes());
          }
        }) {}
  ~ProgressHandler() { thread_.join(); }

 private:
  std::thread thread_;
};

// Calls speed_functor every second with the bytes gained since the previous report.
class SpeedHandler {
 public:
  SpeedHandler(const Options* options, SliceManager* manager, StopEvent* stop)
      : thread_([options, manager, stop, last = manager->CompletedBytes()]() mutable {
          while (!stop->WaitFor(std::chrono::milliseconds(1000))) {
            int64_t sum = manager->CompletedBytes();
            if (sum >= last) {
              options->speed_functor(sum - last);
              last = sum;
            }
          }
        }) {}
  ~SpeedHandler() { thread_.join(); }

 private:
  std::thread thread_;
};

// Syncs the temporary file and writes the resume index on a thread of its own, so the
// transfer loop never waits for the disk. Only the newest index waiting is written; the
// destructor writes what is still waiting and ends the thread.
class IndexWriter {
 public:
  explicit IndexWriter(SliceManager* manager) : manager_(manager), thread_([this] { Run(); }) {}
  ~IndexWriter() {
    {
      std::lock_guard<std::mutex> g(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  void Post(std::string text) {
    {
      std::lock_guard<std::mutex> g(mu_);
      pending_ = std::move(text);
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      cv_.wait(g, [this] { return done_ || pending_.has_value(); });
      if (pending_) {
        std::string text = std::move(*pending_);
        pending_.reset();
        g.unlock();
        manager_->WriteIndex(text);
        g.lock();
        continue;
      }
      if (done_) return;
    }
  }

  SliceManager* manager_;
  std::mutex mu_;  // a leaf: released while the index is written
  std::condition_variable cv_;
  std::optional<std::string> pending_;
  bool done_ = false;
  std::thread thread_;
};

// How many connections the transfer may use. The finish cannot come before the hash has
// read every byte in order, so while one connection brings bytes faster than the hash of
// the file as it is written takes them, more connections would only leave bytes for the
// hash after the transfer (and slow the front it reads). The transfer starts on one
// connection and goes to all of them, for good, once the hash has waited for bytes for a
// quarter of a window. Without such a hash every connection starts at once. Worker only.
class ConnectionRamp {
 public:
  ConnectionRamp(const SliceManager* manager, int32_t thread_num, int64_t now_ms)
      : manager_(manager), thread_num_(thread_num), since_ms_(now_ms) {
    std::optional<int64_t> waited = manager_->PrefixHashWaitedUs();
    full_ = thread_num_ <= 1 || !waited;
    waited_us_ = waited.value_or(0);
  }
  int32_t limit() const { return full_ ? thread_num_ : 1; }
  void Update(int64_t now_ms) {
    if (full_ || now_ms - since_ms_ < kWindowMs) return;
    std::optional<int64_t> waited = manager_->PrefixHashWaitedUs();
    if (!waited || (*waited - waited_us_) * 4 >= (now_ms - since_ms_) * 1000) {
      full_ = true;
      return;
    }
    waited_us_ = *waited;
    since_ms_ = now_ms;
  }

 private:
  // Short against a slow link's start: such a link keeps the hash waiting from the first byte.
  static constexpr int64_t kWindowMs = 50;
  const SliceManager* manager_;
  int32_t thread_num_;
  int64_t since_ms_;   // the window's start
  int64_t waited_us_;  // the hash's waiting at the window's start
  bool full_ = true;
};

}  // namespace

// One download.
class EntryHandler {
 public:
  explicit EntryHandler(Options options) : options_(std::move(options)) {}

  // The download, on its job's thread. `runner_stop` is the runner's stop: the program is
  // ending, and the download stops as after stop().
  Result Execute(const base::StopToken* runner_stop) {
    worker_ = std::this_thread::get_id();
    runner_stop_ = runner_stop;
    Result result = Run();
    if (result != SUCCESSED && canceled_.load()) result = CANCELED;
    if (result == SUCCESSED) Print(options_, "All success!\n");
    state_ = State::kIdle;
    stop_.Set();
    speed_.reset();
    progress_.reset();
    manager_.reset();
    probe_.reset();
    if (options_.result_functor) options_.result_functor(result);
    return result;
  }

  // Marks the end of the job's work with this download: nothing of it runs after.
  void Ended() {
    {
      std::lock_guard<std::mutex> g(ended_mu_);
      ended_ = true;
    }
    ended_cv_.notify_all();
  }

  void WaitEnded() {
    std::unique_lock<std::mutex> g(ended_mu_);
    ended_cv_.wait(g, [this] { return ended_; });
  }

  // Whether the caller is this download's worker (one of its callbacks).
  bool OnWorker() const { return worker_.load() == std::this_thread::get_id(); }

  void Begin() {
    stop_.Clear();
    canceled_ = false;
    paused_ = false;
    state_ = State::kDownloading;
  }

  void Stop() {
    canceled_ = true;
    stop_.Set();
    {
      std::lock_guard<std::mutex> g(multi_mu_);
      if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }
    state_ = State::kIdle;
  }

  void Pause() {
    if (!has_manager_.load()) return;
    State expected = State::kDownloading;
    if (state_.compare_exchange_strong(expected, State::kPaused)) paused_ = true;
  }

  void Resume() {
    if (!has_manager_.load()) return;
    State expected = State::kPaused;
    if (state_.compare_exchange_strong(expected, State::kDownloading)) paused_ = false;
  }

  State state() const { return state_.load(); }

 private:
  struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };

  Result Run() {
    Print(options_, "URL: %s.\n", options_.url.c_str());
    Print(options_, "Thread number: %d.\n", options_.thread_num);
    Print(options_, "Disk Cache Size: %ld.\n", static_cast<long>(options_.disk_cache_size));
    Print(options_, "Target file path: %s.\n", options_.target_file_path.c_str());
    Print(options_, "Fetching file size...\n");
    FileInfo info;
    int failed = 0;
    for (;;) {
      if (RunnerStopping() || canceled_.load()) return CANCELED;
      if (!probe_) probe_.reset(curl_easy_init());
      info = FileInfo{};
      if (probe_ && FetchFileInfo(probe_.get(), options_, options_.url, info, &canceled_)) break;
      ++failed;
      if (failed > options_.fetch_file_info_retry_times || canceled_.load()) {
        Print(options_, "Fetch file size failed.\n");
        return FETCH_FILE_INFO_FAILED;
      }
      Print(options_, "Fetching file size failed, retry...\n");
    }
    Print(options_, "File size: %lld.\n", static_cast<long long>(info.file_size));
    if (info.file_size == 0) return FinishEmptyFile(info);
    Print(options_, "Content MD5: %s.\n", info.content_md5.c_str());
    Print(options_, "Redirect URL: %s.\n", info.redirect_url.c_str());
    manager_ = std::make_shared<SliceManager>(&options_, info.redirect_url, &stop_);
    has_manager_ = true;
    if (manager_->LoadExistSlice(info.file_size, info.content_md5) != SUCCESSED) {
      manager_->SetFileInfo(info.file_size, info.content_md5);
      Result r = manager_->GenerateSlices(info.accept_ranges);
      if (r != SUCCESSED) return r;
    }
    if (manager_->AllComplete()) {
      Print(options_, "All of slices have been downloaded.\n");
      // Still verified: an earlier run may have stopped at a failed hash check.
      return manager_->FinishDownload(true, nullptr);
    }
    return TransferLoop();
  }

  // An empty file is checked like any other and moved into place: an existing target is
  // replaced only by a file known to be good, never truncated first.
  Result FinishEmptyFile(const FileInfo& info) {
    const std::string tmp = Drask::TmpFilePath(options_.target_file_path);
    if (!CreateFixedSizeFile(tmp, 0)) return CREATE_TARGET_FILE_FAILED;
    SliceManager check(&options_, info.redirect_url, &stop_);
    check.SetFileInfo(0, info.content_md5);
    Result r = check.VerifyHash(true);
    if (r != SUCCESSED) {
      ::unlink(tmp.c_str());
      return r;
    }
    TargetFile file(tmp, options_.sync_to_disk);
    int err = 0;
    if (!file.Open() || !file.Rename(options_.target_file_path, &err)) {
      Print(options_, "Rename file failed, GLE: %u, %s => %s.\n", static_cast<unsigned>(err), tmp.c_str(),
            options_.target_file_path.c_str());
      ::unlink(tmp.c_str());
      return CREATE_TARGET_FILE_FAILED;
    }
    return SUCCESSED;
  }

  // A slice's share of the cache is split in two buffers: one fills while the other is
  // on its way to the disk. Writes larger than a few MiB are no faster, and smaller
  // buffers keep the memory low while a finished slice's last buffer is still written.
  static constexpr int64_t kMaxCacheBuffer = 2 * 1024 * 1024;
  Result StartSlice(Slice* s, CURLM* multi, int64_t cache, int64_t speed) {
    s->status = SliceStatus::kPicked;
    return s->Start(multi, std::min(cache / 2, kMaxCacheBuffer), speed);
  }

  Slice* PickNext() {
    auto& slices = manager_->slices();
    for (auto& s : slices) {
      if (s->status.load() == SliceStatus::kIdle) return s.get();
    }
    for (auto& s : slices) {
      if (s->status.load() == SliceStatus::kFailed) {
        if (s->failed_times < options_.slice_max_failed_times) {
          Print(options_, "Re-download slice<%d>.\n", s->index());
          return s.get();
        }
        return nullptr;
      }
    }
    for (auto& s : slices) {
      if (s->status.load() == SliceStatus::kDownloading) return nullptr;
    }
    for (auto& s : slices) {
      if (s->status.load() != SliceStatus::kOpenEndDone) continue;
      if (manager_->file_size() == -1 || manager_->VerifyHash(false) == SUCCESSED) {
        s->status = SliceStatus::kCompleted;
        return nullptr;
      }
      // An open-ended transfer that ended short counts as a failure, so it cannot loop.
      ++s->failed_times;
      if (s->failed_times < options_.slice_max_failed_times) {
        Print(options_, "Re-download slice<%d>.\n", s->index());
        return s.get();
      }
      s->status = SliceStatus::kFailed;
      return nullptr;
    }
    return nullptr;
  }

  void HandleFinished(CURLM* multi) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Slice* slice = nullptr;
      for (auto& s : manager_->slices()) {
        if (s->curl() == msg->easy_handle) slice = s.get();
      }
      if (slice == nullptr) continue;
      CURLcode code = msg->data.result;
      if (slice->end() != -1 && slice->IsComplete()) {
        // Every byte of the range is in, whatever the connection did afterwards.
        slice->status = SliceStatus::kCompleted;
      } else if (code != CURLE_OK) {
        Print(options_, "Slice<%d> download failed %ld(%s).\n", slice->index(), static_cast<long>(code),
              curl_easy_strerror(code));
        slice->status = SliceStatus::kFailed;
        ++slice->failed_times;
      } else if (slice->end() != -1) {
        slice->status = SliceStatus::kFailed;
        ++slice->failed_times;
      } else {
        slice->status = SliceStatus::kOpenEndDone;
      }
      // The transfer goes on with the next slice while this one's last bytes are written.
      slice->Stop(multi, false);
    }
  }

  // What a free connection does when no slice waits: it takes part of a running range.
  // The running slice expected to end last gives away its far end; both parts should end
  // together, so with the speeds known the cut follows them (a slow connection keeps
  // little) and else the rest is halved. A part below the minimum is not worth a request;
  // then a slice whose connection is far slower than the fastest is given up (its bytes
  // kept) and started again on a new connection, at most kMaxSlowRestarts times.
  static constexpr int64_t kMinSplit = 1024 * 1024;      // cut in halves
  static constexpr int64_t kMinSpeedSplit = 256 * 1024;  // cut by the speeds
  static constexpr int64_t kMinKept = 128 * 1024;        // what a connection may have in flight
  static constexpr int32_t kMaxSlowRestarts = 2;
  Slice* TakeFromRunning(CURLM* multi) {
    auto& slices = manager_->slices();
    if (manager_->file_size() < 0) return nullptr;
    int64_t fastest = -1;
    for (const auto& s : slices) {
      if (s->status.load() == SliceStatus::kDownloading) fastest = std::max(fastest, s->Speed());
    }
    auto left_of = [](const Slice& s) { return s.end() - s.begin() + 1 - s.received(); };
    // Milliseconds a slice still needs at its speed (at the fastest while its own is unknown).
    auto time_left = [&](const Slice& s) {
      int64_t speed = s.Speed() > 0 ? s.Speed() : fastest;
      return speed > 0 ? left_of(s) * 1000 / speed : left_of(s);
    };
    Slice* best = nullptr;
    for (const auto& s : slices) {
      if (s->status.load() != SliceStatus::kDownloading || s->end() == -1) continue;
      if (best == nullptr || time_left(*s) > time_left(*best)) best = s.get();
    }
    if (best == nullptr) return nullptr;
    const int64_t left = left_of(*best);
    const int64_t speed = best->Speed();
    const bool by_speed = speed >= 0 && fastest > 0 && speed < fastest;
    const int64_t min_part = by_speed ? kMinSpeedSplit : kMinSplit;
    if (left >= min_part + kMinKept && static_cast<int64_t>(slices.size()) < kMaxSlices) {
      int64_t kept = left / 2;
      if (by_speed) {
        kept = static_cast<int64_t>(static_cast<double>(left) * static_cast<double>(speed) /
                                    static_cast<double>(speed + fastest));
      }
      kept = std::clamp<int64_t>(kept, kMinKept, left - min_part);
      auto part = manager_->SplitSlice(best, best->begin() + best->received() + kept);
      return part ? part.get() : nullptr;
    }
    // Too little to cut: a connection far slower than the fastest, with more than a second
    // to go, is worth a new one.
    if (speed >= 0 && speed * 4 < fastest && time_left(*best) > 1000 && best->slow_restarts < kMaxSlowRestarts) {
      ++best->slow_restarts;
      Print(options_, "Slice<%d> too slow (%lld B/s), restarting.\n", best->index(), static_cast<long long>(speed));
      // Idle, its transfer is taken down keeping what it received.
      best->status = SliceStatus::kIdle;
      if (best->Stop(multi) != SUCCESSED) best->status = SliceStatus::kFailed;
      return best->status.load() == SliceStatus::kIdle ? best : nullptr;
    }
    return nullptr;
  }

  int64_t Shares() const {
    int64_t unfinished = 0;
    for (const auto& s : manager_->slices()) {
      if (s->status.load() != SliceStatus::kCompleted && !s->IsComplete()) ++unfinished;
    }
    return std::max<int64_t>(1, std::min<int64_t>(options_.thread_num, unfinished));
  }

  static int64_t Divide(int64_t value, int64_t parts) { return value < 0 ? -1 : value / std::max<int64_t>(parts, 1); }

  Result TransferLoop() {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) {
      Print(options_, "curl_multi_init failed.\n");
      return INIT_CURL_MULTI_FAILED;
    }
    {
      std::lock_guard<std::mutex> g(multi_mu_);
      multi_ = multi;
    }
    manager_->StartPrefixHash();
    Result result = Transfer(multi);
    if (result == SUCCESSED) {
      Print(options_, "Downloading end.\n");
      result = manager_->FinishDownload(true, multi);
    } else {
      // Take down whatever was started so nothing stays attached to the multi handle.
      for (auto& s : manager_->slices()) s->Stop(multi);
      manager_->FlushIndexFile();
    }
    {
      std::lock_guard<std::mutex> g(multi_mu_);
      multi_ = nullptr;
    }
    curl_multi_cleanup(multi);
    return result;
  }

  // Runs the transfers; SUCCESSED means "go on to the finish".
  Result Transfer(CURLM* multi) {
    auto& slices = manager_->slices();
    int64_t n = 0;
    for (auto& s : slices) {
      if (!s->IsComplete() && s->status.load() == SliceStatus::kIdle) ++n;
    }
    int64_t m = std::min<int64_t>(options_.thread_num, n);
    int64_t cache = m > 0 ? options_.disk_cache_size / m : options_.disk_cache_size;
    int64_t speed = m > 0 ? Divide(options_.max_speed, m) : options_.max_speed;
    Print(options_, "Disk cache per slice: %lld.\n", static_cast<long long>(cache));
    Print(options_, "Max speed per slice: %lld.\n", static_cast<long long>(speed));
    if (options_.thread_num < 1) {
      Print(options_, "No available slice.\n");
      return UNKNOWN_ERROR;
    }
    ConnectionRamp ramp(manager_.get(), options_.thread_num, base::SteadyMs());
    int started = 0;
    for (int i = 0; i < ramp.limit(); ++i) {
      Slice* s = nullptr;
      for (auto& c : slices) {
        if (c->status.load() == SliceStatus::kIdle) {
          s = c.get();
          break;
        }
      }
      if (s == nullptr) break;
      Result r = StartSlice(s, multi, cache, speed);
      if (r != SUCCESSED) {
        Print(options_, "Slice<%d> start downloading failed: %s.\n", s->index(), GetResultString(r));
        return r;
      }
      Print(options_, "Slice<%d> start downloading.\n", s->index());
      ++started;
    }
    if (started == 0) {
      Print(options_, "No available slice.\n");
      return UNKNOWN_ERROR;
    }
    if (options_.progress_functor) progress_ = std::make_unique<ProgressHandler>(&options_, manager_.get(), &stop_);
    if (options_.speed_functor) speed_ = std::make_unique<SpeedHandler>(&options_, manager_.get(), &stop_);

    IndexWriter index_writer(manager_.get());
    int running = 0;
    curl_multi_perform(multi, &running);
    Print(options_, "Start downloading.\n");
    int64_t last_flush = base::SteadyMs();
    running = std::max(running, started);
    for (;;) {
      while (paused_.load() && !stop_.IsSet() && !RunnerStopping()) stop_.WaitFor(std::chrono::milliseconds(50));
      if (RunnerStopping()) Stop();
      if (stop_.IsSet()) break;
      if (base::SteadyMs() - last_flush >= std::max(options_.index_interval_ms, 1)) {
        manager_->FlushAllSlices();
        index_writer.Post(manager_->IndexText());
        last_flush = base::SteadyMs();
      }
      // libcurl's own timer: a rate-limited transfer sleeps here instead of spinning.
      long timeout = -1;
      curl_multi_timeout(multi, &timeout);
      if (timeout < 0 || timeout > 1000) timeout = timeout < 0 ? 100 : 1000;
      CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(timeout), nullptr);
      if (mc != CURLM_OK) {
        Print(options_, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
        break;
      }
      mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        Print(options_, "curl_multi_fdset failed, code: %ld(%s).\n", static_cast<long>(mc), curl_multi_strerror(mc));
        break;
      }
      const int64_t now = base::SteadyMs();
      for (auto& s : slices) {
        if (s->status.load() == SliceStatus::kDownloading) s->SampleSpeed(now);
      }
      ramp.Update(now);
      if (running < options_.thread_num) {
        HandleFinished(multi);
        while (running < ramp.limit()) {
          Slice* s = PickNext();
          // A free connection and nothing left to start: it takes part of a running range.
          if (s == nullptr) s = TakeFromRunning(multi);
          if (s == nullptr) break;
          // Shares by the number of transfers that can still run together, so the slices
          // running at any moment never hold more than the total cache or speed between them.
          int64_t shares = Shares();
          Result r = StartSlice(s, multi, options_.disk_cache_size / shares, Divide(options_.max_speed, shares));
          if (r != SUCCESSED) {
            Print(options_, "Slice<%d> start downloading failed: %s.\n", s->index(), GetResultString(r));
            // A set-up that failed is a failed transfer of that slice.
            if (s->status.load() == SliceStatus::kDownloading) s->status = SliceStatus::kFailed;
            ++s->failed_times;
            if (running < 1) running = 1;
            break;
          }
          Print(options_, "Slice<%d> start downloading.\n", s->index());
          ++running;
        }
      }
      if (!(running > 0 || paused_.load())) break;
    }
    return SUCCESSED;
  }

  bool RunnerStopping() const { return runner_stop_ != nullptr && runner_stop_->stop_requested(); }

  Options options_;
  const base::StopToken* runner_stop_ = nullptr;  // the worker's own
  std::atomic<std::thread::id> worker_{};
  std::mutex ended_mu_;  // a leaf
  std::condition_variable ended_cv_;
  bool ended_ = false;  // guarded by ended_mu_
  StopEvent stop_;
  std::atomic<bool> canceled_{false};
  std::atomic<bool> paused_{false};
  std::atomic<State> state_{State::kIdle};
  std::atomic<bool> has_manager_{false};
  std::unique_ptr<CURL, CurlDeleter> probe_;
  std::shared_ptr<SliceManager> manager_;
  std::unique_ptr<ProgressHandler> progress_;
  std::unique_ptr<SpeedHandler> speed_;
  std::mutex multi_mu_;  // inside Drask::Impl::mu (stop); curl_multi_wakeup is all it covers
  CURLM* multi_ = nullptr;
};

}  // namespace detail

// Each download runs as a job of the process's runner (base::JobRunner::Process()), which
// joins it; ~Drask waits for it unless called from the download's own worker.
struct Drask::Impl {
  mutable std::mutex mu;  // first in the lock order: the API calls hold it while they stop or start a download
  Options options;
  std::shared_ptr<detail::EntryHandler> handler;
  std::string job;  // the runner's name for the newest download's job
};

namespace {

std::shared_future<Result> Immediate(Result r, const ResultFunctor& on_result) {
  // Reported the same way as a real download: asynchronously, through both channels.
  return std::async(std::launch::async,
                    [r, on_result] {
                      if (on_result) on_result(r);
                      return r;
                    })
      .share();
}

}  // namespace

Drask::Drask() : impl_(std::make_unique<Impl>()) { base::CurlGlobalInit(); }

Drask::~Drask() {
  std::shared_ptr<detail::EntryHandler> handler;
  std::string job;
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    handler = impl_->handler;
    job = impl_->job;
  }
  if (!handler) return;
  handler->Stop();
  // From the download's own callback the job ends after this returns; the runner joins it.
  if (handler->OnWorker()) return;
  // A download waits for the one before it, so the newest one's end is the end of all.
  handler->WaitEnded();
  // The job has only to return now.
  base::JobRunner::Process().Wait(job, base::DeadlineIn(std::chrono::seconds(10)));
}

std::shared_future<Result> Drask::start(const std::string& url, const std::string& target_file_path,
                                        ResultFunctor on_result, ProgressFunctor on_progress, SpeedFunctor on_speed) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->handler && impl_->handler->state() != State::kIdle) return Immediate(ALREADY_DOWNLOADING, on_result);
  if (url.empty()) return Immediate(INVALID_URL, on_result);
  auto target = detail::NormalizeTargetPath(target_file_path);
  if (!target) return Immediate(INVALID_TARGET_FILE_PATH, on_result);

  impl_->options.url = std::string(base::Trim(url, " "));
  impl_->options.target_file_path = *target;
  impl_->options.result_functor = std::move(on_result);
  impl_->options.progress_functor = std::move(on_progress);
  impl_->options.speed_functor = std::move(on_speed);
  auto handler = std::make_shared<detail::EntryHandler>(impl_->options);
  // Downloading from here on, so a second start or a stop before the worker runs is seen.
  handler->Begin();
  auto promise = std::make_shared<std::promise<Result>>();
  std::shared_future<Result> future = promise->get_future().share();
  static std::atomic<uint64_t> next_job{0};
  std::string job = "drask download " + std::to_string(++next_job);
  std::shared_ptr<detail::EntryHandler> previous = impl_->handler;
  bool started = base::JobRunner::Process().Start(job, [handler, promise, previous](const base::StopToken& stop) {
    // The previous download may still be finishing after a stop; it owns the same files.
    if (previous) previous->WaitEnded();
    promise->set_value(handler->Execute(&stop));
    handler->Ended();
  });
  // The program is ending: no download starts any more.
  if (!started) return Immediate(CANCELED, impl_->options.result_functor);
  impl_->handler = handler;
  impl_->job = job;
  return future;
}

void Drask::stop() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->handler) impl_->handler->Stop();
}

void Drask::pause() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->handler) impl_->handler->Pause();
}

void Drask::resume() {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (impl_->handler) impl_->handler->Resume();
}

State Drask::state() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->handler ? impl_->handler->state() : State::kIdle;
}

Result Drask::setThreadNum(int32_t num) {
  std::lock_guard<std::mutex> g(impl_->mu);
  if (num < 1 || num > 100) return INVALID_THREAD_NUM;
  if (impl_->handler && impl_->handler->state() != State::kIdle) return ALREADY_DOWNLOADING;
  impl_->options.thread_num = num;
  return SUCCESSED;
}

#define DRASK_SETTER(body)                    \
  do {                                        \
    std::lock_guard<std::mutex> g(impl_->mu); \
    body;                                     \
  } while (0)

void Drask::setDiskCacheSize(int32_t bytes) { DRASK_SETTER(impl_->options.disk_cache_size = bytes); }
void Drask::setMaxSpeed(int32_t bytes_per_second) { DRASK_SETTER(impl_->options.max_speed = bytes_per_second); }
void Drask::setMinSpeed(int32_t bytes_per_second, int32_t duration_seconds) {
  DRASK_SETTER(impl_->options.min_speed = bytes_per_second; impl_->options.min_speed_duration = duration_seconds);
}
void Drask::setTmpFileExpiredTime(int32_t seconds) { DRASK_SETTER(impl_->options.tmp_file_expired_time = seconds); }
void Drask::setSliceMaxFailedTimes(int32_t times) { DRASK_SETTER(impl_->options.slice_max_failed_times = times); }
void Drask::setHash(HashType hash_type, const std::string& hash_value) {
  DRASK_SETTER(impl_->options.hash_type = hash_type; impl_->options.hash_value = hash_value);
}
void Drask::setRedirectUrlCheck(bool on) { DRASK_SETTER(impl_->options.redirect_url_check = on); }
void Drask::setContentMd5Check(bool on) { DRASK_SETTER(impl_->options.content_md5_check = on); }
void Drask::setFetchFileInfoHead(bool head) { DRASK_SETTER(impl_->options.fetch_file_info_head = head); }
void Drask::setHttpHeaders(const std::map<std::string, std::string>& headers) {
  DRASK_SETTER(impl_->options.http_headers = headers);
}
void Drask::setProxy(const std::string& proxy) { DRASK_SETTER(impl_->options.proxy = proxy); }
void Drask::setCaFile(const std::string& path) { DRASK_SETTER(impl_->options.ca_file = path); }
void Drask::setSliceCachePolicy(SliceCachePolicy policy) { DRASK_SETTER(impl_->options.slice_cache_policy = policy); }
void Drask::setVerboseFunctor(VerboseFunctor f) { DRASK_SETTER(impl_->options.verbose_functor = std::move(f)); }
void Drask::setDigestFunctor(DigestFunctor f) { DRASK_SETTER(impl_->options.digest_functor = std::move(f)); }
void Drask::setSyncToDisk(bool on) { DRASK_SETTER(impl_->options.sync_to_disk = on); }
void Drask::setIndexInterval(int32_t ms) { DRASK_SETTER(impl_->options.index_interval_ms = ms); }

Result Drask::setFetchFileInfoRetryTimes(int32_t times) {
  if (times < 0 || times > 100) return INVALID_FETCH_FILE_INFO_RETRY_TIMES;
  DRASK_SETTER(impl_->options.fetch_file_info_retry_times = times);
  return SUCCESSED;
}

Result Drask::setNetworkConnTimeout(int32_t ms) {
  if (ms < 1) return INVALID_NETWORK_CONN_TIMEOUT;
  DRASK_SETTER(impl_->options.network_conn_timeout = ms);
  return SUCCESSED;
}

Result Drask::setSlicePolicy(SlicePolicy policy, int64_t value) {
  // The enum may carry any integer; only the named policies are taken.
  auto raw = static_cast<int32_t>(policy);
  if (raw < 0 || raw > 2 || (policy != SlicePolicy::kAutomatic && value < 1)) return INVALID_SLICE_POLICY;
  DRASK_SETTER(impl_->options.slice_policy = policy; impl_->options.slice_policy_value = value);
  return SUCCESSED;
}

Result Drask::setHashPolicy(HashPolicy policy) {
  auto raw = static_cast<int32_t>(policy);
  if (raw < 0 || raw > 2) return INVALID_HASH_POLICY;
  DRASK_SETTER(impl_->options.hash_policy = policy);
  return SUCCESSED;
}

Options Drask::options() const {
  std::lock_guard<std::mutex> g(impl_->mu);
  return impl_->options;
}

std::string Drask::TmpFilePath(const std::string& target_file_path) { return target_file_path + ".drask"; }

std::string Drask::IndexFilePath(const std::string& target_file_path) {
  if (target_file_path.empty()) return {};
  return target_file_path + ".efdindex";
}

}  // namespace drask
