// Delivery engine: one main thread that owns the queues and the store, and a pool of
// upload threads that run the attempts. Callers only queue (Queue, Append, under the
// incoming mutex) and wake the main thread; it prepares, encodes and records what they
// queued, in their order.
#pragma once

#include <atomic>
#include <chrono>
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

// An event as the caller hands it over: its final parameters are built later, on the
// transport's main thread, in the order the events were queued.
struct PendingEvent {
  std::string event_code;
  Params params;
  int32_t priority = 0;
  int64_t time_ms = 0;
  int64_t seq = 0;
};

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

  // Main thread only: turns a batch of queued events, in queue order, into their final
  // parameters (in place).
  using Preparer = std::function<void(std::vector<PendingEvent>& events)>;

  // Events queued and not yet taken by the main thread; a caller finding the queue full
  // waits for the main thread to take some (at most kFullWait), then the event is dropped.
  // The main thread takes at most kBatch events a turn, so room comes back often.
  static constexpr size_t kMaxQueued = 4096;
  static constexpr size_t kBatch = 64;
  static constexpr std::chrono::milliseconds kFullWait{1000};
  static constexpr std::chrono::milliseconds kIdleWait{300};
  static constexpr std::chrono::milliseconds kLoadInterval{5000};

  // Before Start (tests): the main thread's sleep while nothing happens, how long a caller
  // waits for room in a full queue, and how many events make it full.
  void set_tuning(std::chrono::milliseconds idle_wait, std::chrono::milliseconds full_wait,
                  size_t max_queued = kMaxQueued) {
    idle_wait_ = idle_wait;
    full_wait_ = full_wait;
    max_queued_ = max_queued;
  }
  // Before Start (tests): how often the store is read again for events to retry (kLoadInterval).
  void set_load_interval(std::chrono::milliseconds interval) { load_interval_ = interval; }

  // Takes the configuration, starts the threads and returns once the store is set up.
  // Without a preparer, queued events keep the parameters they were queued with.
  void Start(const SkeldaConfig& config, Preparer preparer = {});
  // Drains for at most stop_wait_ms, then ends the threads; events still queued are
  // prepared and recorded in the store.
  void Stop();

  std::shared_ptr<SkeldaRequest> MakeRequest(std::string event_code, Params params) const;
  // Any thread. A request already made.
  void Append(std::shared_ptr<SkeldaRequest> request);
  // Any thread. Queues an event without preparing or encoding it; `next_seq` is called under
  // the queue's lock, so the numbers it hands out follow the queue's order. False when the
  // event was dropped (queue full).
  bool Queue(PendingEvent event, const std::function<int64_t()>& next_seq);

  // TAVRINS_REPORT_ADDR "host[:port]", else the built-in host and 8081.
  static std::pair<std::string, uint16_t> ReportEndpoint();

  bool running() const { return env_->running->load(); }
  size_t dropped() const { return dropped_.load(); }
  bool stopping() const { return stop_requested_.load(); }
  bool has_storage() const { return storage_ != nullptr; }
  size_t max_in_flight_seen() const { return max_in_flight_seen_.load(); }
  size_t pool_size() const { return pool_size_; }

 private:
  void MainLoop();
  void InitDB();
  void Ingest();
  void Wake();
  // Takes every made request and up to `max_events` queued events (oldest first) and makes
  // requests of the events; `encode` false leaves their bodies empty (they only go to the
  // store).
  std::vector<std::shared_ptr<SkeldaRequest>> TakeIncoming(bool encode, size_t max_events);
  void Record(const std::vector<std::shared_ptr<SkeldaRequest>>& batch, bool running);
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
  std::condition_variable room_cv_;
  std::vector<std::shared_ptr<SkeldaRequest>> incoming_;
  std::deque<PendingEvent> queued_;
  std::atomic<bool> has_incoming_{false};
  std::atomic<size_t> dropped_{0};
  Preparer preparer_;
  std::chrono::milliseconds idle_wait_ = kIdleWait;
  std::chrono::milliseconds full_wait_ = kFullWait;
  size_t max_queued_ = kMaxQueued;
  std::chrono::milliseconds load_interval_ = kLoadInterval;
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
