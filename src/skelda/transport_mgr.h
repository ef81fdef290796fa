// Delivery engine: one main thread that owns the queues and the store, and a pool of
// upload threads that run the attempts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "skelda/skelda_config.h"
#include "skelda/skelda_request.h"

namespace skelda {

class RequestStorage;

class UploadPool {
 public:
  static size_t DefaultSize();
  void Start(size_t n);
  void Stop();
  void Post(std::function<void()> task);
  bool started() const { return started_; }
  size_t size() const { return workers_.size(); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  bool stop_ = false;
  bool started_ = false;
};

class TransportMgr {
 public:
  static TransportMgr& Instance();
  TransportMgr();
  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Takes the configuration, starts the threads and returns once the store is set up.
  void Start(const SkeldaConfig& config);
  // Drains for at most stop_wait_ms, then ends the threads.
  void Stop();

  std::shared_ptr<SkeldaRequest> MakeRequest(std::string event_code, Params params) const;
  void Append(std::shared_ptr<SkeldaRequest> request);

  // TAVRINS_REPORT_ADDR "host[:port]", else the built-in host and 8081.
  static std::pair<std::string, uint16_t> ReportEndpoint();

  bool running() const { return env_->running->load(); }
  bool has_storage() const { return storage_ != nullptr; }
  size_t max_in_flight_seen() const { return max_in_flight_seen_.load(); }
  size_t pool_size() const { return pool_size_; }

 private:
  void MainLoop();
  void InitDB();
  void Ingest();
  void LoadStep();
  void Dispatch();
  void PostTask(std::function<void()> task);
  void PostAttempt(std::shared_ptr<SkeldaRequest> request);
  void Attempt(const std::shared_ptr<SkeldaRequest>& request);
  void OnSuccess(const std::shared_ptr<SkeldaRequest>& request);
  void OnFailure(const std::shared_ptr<SkeldaRequest>& request);
  void RemoveInFlight(const std::shared_ptr<SkeldaRequest>& request);

  std::shared_ptr<RequestEnv> env_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> stop_requested_{false};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> started_{false};

  std::mutex drained_mutex_;
  std::condition_variable drained_cv_;
  bool drained_ = false;

  std::thread main_;
  std::mutex task_mutex_;
  std::condition_variable wake_;
  std::vector<std::function<void()>> tasks_;
  std::mutex incoming_mutex_;
  std::vector<std::shared_ptr<SkeldaRequest>> incoming_;
  std::deque<std::shared_ptr<SkeldaRequest>> ready_;
  std::list<std::shared_ptr<SkeldaRequest>> in_flight_;
  std::shared_ptr<RequestStorage> storage_;
  bool have_last_load_ = false;
  std::chrono::steady_clock::time_point last_load_;

  UploadPool pool_;
  size_t pool_size_ = UploadPool::DefaultSize();
  std::pair<std::string, uint16_t> endpoint_;
  std::atomic<size_t> max_in_flight_seen_{0};
};

}  // namespace skelda
