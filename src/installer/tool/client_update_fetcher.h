// The client update API: which platform version and component archives this machine
// needs. The same records, in the same JSON form, are cached in the OEM table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class OemTable;

#include "env_detect/env_info.h"
#include "installer/config/install_error.h"

namespace installer {

// Which platform component an archive holds: its directory, registry key and filter.
enum class ComponentType : int32_t {
  kOther = 0,
  kStoreClient = 1,  // the store executable, its launcher and uninstaller
  kVirtualization = 2,
  kAndroid = 3,
  kMoravy = 4,  // the Moravy mini-program component
  kCloudGaming = 5,
  kKcApplet = 6,
};

struct Component {
  uint64_t size = 0;
  ComponentType type = ComponentType::kOther;
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;
  std::vector<Component> components;
};

struct ClientUpdateRequest {
  std::string guid;
  int32_t scene = 2;
  uint32_t supply_channel = 0;
  int32_t oem_type = 0;
  env_detect::EnvInfo env_info;
};

// All members required; a missing key or a wrong JSON type throws nlohmann::json
// exceptions (or std::out_of_range for a number that does not fit).
void to_json(nlohmann::json& j, const Component& c);
void from_json(const nlohmann::json& j, Component& c);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
void to_json(nlohmann::json& j, const ClientUpdateRequest& request);

inline constexpr const char* kClientUpdatePath = "/v3/pckwz_client_update";

// Reads an answer body: the info when "code" is 0 and "data" holds at least one
// component. Otherwise empty; `log_text` gets the parser's message when the body was no
// JSON or did not convert, and stays empty for a non-zero code or no components.
std::optional<ClientUpdateInfo> ParseClientUpdateAnswer(const std::string& body, std::string* log_text);

// What a request gave: the info, or the error it failed with (code 1, 6 or 104, with the
// detail codes of the failed transfers).
struct ClientUpdateOutcome {
  std::optional<ClientUpdateInfo> info;
  TaskError error;
};

// Blocking.
ClientUpdateOutcome RequestClientUpdateInfo();

// Where the request's environment record comes from; empty = RequestEnvInfo.
// Tests use it to feed records a probe could produce.
void SetClientUpdateEnvSource(std::function<env_detect::EnvInfo()> source);

// The component list cached for `channel_id` in the OEM table; absent when missing or
// not convertible (e.g. required members missing).
std::optional<ClientUpdateInfo> CachedClientUpdateInfo(OemTable& table, uint64_t channel_id);
// Caches the list in the API's JSON form; nothing is stored when it cannot be written.
void CacheClientUpdateInfo(OemTable& table, uint64_t channel_id, const ClientUpdateInfo& info);

// The wait between failed attempts (2000 ms); tests swap it. Empty = the real wait.
void SetClientUpdateRetryWait(std::function<void(std::chrono::milliseconds)> wait);

}  // namespace installer
