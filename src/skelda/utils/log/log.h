// The reporting client's own diagnostic log ("skelda_report.log" beside the executable),
// written only in debug mode by one writer thread.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <string>

namespace skelda::log {

enum Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// Off until switched on; InitSDK switches it on in debug mode only.
void SetEnabled(bool on);
bool Enabled();
// Ends logging for the process (" End..." line, writer joined).
void Shutdown();
// Directory of the log file; default is the running executable's directory.
void SetDirectory(const std::filesystem::path& dir);
std::filesystem::path LogFilePath();
// Writes what is queued now (tests).
void FlushForTest();

void Write(Level level, const char* file, const char* function, int line, std::string message);

}  // namespace skelda::log

#define SKLOG(level, ...)                                                                  \
  do {                                                                                     \
    if (::skelda::log::Enabled())                                                          \
      ::skelda::log::Write(level, __FILE__, __func__, __LINE__, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define SKLOG_AT(level, func, ...)                                                          \
  do {                                                                                      \
    if (::skelda::log::Enabled())                                                           \
      ::skelda::log::Write(level, __FILE__, func, __LINE__, ::fmt::format(__VA_ARGS__));   \
  } while (0)
