#include "skelda/utils/skeldautils.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <chrono>

#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/text.h"
#include "skelda/skelda_request.h"
#include "skelda/utils/log/log.h"

namespace skelda::utils {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint32_t NowSeconds() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

std::string RepairUtf8(std::string_view value) {
  if (value.empty() || platform::IsValidUtf8(value)) return std::string(value);
  auto converted = platform::AnsiToUtf8(value);
  if (converted && platform::IsValidUtf8(*converted)) return *converted;
  return "Invalid UTF-8 String";
}

bool NewGuid(uint8_t out[16]) {
  if (getrandom(out, 16, 0) != 16) return false;
  out[6] = static_cast<uint8_t>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return true;
}

std::string NewGuidText() {
  uint8_t g[16];
  if (!NewGuid(g)) return {};
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13],
                     g[14], g[15]);
}

const std::string& ExeFileName() {
  static const std::string name = platform::CurrentModulePath().filename().string();
  return name;
}

std::filesystem::path ConfigIniPath(std::string_view sub, std::string_view app_key) {
  auto dir = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData) / "Orvenic" / std::string(sub);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir / (std::string(app_key) + ".ini");
}

void LogRequest(std::string_view outcome, const SkeldaRequest& r) {
  auto get = [&](const char* k) {
    auto it = r.params().find(k);
    return it == r.params().end() ? std::string() : it->second;
  };
  SKLOG_AT(log::kInfo, "LogRequest", "{}, event_code={}, log_id={}, event_time={}, report_count={}", outcome,
           r.event_code(), get("log_id"), r.creation_time(), r.report_count());
}

}  // namespace skelda::utils
