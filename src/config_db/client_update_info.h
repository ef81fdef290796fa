// The component list of the client update API, also cached in the OEM table.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Component {
  uint64_t size = 0;
  int32_t type = 0;  // ComponentType
  std::string name;
  std::string url;
  std::string md5;
  std::string version;
};

struct ClientUpdateInfo {
  std::string version;
  std::optional<std::string> exp_id;  // written only when set
  std::vector<Component> components;
};

// Every member of a component is required; "exp_id" is read only when present.
// Missing members or wrong JSON types throw nlohmann::json exceptions.
void to_json(nlohmann::json& j, const Component& c);
void from_json(const nlohmann::json& j, Component& c);
void to_json(nlohmann::json& j, const ClientUpdateInfo& info);
void from_json(const nlohmann::json& j, ClientUpdateInfo& info);
