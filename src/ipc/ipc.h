// The process's IPC endpoint: its receiver thread, the message and query handler tables,
// sending packets and asking other processes (queries with a response channel).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/jobs.h"
#include "ipc/ipc_channel.h"
#include "ipc/ipc_packet.h"

namespace ipc {

using MsgHandler = std::function<bool(IpcPacketPtr)>;
using QueryHandler = std::function<nlohmann::json(const nlohmann::json&)>;

// Elevation of this process (effective user root), computed once.
bool IsProcessElevated();

// An id -> handler table; any thread.
template <typename Handler>
class HandlerTable {
 public:
  // False when a handler is already registered for the id (the old one stays).
  bool Register(int id, Handler handler) {
    std::lock_guard lock(mutex_);
    return handlers_.emplace(id, std::move(handler)).second;
  }
  bool Remove(int id) {
    std::lock_guard lock(mutex_);
    return handlers_.erase(id) > 0;
  }
  // A copy of the handler, to be called without the lock.
  std::optional<Handler> Find(int id) {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(id);
    if (it == handlers_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mutex_;
  std::map<int, Handler> handlers_;
};

class IpcMsgHandler : public HandlerTable<MsgHandler> {
 public:
  // Runs the handler as a job of `jobs`; false when none is registered or the jobs are stopping.
  bool Handle(const IpcPacketPtr& packet, base::JobRunner& jobs);
};

class IpcQueryResponser : public HandlerTable<QueryHandler> {
 public:
  // Reads the query envelope and answers on the packet's response channel from a job of `jobs`.
  // False when the envelope is unreadable, no handler is registered or the jobs are stopping.
  bool Respond(const IpcPacketPtr& packet, base::JobRunner& jobs);
};

class IpcContext;

class IpcReceiver {
 public:
  // Stops a running receive loop (false, and nothing started, when it does not end in time) and
  // runs a new one as a job of `jobs`.
  bool Start(IpcContext* context, int own_client_type, base::JobRunner& jobs);
  // Ends the receive loop; true when it ended within `wait`.
  bool Stop(std::chrono::milliseconds wait);
  // True once the receiving channel is bound (for callers that must not race the start).
  bool WaitListening(std::chrono::milliseconds wait);

 private:
  void Run(IpcContext* context, int own_client_type);

  std::mutex mutex_;
  std::condition_variable cv_;
  Channel channel_;
  bool running_ = false;
  bool listening_ = false;
  bool stop_ = false;
};

class IpcContext {
 public:
  static IpcContext& Instance();

  // Stores the own client type, clears the stopped flag and starts the receiver.
  // Calling it again restarts the receiver with the new type.
  void Init(int own_client_type);
  // Shutdown: stops the receiver and the packet handlers still running, waiting at most `wait`
  // for all of them. True when none is left.
  bool Stop(std::chrono::milliseconds wait = std::chrono::milliseconds(4000));
  bool WaitListening(std::chrono::milliseconds wait) { return receiver_.WaitListening(wait); }

  int client_type() const { return client_type_.load(); }
  bool stopped() const { return stopped_.load(); }

  IpcMsgHandler& msg_handler() { return msg_handler_; }
  IpcQueryResponser& query_responser() { return query_responser_; }

  // The reason a packet is not for this process, or nothing when it is.
  std::optional<std::string> FilterReason(const IpcPacket& packet) const;
  bool Filtered(const IpcPacket& packet) const { return FilterReason(packet).has_value(); }
  void Dispatch(const IpcPacketPtr& packet);

 private:
  IpcContext() = default;
  // Stops `jobs_` until `deadline` and lets it go; one with jobs left is kept in `retired_`, as
  // destroying it would wait for them without a deadline. Under init_mutex_.
  bool RetireJobs(base::Deadline deadline);
  // Joins the retired runners' ended jobs and lets go of the runners left idle. Under init_mutex_.
  void JoinEndedRetired();

  std::atomic<int> client_type_{0};
  std::atomic<bool> stopped_{true};
  std::mutex init_mutex_;
  std::mutex jobs_mutex_;
  // The receive loop and the packet handlers: a runner for each Init, stopped by Stop or the next
  // Init. Set under both mutexes, read under either.
  std::shared_ptr<base::JobRunner> jobs_;
  std::vector<std::shared_ptr<base::JobRunner>> retired_;  // under init_mutex_
  IpcMsgHandler msg_handler_;
  IpcQueryResponser query_responser_;
  IpcReceiver receiver_;
};

// The filters with explicit own identity (the context uses the process's).
std::optional<std::string> FilterReason(const IpcPacket& packet, int own_client_type, int64_t own_pid);

bool RegisterMsgHandler(int msg_id, MsgHandler handler);
bool RegisterQueryHandler(int query_id, QueryHandler handler);

// A packet from this process filled as every sender fills it: own client type,
// elevation, a new unique id, own pid and to_process_id 0 (any process).
IpcPacket MakePacket(int to, int msg_id, nlohmann::json data, bool handle_self_ipc = false);

// Sends once to the variant of the target's channel that `elevated` names.
bool SendPacket(const IpcPacket& packet, bool elevated);

class IpcQuerier {
 public:
  // Asks `target` and yields its answer, or nothing on time-out or failure.
  static std::future<std::optional<nlohmann::json>> Query(int target, QueryId query_id, nlohmann::json query,
                                                          int timeout_ms, bool elevated);
  // The same, sent to the elevated and then to the plain variant of the target's channel,
  // so the target is reached however it runs; the first answer counts.
  static std::future<std::optional<nlohmann::json>> QueryBothVariants(int target, QueryId query_id,
                                                                      nlohmann::json query, int timeout_ms);
};

// Asks a running downloader instance ("InstallerDownloader") to stop, before this installer
// downloads: `query` is the QueryStopDownload body. Sent on both channel variants.
std::future<std::optional<nlohmann::json>> QueryStopDownload(nlohmann::json query, int timeout_ms);

}  // namespace ipc
