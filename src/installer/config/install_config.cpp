// Reading the install configuration's JSON keys with their type rules.
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <type_traits>

#include "installer/config/global_config.h"

namespace installer {

namespace {

using nlohmann::json;

// Thrown by the readers below and caught in ParseInstallConfig, where its text, with the key's
// name, becomes the caller's error.
struct WrongType : std::runtime_error {
  explicit WrongType(const std::string& key) : std::runtime_error("wrong type of key " + key) {}
};

// A null pointer means the key is absent, and the readers then keep the default. A key present
// with a JSON null is still found, so it fails their type checks. The pointer refers into `doc`
// and must not outlive it.
const json* Find(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

void ReadString(const json& doc, const char* key, std::string& out) {
  if (const json* v = Find(doc, key)) {
    if (!v->is_string()) throw WrongType(key);
    out = v->get<std::string>();
  }
}

void ReadUint64(const json& doc, const char* key, uint64_t& out) {
  if (const json* v = Find(doc, key)) {
    // The JSON library stores non-negative integer literals as unsigned, so a negative one misses
    // this branch and ends in the last.
    if (v->is_number_unsigned()) {
      out = v->get<uint64_t>();
    } else if (v->is_number_float()) {
      double d = std::trunc(v->get<double>());
      // The upper bound is 2^64, tested before the cast because converting an out-of-range double
      // is undefined. 2000.9 reads as 2000 and -0.5 as 0.
      if (!(d >= 0 && d < 18446744073709551616.0)) throw WrongType(key);
      out = static_cast<uint64_t>(d);
    } else {
      // Booleans, negative numbers and anything else.
      throw WrongType(key);
    }
  }
}

int32_t NumberToInt32(const json& v, const char* key) {
  if (v.is_number_integer()) {
    int64_t i =
        v.is_number_unsigned() ? (v.get<uint64_t>() > INT32_MAX ? INT64_MAX : v.get<int64_t>()) : v.get<int64_t>();
    if (i < INT32_MIN || i > INT32_MAX) throw WrongType(key);
    return static_cast<int32_t>(i);
  }
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    if (!(d >= INT32_MIN && d <= INT32_MAX)) throw WrongType(key);
    return static_cast<int32_t>(d);
  }
  throw WrongType(key);
}

// Integers and floating-point numbers (truncated), not booleans.
template <typename E>
requires std::is_enum_v<E>
void ReadEnum(const json& doc, const char* key, E& out) {
  // Only the 32-bit range is checked, not the enumerators: a 7 is stored as 7, so code that
  // switches on these fields has to cope with unnamed values.
  if (const json* v = Find(doc, key)) out = static_cast<E>(NumberToInt32(*v, key));
}

// Like ReadEnum, and true/false read as 1/0.
void ReadNumberOrBool(const json& doc, const char* key, int32_t& out) {
  if (const json* v = Find(doc, key)) {
    out = v->is_boolean() ? (v->get<bool>() ? 1 : 0) : NumberToInt32(*v, key);
  }
}

void ReadStringList(const json& doc, const char* key, std::vector<std::string>& out) {
  if (const json* v = Find(doc, key)) {
    if (!v->is_array()) throw WrongType(key);
    // Collected aside so that `out` changes only when each element is a string. An empty array
    // replaces the earlier list with an empty one.
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) throw WrongType(key);
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
}

}  // namespace

bool ParseInstallConfig(const std::string& json_text, InstallConfig& out, std::string* error) {
  try {
    json doc = json::parse(json_text);
    if (!doc.is_object()) throw std::runtime_error("install configuration is not a JSON object");
    // A fresh object, so a key missing from the text puts the default into `out` instead of
    // keeping what it held before.
    InstallConfig c;
    ReadUint64(doc, "channel_id", c.channel_id);
    ReadUint64(doc, "build_id", c.build_id);
    ReadString(doc, "source_trace", c.source_trace);
    ReadString(doc, "version", c.version);
    ReadEnum(doc, "client_type", c.client_type);
    ReadString(doc, "tavrins_main_version", c.tavrins_main_version);
    ReadEnum(doc, "app_type", c.app_type);
    ReadString(doc, "app_id", c.app_id);
    ReadString(doc, "display_name", c.display_name);
    ReadNumberOrBool(doc, "auto_start_market", c.auto_start_market);
    ReadNumberOrBool(doc, "create_desktop_link", c.create_desktop_link);
    ReadNumberOrBool(doc, "create_start_menu_link", c.create_start_menu_link);
    ReadNumberOrBool(doc, "create_service", c.create_service);
    ReadNumberOrBool(doc, "show_tray_icon", c.show_tray_icon);
    ReadString(doc, "client_pseudo_protocol", c.client_pseudo_protocol);
    ReadStringList(doc, "carousel_image_url", c.carousel_image_url);
    ReadEnum(doc, "install_mode", c.install_mode);
    ReadEnum(doc, "pullup_type", c.pullup_type);
    ReadEnum(doc, "app_pullup_type", c.app_pullup_type);
    ReadEnum(doc, "install_priority", c.install_priority);
    out = std::move(c);
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace installer
