#include "ipc/ipc.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "platform/process.h"

namespace ipc {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {
constexpr auto kReceiveStep = std::chrono::milliseconds(2000);
}

bool IsProcessElevated() {
  static const bool elevated = platform::IsProcessElevated();
  return elevated;
}

// ---- handler tables -------------------------------------------------------------------

bool IpcMsgHandler::Register(int msg_id, MsgHandler handler) {
  std::lock_guard lock(mutex_);
  return handlers_.emplace(msg_id, std::move(handler)).second;
}

bool IpcMsgHandler::Remove(int msg_id) {
  std::lock_guard lock(mutex_);
  return handlers_.erase(msg_id) > 0;
}

bool IpcMsgHandler::Handle(const IpcPacketPtr& packet) {
  MsgHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(packet->msg_id);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  std::thread([handler = std::move(handler), packet] { handler(packet); }).detach();
  return true;
}

bool IpcQueryResponser::Register(int query_id, QueryHandler handler) {
  std::lock_guard lock(mutex_);
  return handlers_.emplace(query_id, std::move(handler)).second;
}

bool IpcQueryResponser::Remove(int query_id) {
  std::lock_guard lock(mutex_);
  return handlers_.erase(query_id) > 0;
}

bool IpcQueryResponser::Respond(const IpcPacketPtr& packet) {
  QueryEnvelope envelope;
  try {
    envelope = packet->data.get<QueryEnvelope>();
  } catch (const std::exception&) {
    return false;
  }
  QueryHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(envelope.query_id);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  std::string channel_name = packet->response_channel.value_or("");
  bool elevated = packet->uac.value_or(true);
  std::thread([handler = std::move(handler), data = std::move(envelope.data), channel_name, elevated] {
    std::string text;
    try {
      text = handler(data).dump();
    } catch (const std::exception&) {
      return;  // an answer that cannot be written is no answer
    }
    text.push_back('\0');
    Channel channel;
    if (channel.Connect(channel_name, elevated, Channel::Mode::kSender)) channel.Send(text);
  }).detach();
  return true;
}

// ---- receiver -------------------------------------------------------------------------

IpcReceiver::~IpcReceiver() { Stop(0ms); }

void IpcReceiver::Start(IpcContext* context, int own_client_type) {
  Stop(std::chrono::milliseconds(4000));
  std::lock_guard lock(mutex_);
  stop_ = false;
  listening_ = false;
  running_ = true;
  thread_ = std::thread(&IpcReceiver::Run, this, context, own_client_type);
}

bool IpcReceiver::Stop(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!thread_.joinable()) return true;
  stop_ = true;
  channel_.Wake();
  bool ended = cv_.wait_for(lock, wait, [this] { return !running_; });
  std::thread t = std::move(thread_);
  lock.unlock();
  if (ended) {
    t.join();
  } else {
    t.detach();
  }
  return ended;
}

bool IpcReceiver::WaitListening(std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, wait, [this] { return listening_ || !running_; }) && listening_;
}

void IpcReceiver::Run(IpcContext* context, int own_client_type) {
  auto finish = [this] {
    std::lock_guard lock(mutex_);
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
    std::string buffer = channel_.Receive(kReceiveStep);
    if (buffer.empty()) continue;
    IpcPacketPtr packet = ParsePacket(buffer);
    if (packet) context->Dispatch(packet);
  }
  finish();
}

// ---- context --------------------------------------------------------------------------

IpcContext& IpcContext::Instance() {
  // Never destroyed: detached handler threads may still reach it while the process exits.
  static IpcContext* context = new IpcContext();
  return *context;
}

void IpcContext::Init(int own_client_type) {
  std::lock_guard lock(init_mutex_);
  client_type_ = own_client_type;
  stopped_ = false;
  receiver_.Start(this, own_client_type);
}

bool IpcContext::Stop(std::chrono::milliseconds wait) {
  std::lock_guard lock(init_mutex_);
  stopped_ = true;
  return receiver_.Stop(wait);
}

std::optional<std::string> FilterReason(const IpcPacket& packet, int own_client_type, int64_t own_pid) {
  if (packet.to != own_client_type) return "Target client not matched.";
  if (!packet.to_process_id || (*packet.to_process_id != 0 && *packet.to_process_id != own_pid)) {
    return "Target pid not matched.";
  }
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
  if (packet->response_channel && !packet->response_channel->empty()) {
    query_responser_.Respond(packet);
    return;
  }
  msg_handler_.Handle(packet);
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

std::future<std::optional<json>> QueryVariants(int target, QueryId query_id, json query, int timeout_ms,
                                               std::vector<bool> variants) {
  return std::async(std::launch::async, [target, query_id, query = std::move(query), timeout_ms,
                                         variants = std::move(variants)]() -> std::optional<json> {
    QueryEnvelope envelope{static_cast<int>(query_id), query};
    IpcPacket packet = MakePacket(target, kMsgQuery, json(envelope), false);
    std::string exe = platform::CurrentModulePath().filename().string();
    packet.response_channel = fmt::format("{}-{}", exe, NewGuidString());

    Channel response;
    if (!response.Connect(*packet.response_channel, IsProcessElevated(), Channel::Mode::kReceiver)) {
      return std::nullopt;
    }
    bool sent = false;
    for (bool elevated : variants) sent = SendPacket(packet, elevated) || sent;
    if (!sent) return std::nullopt;
    auto start = std::chrono::steady_clock::now();
    auto limit = std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      auto elapsed = std::chrono::steady_clock::now() - start;
      if (elapsed > limit) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - elapsed) + 1ms;
      std::string buffer = response.Receive(std::min<std::chrono::milliseconds>(kReceiveStep, left));
      if (buffer.empty()) continue;
      std::string_view text(buffer.data(), strnlen(buffer.data(), buffer.size()));
      try {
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
  return QueryVariants(target, query_id, std::move(query), timeout_ms, {true, false});
}

std::future<std::optional<json>> QueryStopDownload(json query, int timeout_ms) {
  return IpcQuerier::QueryBothVariants(static_cast<int>(ClientType::kInstallerDownloader), QueryId::kStopDownload,
                                       std::move(query), timeout_ms);
}

}  // namespace ipc
