/*
 * Asks the update API for the component list, turns the answer into records, and saves or reloads
 * those records in the OEM table. A request serialises the environment record once, posts that
 * same body up to 15 times, then falls back to a single post through the second HTTP client.
 * Answers and cached copies go through the same from_json functions, so both must have the same
 * required members. The two replaceable hooks, for the environment and for the wait, share one
 * mutex.
 */
#include "installer/tool/client_update_fetcher.h"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config_db/config_db.h"
#include "http/http_client.h"
#include "installer/config/global_config.h"
#include "installer/tool/env_record.h"
#include "logger/logger.h"

namespace installer {

namespace {

// The wait follows each failed attempt, the last included, so 15 failures spend 30 seconds in
// waits alone (15 x 2000 ms) before the fallback starts.
constexpr int kMaxAttempts = 15;
constexpr std::chrono::milliseconds kRetryWait{2000};

// Guards both hooks below, WaitFn and EnvSource. As function-local statics they are built on first
// use, whatever the initialisation order of other files.
std::mutex& WaitMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::chrono::milliseconds)>& WaitFn() {
  static std::function<void(std::chrono::milliseconds)> fn;
  return fn;
}

std::function<env_detect::EnvInfo()>& EnvSource() {
  static std::function<env_detect::EnvInfo()> fn;
  return fn;
}

// The hook is copied under the lock and called after its release, so a slow hook blocks no setter
// and may even call one itself.
env_detect::EnvInfo FreshEnvInfo() {
  std::function<env_detect::EnvInfo()> fn;
  {
    std::lock_guard lock(WaitMutex());
    fn = EnvSource();
  }
  return fn ? fn() : RequestEnvInfo();
}

void RetryWait() {
  std::function<void(std::chrono::milliseconds)> fn;
  {
    std::lock_guard lock(WaitMutex());
    fn = WaitFn();
  }
  if (fn)
    fn(kRetryWait);
  else
    std::this_thread::sleep_for(kRetryWait);  // a steady-clock wait
}

// JSON numbers to fixed-width integers without undefined casts: a floating value must be
// finite and in range, and is truncated.
template <typename T>
T GetNumber(const nlohmann::json& j, const char* key) {
  const nlohmann::json& v = j.at(key);
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The upper test is >= max + 1.0 because the largest 64-bit values have no exact double: for
    // uint64_t, max rounds up to 2^64, and 2^64 itself is refused. For int32_t, 2147483647.9
    // passes and truncates to 2147483647. The lower test comes before truncation, so -0.5 is
    // refused for an unsigned type although it would truncate to 0.
    if (!std::isfinite(d) || d < static_cast<double>(std::numeric_limits<T>::min()) ||
        d >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
      throw std::out_of_range(std::string("number out of range for \"") + key + "\"");
    }
    return static_cast<T>(d);
  }
  if (!v.is_number()) return v.get<T>();  // throws the library's type error
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    // Compared as uint64_t, so 3000000000 for an int32_t throws here instead of turning negative.
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      throw std::out_of_range(std::string("number out of range for \"") + key + "\"");
    }
    return static_cast<T>(u);
  }
  // The library stores a parsed integer without a minus sign as unsigned, so this path serves
  // literals written with one and values built from signed C++ integers.
  const int64_t s = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<T>) {
    if (s < 0) throw std::out_of_range(std::string("negative number for \"") + key + "\"");
    return static_cast<T>(s);
  } else {
    if (s < std::numeric_limits<T>::min() || s > std::numeric_limits<T>::max()) {
      throw std::out_of_range(std::string("number out of range for \"") + key + "\"");
    }
    return static_cast<T>(s);
  }
}

std::string GetString(const nlohmann::json& j, const char* key) { return j.at(key).get<std::string>(); }

}  // namespace

void to_json(nlohmann::json& j, const Component& c) {
  j = nlohmann::json{{"size", c.size}, {"type", static_cast<int32_t>(c.type)},
                     {"name", c.name}, {"url", c.url},
                     {"md5", c.md5},   {"version", c.version}};
}

void from_json(const nlohmann::json& j, Component& c) {
  c.size = GetNumber<uint64_t>(j, "size");
  // Any int32_t is accepted, even one without an enumerator; the enum's fixed underlying type
  // keeps the cast defined.
  c.type = static_cast<ComponentType>(GetNumber<int32_t>(j, "type"));
  c.name = GetString(j, "name");
  c.url = GetString(j, "url");
  c.md5 = GetString(j, "md5");
  c.version = GetString(j, "version");
}

void to_json(nlohmann::json& j, const ClientUpdateInfo& info) {
  j = nlohmann::json{{"version", info.version}, {"components", info.components}};
  if (info.exp_id) j["exp_id"] = *info.exp_id;
}

void from_json(const nlohmann::json& j, ClientUpdateInfo& info) {
  // Filled as a local first, so a throw midway leaves the caller's record as it was.
  ClientUpdateInfo out;
  out.version = GetString(j, "version");
  // Optional, but once present it must be a string: a JSON null throws like any other wrong type.
  if (j.contains("exp_id")) out.exp_id = GetString(j, "exp_id");
  const nlohmann::json& list = j.at("components");
  if (!list.is_array()) throw std::invalid_argument("\"components\" is not an array");
  for (const nlohmann::json& item : list) out.components.push_back(item.get<Component>());
  info = std::move(out);
}

void to_json(nlohmann::json& j, const ClientUpdateRequest& r) {
  j = nlohmann::json{{"guid", r.guid},
                     {"scene", r.scene},
                     {"supply_channel", r.supply_channel},
                     {"oem_type", r.oem_type},
                     {"env_info", r.env_info}};
}

void SetClientUpdateEnvSource(std::function<env_detect::EnvInfo()> source) {
  std::lock_guard lock(WaitMutex());
  EnvSource() = std::move(source);
}

void SetClientUpdateRetryWait(std::function<void(std::chrono::milliseconds)> wait) {
  std::lock_guard lock(WaitMutex());
  WaitFn() = std::move(wait);
}

ClientUpdateOutcome RequestClientUpdateInfo() {
  const GlobalConfig& config = GlobalConfig::Instance();
  ClientUpdateOutcome outcome;
  TaskError& error = outcome.error;

  ClientUpdateRequest request;
  request.env_info = FreshEnvInfo();
  request.guid = request.env_info.guid;
  request.scene = 2;
  request.supply_channel = static_cast<uint32_t>(config.channel_id);
  request.oem_type = 0;
  std::string body;
  try {
    // dump() throws on text that is not valid UTF-8; nothing is sent in that case.
    body = nlohmann::json(request).dump();
  } catch (const std::exception& e) {
    TLOG("post data json dump fail, message: {}", e.what());
    error.code = InstallError::kRequestBody;
    return outcome;
  }

  const std::string url = http::ApiUrl(kClientUpdatePath);
  http::HttpResponse response;
  bool ok = false;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    response = http::HttpPost(url, body);
    TLOG("retry update api, http code: {} error code: {}", response.http_code, response.error_code);
    // Any usable HTTP answer ends the loop; an error code inside its JSON is not retried.
    if (!response.FailedOrEmpty()) {
      ok = true;
      break;
    }
    RetryWait();
  }
  if (!ok) {
    TLOG("curl post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
    // Saved before response is overwritten, so the error detail holds both clients' codes: the
    // first pair from the last of the 15 attempts, the second from the fallback.
    const int32_t curl_http = response.http_code;
    const int32_t curl_error = response.error_code;
    response = http::WinHttpPost(url, body, "");
    if (response.FailedOrEmpty()) {
      error.code = InstallError::kCompInfoRequest;
      error.detail = {curl_http, curl_error, response.http_code, response.error_code};
      TLOG("winhttp post error, httpcode {}, errorcode {}", response.http_code, response.error_code);
      return outcome;
    }
  }

  std::string log_text;
  outcome.info = ParseClientUpdateAnswer(response.body, &log_text);
  if (!outcome.info) {
    error.code = InstallError::kCompInfoInvalid;
    if (!log_text.empty()) TLOG("json parse fail, {}", log_text);
  }
  return outcome;
}

std::optional<ClientUpdateInfo> CachedClientUpdateInfo(OemTable& table, uint64_t channel_id) {
  auto value = table.GetClientUpdateInfoJson(channel_id);
  if (!value) return std::nullopt;
  try {
    return value->get<ClientUpdateInfo>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void CacheClientUpdateInfo(OemTable& table, uint64_t channel_id, const ClientUpdateInfo& info) {
  table.SetClientUpdateInfoJson(channel_id, nlohmann::json(info));
}

std::optional<ClientUpdateInfo> ParseClientUpdateAnswer(const std::string& body, std::string* log_text) {
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    *log_text = e.what();
    return std::nullopt;
  }
  // A missing "code" compares as null; 0, 0u and 0.0 all count as 0.
  if (!answer.is_object() || !answer.contains("code") || !(answer["code"] == 0)) return std::nullopt;
  ClientUpdateInfo info;
  try {
    info = answer.at("data").get<ClientUpdateInfo>();
  } catch (const std::exception& e) {
    *log_text = e.what();
    return std::nullopt;
  }
  // A list without components counts as no info, which RequestClientUpdateInfo reports as
  // kCompInfoInvalid.
  if (info.components.empty()) return std::nullopt;
  return info;
}

}  // namespace installer
