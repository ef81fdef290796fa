#include "skelda/skelda_client.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "base/clock.h"
#include "skelda/device_id.h"
#include "skelda/transport_mgr.h"
#include "skelda/utils/ini_file.h"
#include "skelda/utils/log/log.h"
#include "skelda/utils/skeldautils.h"
#include "skelda/wire/wire_format.h"

namespace skelda {

namespace {

struct State {
  std::shared_mutex mutex;
  SkeldaConfig config;
  Params common;
  ParamGetters getters;
  std::atomic<int64_t> seq{0};
  std::filesystem::path counter_ini;
  std::filesystem::path timestamp_ini;
  std::mutex counter_mutex;
};

State& S() {
  static auto* s = new State();
  return *s;
}

void ResolveIniPaths(State& s) {
  if (s.counter_ini.empty()) s.counter_ini = utils::ConfigIniPath("SkeldaConfig", s.config.app_key);
  if (s.timestamp_ini.empty()) s.timestamp_ini = utils::ConfigIniPath("DtConfig", s.config.app_key);
}

// "logid" of the executable's section in the counter file, plus one, written back.
std::string NextLogNumber(State& s) {
  std::lock_guard lock(s.counter_mutex);
  ResolveIniPaths(s);
  auto& ini = utils::IniCache::Instance();
  int64_t n = 0;
  if (auto v = ini.Read(s.counter_ini, utils::ExeFileName(), "logid")) {
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc()) n = 0;
    (void)p;
  }
  std::string next = std::to_string(n + 1);
  ini.Write(s.counter_ini, utils::ExeFileName(), "logid", next);
  ini.Flush(s.counter_ini);
  return next;
}

}  // namespace

void SkeldaClient::InitSDK(const SkeldaConfig& config) {
  State& s = S();
  {
    std::unique_lock lock(s.mutex);
    s.config = config;
    if (config.debug) {
      s.config.app_key = kDebugAppKey;
      log::SetEnabled(true);
    } else {
      log::SetEnabled(false);
    }
  }
  {
    std::lock_guard lock(s.counter_mutex);
    ResolveIniPaths(s);
  }
  TransportMgr::Instance().Start(s.config);
  SKLOG(log::kInfo, "sdk init debug:{}, db path:{}", s.config.debug ? "true" : "false", s.config.db_dir);
}

void SkeldaClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void SkeldaClient::set_common_params(const Params& params) {
  State& s = S();
  std::string a3;
  {
    std::unique_lock lock(s.mutex);
    for (const auto& [k, v] : params) s.common[k] = utils::RepairUtf8(v);
  }
  bool need_a3;
  {
    std::shared_lock lock(s.mutex);
    need_a3 = s.common.find("A3") == s.common.end();
  }
  if (need_a3) {
    const std::string& id = SkeldaDeviceId();
    std::unique_lock lock(s.mutex);
    s.common.emplace("A3", id);
  }
  {
    std::shared_lock lock(s.mutex);
    a3 = s.common["A3"];
  }
  SKLOG(log::kInfo, "Live Debug Device Id: {}", a3);
}

void SkeldaClient::set_common_param_getters(const ParamGetters& getters) {
  std::unique_lock lock(S().mutex);
  S().getters = getters;
}

void SkeldaClient::Report(const std::string& event_code, const Params& params, int priority) {
  int64_t now = base::WallMs();
  Params final_params = PrepareParams(event_code, params, now);
  auto& transport = TransportMgr::Instance();
  auto request = transport.MakeRequest(event_code, std::move(final_params));
  if (request->body().empty()) {
    SKLOG(log::kError, "MakeSkeldaRequest FAILED. event_code: {}", event_code);
    return;
  }
  request->set_priority(priority);
  request->set_creation_time(now);
  transport.Append(std::move(request));
}

const SkeldaConfig& SkeldaClient::config() { return S().config; }
const Params& SkeldaClient::common_params() { return S().common; }
const ParamGetters& SkeldaClient::common_param_getters() { return S().getters; }

const std::string& SkeldaClient::SkeldaDeviceId() {
  static const std::string id = [] {
    auto bytes = KVMacID::MachineIdentifier();
    std::string s;
    for (uint8_t b : bytes) s += fmt::format("{:02x}", b);
    return s;
  }();
  return id;
}

Params SkeldaClient::PrepareParams(const std::string& event_code, const Params& params, int64_t now_ms) {
  State& s = S();
  Params out;
  for (const auto& [k, v] : params) out[k] = utils::RepairUtf8(v);
  ParamGetters getters;
  {
    std::shared_lock lock(s.mutex);
    for (const auto& [k, v] : s.common) out[k] = v;
    getters = s.getters;
  }
  std::string now = std::to_string(now_ms);
  out["event_time"] = now;
  out["event_code"] = event_code;
  out["seq"] = std::to_string(s.seq.fetch_add(1));
  out["log_version"] = std::string(wire::kClientVersion);
  out["log_id"] = utils::NewGuidText();
  out["report_count"] = std::string("0");
  out["platform"] = "win";
  out["A3"] = SkeldaDeviceId();
  out["A34"] = now;
  out["A99"] = std::string("Y");
  out["A100"] = NextLogNumber(s);
  out["A50"] = out["A3"];
  out["A67"] = utils::ExeFileName();
  {
    std::lock_guard lock(s.counter_mutex);
    ResolveIniPaths(s);
  }
  out["A88"] = utils::IniCache::Instance().Read(s.timestamp_ini, "seq_time", "timestamp").value_or("");
  for (const auto& [k, getter] : getters) {
    if (getter) out[k] = utils::RepairUtf8(getter());
  }
  return out;
}

}  // namespace skelda
