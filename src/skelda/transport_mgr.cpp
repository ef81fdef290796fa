/*
 * Moves events from the reporting threads to the network. Callers only append to a queue; one main
 * thread prepares, encodes and records the events, hands them to a pool of upload threads and gets
 * each outcome back as a posted task. That hand-back lets the ready list, the in-flight list and
 * the store be used by the main thread alone, without a lock. Start comes first and returns once
 * the store has been opened or given up; Stop waits a limited time for pending uploads, then ends
 * the main thread before the pool. Each takes effect only once.
 */
#include "skelda/transport_mgr.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>

#include "skelda/skelda_keys.h"
#include "skelda/storage.h"
#include "skelda/utils/log/log.h"
#include "skelda/utils/skeldautils.h"
#include "skelda/wire/wire_format.h"

namespace skelda {

// ---- upload pool ----

size_t UploadPool::DefaultSize() {
  // hardware_concurrency may return 0 when it cannot tell: 0, 1 and 2 give 2 threads, 8 gives 8.
  unsigned n = std::thread::hardware_concurrency();
  return n >= 3 ? n : 2;
}

void UploadPool::Start(size_t n) {
  std::lock_guard lock(mutex_);
  if (started_) return;
  started_ = true;
  stop_ = false;
  for (size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this] {
      for (;;) {
        std::function<void()> task;
        {
          std::unique_lock lk(mutex_);
          cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
          if (stop_) return;
          task = std::move(queue_.front());
          queue_.pop_front();
        }
        task();
      }
    });
  }
}

void UploadPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!started_ || stop_) return;
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without the mutex, which the workers need in order to wake and see stop_.
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  std::lock_guard lock(mutex_);
  queue_.clear();  // tasks still queued are not run
}

void UploadPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
}

// ---- transport ----

TransportMgr& TransportMgr::Instance() {
  static TransportMgr mgr;
  return mgr;
}

TransportMgr::TransportMgr() : env_(std::make_shared<RequestEnv>()) {}

TransportMgr::~TransportMgr() { Stop(); }

// An address of somehost:9000 replaces host and port. For somehost:70000 or somehost:abc the port
// is rejected and stays 8081, while the host is still taken.
std::pair<std::string, uint16_t> TransportMgr::ReportEndpoint() {
  std::string host(wire::kDefaultReportHost);
  uint16_t port = kReportPort;
  if (const char* addr = std::getenv("TAVRINS_REPORT_ADDR"); addr && *addr) {
    std::string_view a(addr);
    size_t colon = a.rfind(':');
    if (colon != std::string_view::npos) {
      unsigned p = 0;
      auto tail = a.substr(colon + 1);
      auto [ptr, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), p);
      if (ec == std::errc() && ptr == tail.data() + tail.size() && p > 0 && p < 65536) port = static_cast<uint16_t>(p);
      host = std::string(a.substr(0, colon));
    } else {
      host = std::string(a);
    }
  }
  return {host, port};
}

std::shared_ptr<SkeldaRequest> TransportMgr::MakeRequest(std::string event_code, Params params) const {
  return std::make_shared<SkeldaRequest>(std::move(event_code), std::move(params), env_);
}

// Takes a finished request past the queue limit; TakeIncoming places such requests ahead of the
// queued events and neither prepares nor encodes them.
void TransportMgr::Append(std::shared_ptr<SkeldaRequest> request) {
  {
    std::lock_guard lock(incoming_mutex_);
    incoming_.push_back(std::move(request));
  }
  Wake();
}

bool TransportMgr::Queue(PendingEvent event, const std::function<int64_t()>& next_seq) {
  {
    std::unique_lock lock(incoming_mutex_);
    if (queued_.size() >= max_queued_) {
      // Only a running main thread empties the queue: a burst waits for it to take a batch.
      if (env_->running->load()) {
        room_cv_.wait_for(lock, full_wait_, [&] { return queued_.size() < max_queued_ || !env_->running->load(); });
      }
      if (queued_.size() >= max_queued_) {
        lock.unlock();
        dropped_.fetch_add(1);
        SKLOG(log::kError, "report queue full, event dropped. event_code: {}", event.event_code);
        return false;
      }
    }
    // Drawn under the lock and after the check for room, so numbers follow queue order and a
    // dropped event uses none. next_seq must not call back into the queue, whose mutex is held.
    event.seq = next_seq();
    queued_.push_back(std::move(event));
  }
  Wake();
  return true;
}

void TransportMgr::Wake() {
  has_incoming_.store(true);
  // Taken and released so that the main thread is either before its check or asleep.
  { std::lock_guard lock(task_mutex_); }
  wake_.notify_all();
}

void TransportMgr::Start(const SkeldaConfig& config, Preparer preparer) {
  if (started_.exchange(true)) return;
  // Set before the thread is created, because the main loop reads these without a lock.
  env_->config = config;
  preparer_ = std::move(preparer);
  endpoint_ = ReportEndpoint();
  env_->running->store(true);
  main_ = std::thread([this] { MainLoop(); });
  pool_.Start(pool_size_);
  // A sleeping wait: the store's opening on the main thread needs the core this would spin on.
  initialised_.wait(false);
}

void TransportMgr::Stop() {
  if (!started_.load() || stopped_.exchange(true)) return;
  // The order matters: clearing running makes the main loop drain, the wait gives that at most
  // stop_wait_ms, and only then does stop_requested_ make it leave with work outstanding. The pool
  // goes last, since the loop posts attempts to it until it ends.
  env_->running->store(false);
  wake_.notify_all();
  {
    std::lock_guard lock(incoming_mutex_);  // a caller waiting for room stops waiting
  }
  room_cv_.notify_all();
  {
    std::unique_lock lock(drained_mutex_);
    drained_cv_.wait_for(lock, std::chrono::milliseconds(std::max(0, env_->config.stop_wait_ms)),
                         [&] { return drained_; });
  }
  stop_requested_.store(true);
  wake_.notify_all();
  if (main_.joinable()) {
    if (main_.get_id() == std::this_thread::get_id())
      SKLOG(log::kError, "stop called from the transport thread");
    else
      main_.join();
  }
  pool_.Stop();
}

void TransportMgr::InitDB() {
  if (env_->config.use_db != 0) {
    storage_ = std::make_shared<RequestStorage>(env_);
    if (!storage_->Init(env_->config.db_dir, env_->config)) {
      SKLOG_AT(log::kError, "TransportMgr::InitDB", "Storage init failed");
      storage_.reset();
    }
  }
  // Set after a failed opening too, or Start would wait forever; with storage_ null, events are
  // kept in memory only.
  initialised_.store(true);
  initialised_.notify_all();
}

void TransportMgr::PostTask(std::function<void()> task) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();  // a finished attempt frees a slot: no need to sleep out the turn
}

std::vector<std::shared_ptr<SkeldaRequest>> TransportMgr::TakeIncoming(bool encode, size_t max_events) {
  std::vector<std::shared_ptr<SkeldaRequest>> batch;
  std::vector<PendingEvent> events;
  // Cleared before the queue is read: an event added afterwards sets the flag again, whereas
  // clearing it later could wipe out that signal and leave the event until the idle wait ends.
  has_incoming_.store(false);
  {
    std::lock_guard lock(incoming_mutex_);
    batch.swap(incoming_);
    const size_t n = std::min(max_events, queued_.size());
    events.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      events.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    if (!queued_.empty()) has_incoming_.store(true);  // the next turn takes more at once
  }
  room_cv_.notify_all();
  if (events.empty()) return batch;
  // Called with the lock released, so a slow preparer does not hold up reporting threads.
  if (preparer_) preparer_(events);
  for (auto& e : events) {
    auto r = std::make_shared<SkeldaRequest>(std::move(e.event_code), std::move(e.params), env_, false);
    r->set_priority(e.priority);
    r->set_creation_time(e.time_ms);
    if (encode) {
      r->ReEncode();
      if (r->body().empty()) {
        SKLOG(log::kError, "MakeSkeldaRequest FAILED. event_code: {}", r->event_code());
        continue;
      }
    }
    batch.push_back(std::move(r));
  }
  return batch;
}

void TransportMgr::Record(const std::vector<std::shared_ptr<SkeldaRequest>>& batch, bool running) {
  if (storage_ && !batch.empty()) storage_->RecordRequests(batch, running);
}

void TransportMgr::Ingest() {
  auto batch = TakeIncoming(true, kBatch);
  // Recorded as running before upload, so a later load does not fetch a second copy from the
  // store.
  Record(batch, true);
  for (auto& r : batch) ready_.push_back(std::move(r));
}

void TransportMgr::LoadStep() {
  if (!storage_) return;
  auto now = std::chrono::steady_clock::now();
  if (!have_last_load_) {
    have_last_load_ = true;
    last_load_ = now;
  }
  if (now - last_load_ < load_interval_) return;
  last_load_ = now;
  // Stored rows only fill idle capacity: with 8 threads and 5 requests in flight there are 3 free
  // slots, and a load happens only while fewer than 3 requests are ready.
  size_t free_slots = pool_size_ > in_flight_.size() ? pool_size_ - in_flight_.size() : 0;
  if (ready_.size() >= free_slots) return;
  for (auto& r : storage_->LoadPendingRequests()) ready_.push_back(std::move(r));
}

void TransportMgr::Dispatch() {
  while (!ready_.empty() && in_flight_.size() < pool_size_) {
    auto r = std::move(ready_.front());
    ready_.pop_front();
    in_flight_.push_back(r);
    size_t n = in_flight_.size();
    size_t seen = max_in_flight_seen_.load();
    while (n > seen && !max_in_flight_seen_.compare_exchange_weak(seen, n)) {
    }
    PostAttempt(std::move(r));
  }
}

void TransportMgr::MainLoop() {
  InitDB();
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(task_mutex_);
      tasks.swap(tasks_);
    }
    // Outcomes come first: they free slots that Dispatch can fill in the same turn.
    for (auto& t : tasks) t();
    bool running = env_->running->load();
    if (running) {
      Ingest();
      LoadStep();
    }
    Dispatch();
    if (running) {
      std::unique_lock lock(task_mutex_);
      // The time limit matters even without a signal, because LoadStep has to get its turn.
      wake_.wait_for(lock, idle_wait_, [&] {
        return !tasks_.empty() || has_incoming_.load() || !env_->running->load() || stop_requested_.load();
      });
    } else {
      Ingest();
      Dispatch();
      // Nothing in flight covers retries as well, as a retried request keeps its slot.
      if (ready_.empty() && in_flight_.empty()) {
        {
          std::lock_guard lock(drained_mutex_);
          drained_ = true;
        }
        drained_cv_.notify_all();
        break;
      }
      std::unique_lock lock(task_mutex_);
      wake_.wait_for(lock, std::chrono::milliseconds(10),
                     [&] { return !tasks_.empty() || has_incoming_.load() || stop_requested_.load(); });
    }
    if (stop_requested_.load()) break;
  }
  // What came after the drain goes to the store only (encoded again when it is loaded).
  Record(TakeIncoming(false, SIZE_MAX), false);
}

void TransportMgr::PostAttempt(std::shared_ptr<SkeldaRequest> request) {
  pool_.Post([this, request = std::move(request)] { Attempt(request); });
}

void TransportMgr::Attempt(const std::shared_ptr<SkeldaRequest>& request) {
  request->IncrementReportCount();
  if (request->body().empty()) {
    utils::LogRequest("Run_Request: [valid]", *request);
    PostTask([this, request] { OnFailure(request); });
    return;
  }
  utils::LogRequest("Run_Request", *request);
  std::string answer;
  if (!request->uploader().Upload(endpoint_.first, endpoint_.second, request->body(), answer)) {
    utils::LogRequest("DoRequest_Failed", *request);
    PostTask([this, request] { OnFailure(request); });
    return;
  }
  // After a completed exchange only a decoded result of -1 counts as a failure; an empty or
  // unreadable answer is taken as delivery, so the event is not sent again.
  bool delivered = true;
  if (answer.empty()) {
    utils::LogRequest("Reponse_Empty_As_Success", *request);
  } else if (auto result = wire::DecodeResponse(answer); !result) {
    utils::LogRequest("Reponse_Parse_Failed_As_Success", *request);
  } else {
    delivered = *result != -1;
  }
  if (delivered)
    PostTask([this, request] { OnSuccess(request); });
  else
    PostTask([this, request] { OnFailure(request); });
}

void TransportMgr::RemoveInFlight(const std::shared_ptr<SkeldaRequest>& request) {
  // By identity: requests that were never recorded all share database id 0.
  for (auto it = in_flight_.begin(); it != in_flight_.end(); ++it)
    if (*it == request) {
      in_flight_.erase(it);
      return;
    }
}

void TransportMgr::OnSuccess(const std::shared_ptr<SkeldaRequest>& request) {
  if (storage_) storage_->DeleteRequest(request->db_id());
  RemoveInFlight(request);
  utils::LogRequest("Request_Succeed", *request);
}

void TransportMgr::OnFailure(const std::shared_ptr<SkeldaRequest>& request) {
  // The count becomes a parameter of the event, so the frame has to be encoded again, and before
  // PostAttempt hands the request to a pool thread that reads the body.
  request->mutable_params()["report_count"] = std::to_string(request->report_count());
  request->ReEncode();
  // Counts 1 and 2 retry at once and keep the slot. Count 3 frees it and parks the row, which a
  // later load brings back with its count; the next failure makes it 4, so such a row gets one
  // attempt per load. Without a store the event is dropped after the third failure.
  if (request->report_count() < 3) {
    if (storage_) storage_->UpdateRequest(request);
    PostAttempt(request);
  } else {
    RemoveInFlight(request);
    if (storage_) storage_->UpdateFailedRequest(request);
  }
  utils::LogRequest("Request_Failed", *request);
}

}  // namespace skelda
