// The envelope of every message between the platform's processes, and the client types
// whose names are also the channel names.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ipc {

enum class ClientType : int {
  kUnknown = 0,
  kAppStore = 10001,
  kEmulator = 10002,
  kService = 10003,
  kUpdate = 10004,
  kUninstall = 10005,
  kAssistant = 10006,
  kReserved = 10007,
  kInstaller = 10008,
  kLauncher = 10009,
  kVirtualFileSystem = 10010,
  kInstallerDownloader = 10011,
  kPckwzSdk = 20001,
  kPckwzAssistant = 20002,
  kKwzpcgameSdk = 30001,
  kDelmaAppstore = 40001,
  kPruxSdk = 50001,
  kZentaSdk = 60001,
  kNetbar = 70001,
};

// "UNKNOWN" for 0, 10007 and every value outside the table.
const std::string& ClientTypeName(int client_type);
inline const std::string& ClientTypeName(ClientType t) { return ClientTypeName(static_cast<int>(t)); }

// Message ids the installer uses.
enum MsgId : int {
  kMsgQuery = 9999,
  kMsgOpenPseudoProtocol = 10003,
  kMsgAppInstallState = 50001,
  kMsgInstallCtrl = 50002,
  kMsgInstallerInstallState = 80001,
};

enum class QueryId : int {
  kStopDownload = 50001,
};

struct IpcPacket {
  int from = 0;
  int to = 0;
  int msg_id = 0;
  nlohmann::json data;
  std::optional<bool> uac;
  std::optional<bool> handle_self_ipc;
  std::optional<std::string> unique_id;
  std::optional<int64_t> from_process_id;
  std::optional<int64_t> to_process_id;
  std::optional<std::string> response_channel;
};
using IpcPacketPtr = std::shared_ptr<IpcPacket>;

void to_json(nlohmann::json& j, const IpcPacket& p);
// Throws (a std::exception) when a required member is missing, of the wrong type, or a
// number that is no integer of the member's range.
void from_json(const nlohmann::json& j, IpcPacket& p);

// The wire form: JSON text followed by one NUL byte.
std::string SerializePacket(const IpcPacket& packet);
// Takes the buffer as a NUL-terminated string; absent when it is no valid packet.
IpcPacketPtr ParsePacket(const std::string& buffer);

struct QueryEnvelope {
  int query_id = 0;
  nlohmann::json data;
};
void to_json(nlohmann::json& j, const QueryEnvelope& q);
// Throws as the packet's reader does.
void from_json(const nlohmann::json& j, QueryEnvelope& q);

// A new GUID as upper-case hexadecimal "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
std::string NewGuidString();

}  // namespace ipc
