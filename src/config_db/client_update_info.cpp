/*
 * Converts the update records through the to_json and from_json overloads that nlohmann::json
 * finds by argument-dependent lookup; converting the component vector reaches the Component pair
 * the same way. Reading assigns member by member, so an exception partway leaves the target partly
 * filled.
 */
#include "config_db/client_update_info.h"

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size}, {"type", c.type},   {"name", c.name},
                     {"url", c.url},   {"md5", c.md5},     {"version", c.version}};
}

void from_json(const nlohmann::json& j, Component& c) {
  c.size = j.at("size").get<uint64_t>();
  c.type = j.at("type").get<int32_t>();
  c.name = j.at("name").get<std::string>();
  c.url = j.at("url").get<std::string>();
  c.md5 = j.at("md5").get<std::string>();
  c.version = j.at("version").get<std::string>();
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  info.version = j.at("version").get<std::string>();
  // Drops a value left from an earlier read, since the key may be absent this time.
  info.exp_id.reset();
  // A present null is not treated as absent: get<std::string>() throws on it.
  if (j.contains("exp_id")) info.exp_id = j.at("exp_id").get<std::string>();
  const auto& list = j.at("components");
  if (!list.is_array()) throw nlohmann::json::type_error::create(302, "components must be an array", &list);
  info.components = list.get<std::vector<Component>>();
}
