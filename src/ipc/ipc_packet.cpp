/*
 * Converts message packets and query envelopes to JSON and back, and names client types from a
 * fixed table. Sending runs through to_json into text with a closing NUL; receiving cuts the
 * buffer at that NUL, parses it and fills a packet through from_json. The readers report bad input
 * by throwing, and ParsePacket turns that into a null pointer.
 */
#include "ipc/ipc_packet.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>

#include "base/guid.h"
#include "base/json_int.h"

namespace ipc {

const std::string& ClientTypeName(int client_type) {
  // Built on the first call and constant afterwards, so returning references to its strings is
  // fine without a copy.
  static const std::unordered_map<int, std::string> kNames = {
      {0, "UNKNOWN"},
      {10001, "AppStore"},
      {10002, "Emulator"},
      {10003, "Service"},
      {10004, "Update"},
      {10005, "Uninstall"},
      {10006, "Assistant"},
      {10007, "UNKNOWN"},
      {10008, "Installer"},
      {10009, "Launcher"},
      {10010, "VirtualFileSystem"},
      {10011, "InstallerDownloader"},
      {20001, "PckwzSdk"},
      {20002, "PckwzAssistant"},
      {30001, "KwzpcgameSdk"},
      {40001, "DelmaAppstore"},
      {50001, "PruxSdk"},
      {60001, "ZentaSdk"},
      {70001, "Netbar"},
  };
  static const std::string kUnknown = "UNKNOWN";
  auto it = kNames.find(client_type);
  return it == kNames.end() ? kUnknown : it->second;
}

void to_json(nlohmann::json& j, const IpcPacket& p) {
  j = nlohmann::json::object();
  j["from"] = p.from;
  j["to"] = p.to;
  j["msg_id"] = p.msg_id;
  j["data"] = p.data;
  // An unset optional leaves its key out instead of writing null, and the reader turns a missing
  // key back into an unset optional.
  if (p.uac) j["uac"] = *p.uac;
  if (p.handle_self_ipc) j["handle_self_ipc"] = *p.handle_self_ipc;
  if (p.unique_id) j["unique_id"] = *p.unique_id;
  if (p.from_process_id) j["from_process_id"] = *p.from_process_id;
  if (p.to_process_id) j["to_process_id"] = *p.to_process_id;
  if (p.response_channel) j["response_channel"] = *p.response_channel;
}

namespace {

template <typename T>
void ReadOptional(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  // bool counts as an integral type, so it is excluded by hand and takes the plain get. A key that
  // is present with null does not count as absent; it still goes through the conversion.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    out = base::JsonInteger<T>(*it);
  } else {
    out = it->template get<T>();
  }
}

}  // namespace

void from_json(const nlohmann::json& j, IpcPacket& p) {
  // Members are filled in turn, so a throw leaves p partly written. ParsePacket drops such a
  // packet.
  p.from = base::JsonInteger<int>(j.at("from"));
  p.to = base::JsonInteger<int>(j.at("to"));
  p.msg_id = base::JsonInteger<int>(j.at("msg_id"));
  // Takes whatever JSON value is there, null included, but the key itself must exist.
  p.data = j.at("data");
  ReadOptional(j, "uac", p.uac);
  ReadOptional(j, "handle_self_ipc", p.handle_self_ipc);
  ReadOptional(j, "unique_id", p.unique_id);
  ReadOptional(j, "from_process_id", p.from_process_id);
  ReadOptional(j, "to_process_id", p.to_process_id);
  ReadOptional(j, "response_channel", p.response_channel);
}

std::string SerializePacket(const IpcPacket& packet) {
  // dump() throws when a string is not valid UTF-8, and that reaches the caller.
  std::string text = nlohmann::json(packet).dump();
  text.push_back('\0');
  return text;
}

IpcPacketPtr ParsePacket(const std::string& buffer) {
  // The text ends at the first NUL, as the sender terminated it.
  std::string_view text(buffer.data(), strnlen(buffer.data(), buffer.size()));
  try {
    // An empty buffer gives empty text, which the parser rejects, so it also ends as a null
    // pointer.
    auto j = nlohmann::json::parse(text);
    auto packet = std::make_shared<IpcPacket>();
    from_json(j, *packet);
    return packet;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void to_json(nlohmann::json& j, const QueryEnvelope& q) {
  j = nlohmann::json{{"query_id", q.query_id}, {"data", q.data}};
}

void from_json(const nlohmann::json& j, QueryEnvelope& q) {
  q.query_id = base::JsonInteger<int>(j.at("query_id"));
  q.data = j.at("data");
}

std::string NewGuidString() {
  uint8_t b[16];
  base::NewGuid(b);  // no random source: the all-zero GUID
  return base::FormatGuid(b, base::GuidStyle::kPlain);
}

}  // namespace ipc
