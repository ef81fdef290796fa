// Small helpers of the reporting client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace skelda {
class SkeldaRequest;
}

namespace skelda::utils {

// Valid UTF-8 stays; otherwise the bytes are read in the ANSI code page; failing that,
// "Invalid UTF-8 String".
std::string RepairUtf8(std::string_view value);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" upper-case, or empty when no GUID can be made.
std::string NewGuidText();

// File name of the running executable (cached).
const std::string& ExeFileName();

// <roaming>\Orvenic\<sub>\<app_key>.ini, folder created.
std::filesystem::path ConfigIniPath(std::string_view sub, std::string_view app_key);

// One Info line of the client log for a request with an outcome text.
void LogRequest(std::string_view outcome, const SkeldaRequest& request);

}  // namespace skelda::utils
