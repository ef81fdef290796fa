/*
 * Turns reported events into full parameter sets and hands them to the transport. Report stamps
 * the time and queues; later the transport calls PrepareBatch, which merges event values, common
 * values, generated fields and getter results. InitSDK must settle the configuration before it
 * starts the transport, because the counter file paths derive from the app key. All of it shares
 * one State object that is never destroyed.
 */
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

// mutex is taken for updates of the configuration, common values and getters; counter_mutex covers
// the ini paths and the stepping of the log number. The event sequence is atomic and needs
// neither.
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

// The caller holds counter_mutex. A path that is already set is kept, so a later change of the app
// key does not move the files.
void ResolveIniPaths(State& s) {
  if (s.counter_ini.empty()) s.counter_ini = utils::ConfigIniPath("SkeldaConfig", s.config.app_key);
  if (s.timestamp_ini.empty()) s.timestamp_ini = utils::ConfigIniPath("DtConfig", s.config.app_key);
}

// "logid" of the executable's section in the counter file, plus one, written back (to the
// disk too when `flush`).
std::string NextLogNumber(State& s, bool flush) {
  // Held from read to write so that two events cannot get the same number. A stored "41" gives
  // "42"; a missing or unreadable value gives "1".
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
  if (flush) ini.Flush(s.counter_ini);
  return next;
}

void FlushLogNumber(State& s) {
  std::lock_guard lock(s.counter_mutex);
  utils::IniCache::Instance().Flush(s.counter_ini);
}

// Works on a copy so that getters run without the lock, and one that calls back into the client
// cannot block on it.
ParamGetters CopyGetters(State& s) {
  std::shared_lock lock(s.mutex);
  return s.getters;
}

// The final parameters of one event; `flush` writes the log number to the disk now.
Params BuildParams(State& s, const std::string& event_code, const Params& params, int64_t now_ms, int64_t seq,
                   const ParamGetters& getters, bool flush) {
  // Later assignments win: event values, then common ones, then the generated fields, then
  // getters. A common "A3" is thus replaced by the device id, while a getter named "seq" would
  // override the number set here.
  Params out;
  for (const auto& [k, v] : params) out[k] = utils::RepairUtf8(v);
  {
    std::shared_lock lock(s.mutex);
    // Copied as they are, since set_common_params already repaired their encoding.
    for (const auto& [k, v] : s.common) out[k] = v;
  }
  std::string now = std::to_string(now_ms);
  out["event_time"] = now;
  out["event_code"] = event_code;
  out["seq"] = std::to_string(seq);
  out["log_version"] = std::string(wire::kClientVersion);
  out["log_id"] = utils::NewGuidText();
  out["report_count"] = std::string("0");
  out["platform"] = "win";
  out["A3"] = SkeldaClient::SkeldaDeviceId();
  out["A34"] = now;
  out["A99"] = std::string("Y");
  out["A100"] = NextLogNumber(s, flush);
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

// The transport's main thread: a batch of queued events, in their order; the log number is
// on the disk before any of them can reach the store.
void PrepareBatch(std::vector<PendingEvent>& events) {
  State& s = S();
  const ParamGetters getters = CopyGetters(s);
  // One copy of the getters serves the batch, and the number is not flushed per event, so the disk
  // is touched once at the end instead of for each.
  for (auto& e : events) e.params = BuildParams(s, e.event_code, e.params, e.time_ms, e.seq, getters, false);
  if (!events.empty()) FlushLogNumber(s);
}

}  // namespace

void SkeldaClient::InitSDK(const SkeldaConfig& config) {
  State& s = S();
  {
    std::unique_lock lock(s.mutex);
    s.config = config;
    if (config.debug) {
      // Replaced in the stored copy before the paths are resolved, so a debug run uses files
      // belonging to the debug key.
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
  TransportMgr::Instance().Start(s.config, PrepareBatch);
  SKLOG(log::kInfo, "sdk init debug:{}, db path:{}", s.config.debug ? "true" : "false", s.config.db_dir);
}

void SkeldaClient::UninitSDK() { TransportMgr::Instance().Stop(); }

void SkeldaClient::set_common_params(const Params& params) {
  State& s = S();
  std::string a3;
  {
    std::unique_lock lock(s.mutex);
    // Merges into the existing values; keys set earlier and not named here remain.
    for (const auto& [k, v] : params) s.common[k] = utils::RepairUtf8(v);
  }
  bool need_a3;
  {
    std::shared_lock lock(s.mutex);
    need_a3 = s.common.find("A3") == s.common.end();
  }
  if (need_a3) {
    // Fetched with no lock held, because the first call may read hardware files or wait for
    // another process. emplace then keeps an "A3" that another thread set in the meantime.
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
  // Replaces the whole set, unlike the merging of common values.
  S().getters = getters;
}

// The caller only queues: parameters, getters, the counter file and the encoding run on the
// transport's main thread.
void SkeldaClient::Report(const std::string& event_code, const Params& params, int priority) {
  // The time is taken here, when the event happens, and not when its batch is prepared. The
  // sequence number goes along as a callback for the transport to draw.
  PendingEvent event{event_code, params, priority, base::WallMs(), 0};
  TransportMgr::Instance().Queue(std::move(event), [] { return S().seq.fetch_add(1); });
}

// These three return references into the shared state without locking, so they must not be read
// while a setter runs.
const SkeldaConfig& SkeldaClient::config() { return S().config; }
const Params& SkeldaClient::common_params() { return S().common; }
const ParamGetters& SkeldaClient::common_param_getters() { return S().getters; }

const std::string& SkeldaClient::SkeldaDeviceId() {
  // Computed once per process, even with concurrent first calls; 16 bytes become 32 lowercase hex
  // digits.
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
  // Runs on the caller's thread, draws the sequence number at once and flushes the log number to
  // disk before returning.
  return BuildParams(s, event_code, params, now_ms, s.seq.fetch_add(1), CopyGetters(s), true);
}

}  // namespace skelda
