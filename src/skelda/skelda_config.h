#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace skelda {

struct SkeldaConfig {
  std::string app_key;
  int32_t transport = 1;  // 1 = TCP uploads, anything else = the HTTP uploader (fails every call)
  std::string channel;    // not read by the client
  std::string version;    // not read by the client
  std::string extra;      // not read by the client
  bool debug = false;
  std::string db_dir;
  int32_t use_db = 1;
  int32_t stop_wait_ms = 1000;
};

using Params = std::map<std::string, std::string>;
using ParamGetter = std::function<std::string()>;
using ParamGetters = std::map<std::string, ParamGetter>;

inline constexpr const char* kDebugAppKey = "ZQWMXRTPLHK00309";
inline constexpr uint16_t kReportPort = 8081;

}  // namespace skelda
