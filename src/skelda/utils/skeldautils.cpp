/*
 * Independent helpers that repair text to UTF-8, make GUID text, find the executable's name and a
 * configuration path, and log a request's outcome. None changes the request or keeps state beyond
 * the cached name.
 */
#include "skelda/utils/skeldautils.h"

#include "base/guid.h"
#include "platform/prefix.h"
#include "platform/process.h"
#include "platform/text.h"
#include "skelda/skelda_request.h"
#include "skelda/utils/log/log.h"

namespace skelda::utils {

std::string RepairUtf8(std::string_view value) {
  if (value.empty() || platform::IsValidUtf8(value)) return std::string(value);
  auto converted = platform::AnsiToUtf8(value);
  // The converted text is checked again, so the result is valid UTF-8 on each path through here.
  if (converted && platform::IsValidUtf8(*converted)) return *converted;
  return "Invalid UTF-8 String";
}

std::string NewGuidText() {
  uint8_t g[16];
  if (!base::NewGuid(g)) return {};
  return base::FormatGuid(g, base::GuidStyle::kPlain);
}

const std::string& ExeFileName() {
  static const std::string name = platform::CurrentModulePath().filename().string();
  return name;
}

std::filesystem::path ConfigIniPath(std::string_view sub, std::string_view app_key) {
  auto dir = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData) / "Orvenic" / std::string(sub);
  std::error_code ec;
  // A failure here is ignored: the path is returned even if the folder could not be created.
  std::filesystem::create_directories(dir, ec);
  return dir / (std::string(app_key) + ".ini");
}

void LogRequest(std::string_view outcome, const SkeldaRequest& r) {
  auto get = [&](const char* k) {
    // A parameter that is absent is logged as empty text, so the line keeps its layout.
    auto it = r.params().find(k);
    return it == r.params().end() ? std::string() : it->second;
  };
  SKLOG_AT(log::kInfo, "LogRequest", "{}, event_code={}, log_id={}, event_time={}, report_count={}", outcome,
           r.event_code(), get("log_id"), r.creation_time(), r.report_count());
}

}  // namespace skelda::utils
