// The reporting client: configure once, give the parameters of every event, report events.
// All members are static; reporting never fails towards the caller.
#pragma once

#include <cstdint>
#include <string>

#include "skelda/skelda_config.h"

namespace skelda {

class SkeldaClient {
 public:
  static void InitSDK(const SkeldaConfig& config);
  static void UninitSDK();
  static void set_common_params(const Params& params);
  static void set_common_param_getters(const ParamGetters& getters);
  // Any thread. Queues the event and returns: its final parameters ("seq" and "A100" in the
  // order of the calls), its encoding and its store record are made on the transport's main
  // thread, within one turn of it (see TransportMgr::Queue for a full queue).
  static void Report(const std::string& event_code, const Params& params, int priority = 0);
  static const SkeldaConfig& config();
  static const Params& common_params();
  static const ParamGetters& common_param_getters();
  // 32 lower-case hexadecimal digits of the machine identifier.
  static const std::string& SkeldaDeviceId();

 protected:
  static Params PrepareParams(const std::string& event_code, const Params& params, int64_t now_ms);
};

}  // namespace skelda
