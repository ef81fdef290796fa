/*
 * Receives packets on the process's own named channel, runs handlers for them, and sends packets
 * and queries to other processes. The receive loop passes each parsed packet to Dispatch, which
 * drops those meant for others and starts a query or message handler as a job of the current
 * runner. A query travels the other way: QueryVariants binds a private response channel, sends a
 * packet naming it and waits there for the text that Respond sends back. Nothing is received
 * before Init, while handlers can be registered at any time. Stop and a repeated Init end the
 * receive loop first and the remaining jobs after it, under one deadline.
 */
#include "ipc/ipc.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "platform/process.h"

namespace ipc {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// Upper bound of a single wait, after which the receive loop looks at its stop flag again and a
// query at its time limit.
constexpr auto kReceiveStep = std::chrono::milliseconds(2000);
}

bool IsProcessElevated() {
  static const bool elevated = platform::IsProcessElevated();
  return elevated;
}

// ---- handler tables -------------------------------------------------------------------

bool IpcMsgHandler::Handle(const IpcPacketPtr& packet, base::JobRunner& jobs) {
  auto handler = Find(packet->msg_id);
  if (!handler) return false;
  // The job owns a copy of the handler and a share of the packet, so removing the handler
  // meanwhile does no harm. True means only that the job started; the handler's own result is
  // dropped.
  return jobs.Start("ipc message",
                    [handler = std::move(*handler), packet](const base::StopToken&) { handler(packet); });
}

bool IpcQueryResponser::Respond(const IpcPacketPtr& packet, base::JobRunner& jobs) {
  QueryEnvelope envelope;
  try {
    // The conversion throws on a body of another shape. It is caught here because this runs on the
    // receive loop's thread.
    envelope = packet->data.get<QueryEnvelope>();
  } catch (const std::exception&) {
    return false;
  }
  auto handler = Find(envelope.query_id);
  if (!handler) return false;
  std::string channel_name = packet->response_channel.value_or("");
  // MakePacket stores the asker's elevation in uac, and the asker binds its response channel with
  // that same flag, so it selects the variant to answer on. A packet without it is answered on the
  // elevated one.
  bool elevated = packet->uac.value_or(true);
  return jobs.Start("ipc query", [handler = std::move(*handler), data = std::move(envelope.data), channel_name,
                                  elevated](const base::StopToken&) {
    std::string text;
    try {
      text = handler(data).dump();
    } catch (const std::exception&) {
      return;  // an answer that cannot be written is no answer
    }
    // The asker reads the text up to the first zero byte; dump escapes such bytes inside strings,
    // so this is the only one.
    text.push_back('\0');
    Channel channel;
    if (channel.Connect(channel_name, elevated, Channel::Mode::kSender)) channel.Send(text);
  });
}

// ---- receiver -------------------------------------------------------------------------

bool IpcReceiver::Start(IpcContext* context, int own_client_type, base::JobRunner& jobs) {
  // The old loop has to be gone before the flags are reset, since both loops would share channel_
  // and stop_.
  if (!Stop(std::chrono::milliseconds(4000))) {
    TLOG("ipc receiver still running, not restarted");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    stop_ = false;
    listening_ = false;
    // Set before the job exists, so that a Stop or WaitListening called right after Start does not
    // take the receiver for ended.
    running_ = true;
  }
  const bool started = jobs.Start(
      "ipc receiver", [this, context, own_client_type](const base::StopToken&) { Run(context, own_client_type); });
  if (!started) {
    std::lock_guard lock(mutex_);
    // Run will not execute and clear this flag, and a later Stop would wait its full time for it.
    running_ = false;
    cv_.notify_all();
  }
  return started;
}

bool IpcReceiver::Stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!running_) return true;
  stop_ = true;
  // Interrupts a Receive in progress, which otherwise could last a whole kReceiveStep. The wait
  // below releases the mutex, which the loop needs in order to finish.
  channel_.Wake();
  return cv_.wait_for(lock, wait, [this] { return !running_; });
}

bool IpcReceiver::WaitListening(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  // The wait also ends when the loop gives up, so listening_ is tested once more for the result.
  return cv_.wait_for(lock, wait, [this] { return listening_ || !running_; }) && listening_;
}

void IpcReceiver::Run(IpcContext* context, int own_client_type) {
  auto finish = [this] {
    std::lock_guard lock(mutex_);
    // Disconnect closes the descriptor that Wake writes to, so it must hold the mutex under which
    // Stop calls Wake.
    channel_.Disconnect();
    listening_ = false;
    running_ = false;
    cv_.notify_all();
  };
  const std::string& name = ClientTypeName(own_client_type);
  if (name == "UNKNOWN") {
    finish();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Before Connect there is nothing for Wake to signal, so an early Stop is noticed only through
    // this flag. Checking and connecting under one lock leaves no gap between them.
    if (stop_) {
      running_ = false;
      cv_.notify_all();
      return;
    }
    if (!channel_.Connect(name, IsProcessElevated(), Channel::Mode::kReceiver)) {
      TLOG("ipc receiver cannot listen on {}", name);
      running_ = false;
      cv_.notify_all();
      return;
    }
    listening_ = true;
    cv_.notify_all();
  }
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
    }
    // Called without the mutex, or Stop could not get in to set the flag and wake it. An empty
    // result means a time-out, a wake or an error, and leads back to the flag.
    std::string buffer = channel_.Receive(kReceiveStep);
    if (buffer.empty()) continue;
    IpcPacketPtr packet = ParsePacket(buffer);
    if (packet) context->Dispatch(packet);
  }
  finish();
}

// ---- context --------------------------------------------------------------------------

IpcContext& IpcContext::Instance() {
  // Never destroyed: a handler left running after a stop's deadline may still reach it.
  static IpcContext* context = [] {
    auto* c = new IpcContext();
    // The handlers that outlived a stop and have ended since are joined at exit.
    std::atexit([] {
      IpcContext& ctx = Instance();
      // Only tries the lock, so that exit does not hang behind a thread still inside Init or Stop.
      std::unique_lock lock(ctx.init_mutex_, std::try_to_lock);
      if (lock.owns_lock()) ctx.JoinEndedRetired();
    });
    return c;
  }();
  return *context;
}

void IpcContext::JoinEndedRetired() {
  std::erase_if(retired_, [](const std::shared_ptr<base::JobRunner>& jobs) {
    // A deadline of now makes this a poll: runners with jobs still running stay in the list.
    return jobs->Wait({}, std::chrono::steady_clock::now());
  });
}

void IpcContext::Init(int own_client_type) {
  std::lock_guard lock(init_mutex_);
  client_type_ = own_client_type;
  stopped_ = false;
  const auto deadline = base::DeadlineIn(std::chrono::milliseconds(4000));
  // The receive loop is itself a job of the old runner but heeds its own flag, not the StopToken,
  // so it is ended first. Both steps share the deadline: if this takes 1000 ms, RetireJobs has
  // 3000 ms left.
  receiver_.Stop(std::chrono::milliseconds(4000));
  RetireJobs(deadline);
  auto jobs = std::make_shared<base::JobRunner>();
  {
    std::lock_guard jobs_lock(jobs_mutex_);
    // Stored before the receiver starts, as Dispatch drops packets while there is no runner.
    jobs_ = jobs;
  }
  receiver_.Start(this, own_client_type, *jobs);
}

bool IpcContext::Stop(std::chrono::milliseconds wait) {
  std::lock_guard lock(init_mutex_);
  stopped_ = true;
  const auto deadline = base::DeadlineIn(wait);
  const bool receiver_ended = receiver_.Stop(wait);
  // RetireJobs stands first so that it runs even when the receiver did not end in time.
  return RetireJobs(deadline) && receiver_ended;
}

bool IpcContext::RetireJobs(base::Deadline deadline) {
  JoinEndedRetired();
  std::shared_ptr<base::JobRunner> jobs;
  {
    std::lock_guard jobs_lock(jobs_mutex_);
    // From here on Dispatch finds no runner and drops packets.
    jobs.swap(jobs_);
  }
  if (!jobs) return true;
  const std::vector<std::string> left = jobs->StopAll(deadline);
  if (left.empty()) return true;
  TLOG("ipc jobs still running after the stop: {}", fmt::join(left, ", "));
  retired_.push_back(std::move(jobs));
  return false;
}

std::optional<std::string> FilterReason(const IpcPacket& packet, int own_client_type, int64_t own_pid) {
  if (packet.to != own_client_type) return "Target client not matched.";
  // With own pid 500, a target pid of 0 or 500 passes, while 501 or a missing one is refused.
  if (!packet.to_process_id || (*packet.to_process_id != 0 && *packet.to_process_id != own_pid)) {
    return "Target pid not matched.";
  }
  // A missing handle_self_ipc counts as false, so a process does not get its own packets unless it
  // asked to.
  if (!packet.handle_self_ipc.value_or(false) && packet.from_process_id && *packet.from_process_id == own_pid) {
    return "Skip self ipc message.";
  }
  return std::nullopt;
}

std::optional<std::string> IpcContext::FilterReason(const IpcPacket& packet) const {
  return ipc::FilterReason(packet, client_type(), static_cast<int64_t>(getpid()));
}

void IpcContext::Dispatch(const IpcPacketPtr& packet) {
  if (Filtered(*packet)) return;
  std::shared_ptr<base::JobRunner> jobs;
  {
    std::lock_guard lock(jobs_mutex_);
    // The copy keeps the runner alive for this packet even if Stop or Init takes it out of jobs_
    // meanwhile.
    jobs = jobs_;
  }
  if (!jobs) return;  // stopped
  // The response channel alone makes a packet a query; msg_id is not consulted.
  if (packet->response_channel && !packet->response_channel->empty()) {
    query_responser_.Respond(packet, *jobs);
    return;
  }
  msg_handler_.Handle(packet, *jobs);
}

bool RegisterMsgHandler(int msg_id, MsgHandler handler) {
  return IpcContext::Instance().msg_handler().Register(msg_id, std::move(handler));
}

bool RegisterQueryHandler(int query_id, QueryHandler handler) {
  return IpcContext::Instance().query_responser().Register(query_id, std::move(handler));
}

// ---- sending --------------------------------------------------------------------------

IpcPacket MakePacket(int to, int msg_id, json data, bool handle_self_ipc) {
  IpcPacket p;
  p.from = IpcContext::Instance().client_type();
  p.to = to;
  p.msg_id = msg_id;
  p.data = std::move(data);
  p.uac = IsProcessElevated();
  p.handle_self_ipc = handle_self_ipc;
  p.unique_id = NewGuidString();
  p.from_process_id = static_cast<int64_t>(getpid());
  p.to_process_id = 0;
  return p;
}

bool SendPacket(const IpcPacket& packet, bool elevated) {
  std::string text;
  try {
    text = SerializePacket(packet);
  } catch (const std::exception&) {
    return false;  // e.g. a body holding invalid UTF-8
  }
  Channel channel;
  if (!channel.Connect(ClientTypeName(packet.to), elevated, Channel::Mode::kSender)) return false;
  return channel.Send(text);
}

namespace {

// The future comes from std::async, so destroying it blocks until the query has been answered or
// has given up.
std::future<std::optional<json>> QueryVariants(int target, QueryId query_id, json query, int timeout_ms,
                                               std::vector<bool> variants) {
  return std::async(std::launch::async,
                    [target, query_id, query = std::move(query), timeout_ms,
                     variants = std::move(variants)]() -> std::optional<json> {
                      QueryEnvelope envelope{static_cast<int>(query_id), query};
                      IpcPacket packet = MakePacket(target, kMsgQuery, json(envelope), false);
                      std::string exe = platform::CurrentModulePath().filename().string();
                      packet.response_channel = fmt::format("{}-{}", exe, NewGuidString());

                      Channel response;
                      // Bound before anything is sent, so that a quick answer finds its receiver.
                      if (!response.Connect(*packet.response_channel, IsProcessElevated(), Channel::Mode::kReceiver)) {
                        return std::nullopt;
                      }
                      bool sent = false;
                      // SendPacket stands left of the || so that the second variant is tried even
                      // after the first succeeded.
                      for (bool elevated : variants) sent = SendPacket(packet, elevated) || sent;
                      if (!sent) return std::nullopt;
                      auto start = std::chrono::steady_clock::now();
                      auto limit = std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
                      for (;;) {
                        auto elapsed = std::chrono::steady_clock::now() - start;
                        if (elapsed > limit) return std::nullopt;
                        // The cast rounds down, so 1 ms is added to keep the last fraction from
                        // becoming a wait of zero. With a limit of 2500 ms the first wait is 2000
                        // ms and the second at most 501 ms.
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed) + 1ms;
                        std::string buffer = response.Receive(std::min<std::chrono::milliseconds>(kReceiveStep, left));
                        if (buffer.empty()) continue;
                        std::string_view text(buffer.data(), strnlen(buffer.data(), buffer.size()));
                        try {
                          // The first datagram decides: if it is not valid JSON, the query ends
                          // without an answer.
                          return json::parse(text);
                        } catch (const std::exception&) {
                          return std::nullopt;
                        }
                      }
                    });
}

}  // namespace

std::future<std::optional<json>> IpcQuerier::Query(int target, QueryId query_id, json query, int timeout_ms,
                                                   bool elevated) {
  return QueryVariants(target, query_id, std::move(query), timeout_ms, {elevated});
}

std::future<std::optional<json>> IpcQuerier::QueryBothVariants(int target, QueryId query_id, json query,
                                                               int timeout_ms) {
  // Both copies name the same response channel, and only one answer is read from it even if two
  // processes reply.
  return QueryVariants(target, query_id, std::move(query), timeout_ms, {true, false});
}

std::future<std::optional<json>> QueryStopDownload(json query, int timeout_ms) {
  return IpcQuerier::QueryBothVariants(static_cast<int>(ClientType::kInstallerDownloader), QueryId::kStopDownload,
                                       std::move(query), timeout_ms);
}

}  // namespace ipc
