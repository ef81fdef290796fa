// The install's error codes and the error record a failing step hands back. The task keeps
// its own; the run's outcome (exit code, "dt_error") is RunOutcome's (run_outcome.h).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>

namespace installer {

enum class InstallError : int32_t {
  kNone = 0,
  kCompInfoRequest = 1,        // the component-list request failed
  kDownload = 2,               // the engine (and the fallback) could not fetch an archive
  kSetup = 3,                  // a setup program failed
  kRegistry = 4,               // a registry write of the install stage failed
  kExtract = 5,                // archive extraction failed
  kCompInfoInvalid = 6,        // the component-list answer is unusable
  kMd5 = 7,                    // a downloaded archive has the wrong MD5
  kReleaseUnzip = 8,           // the unpacking library could not be written
  kFileMissing = 9,            // an expected file did not appear
  kAnotherInstance = 101,      // another installer runs
  kStopped = 102,              // stopped on request
  kExitTimeout = 103,          // the task outlived the 3 seconds of Exit
  kRequestBody = 104,          // the component-list request body could not be built
  kWindowUnavailable = 106,    // the install window cannot open (no display, no skin)
};

// The exit code and report form of a code.
constexpr int32_t ToInt(InstallError code) { return static_cast<int32_t>(code); }

struct TaskError {
  TaskError() = default;
  explicit TaskError(InstallError code, std::array<int32_t, 4> detail = {}, std::string message = {},
                     std::string message_1 = {}, std::string message_2 = {})
      : code(code),
        detail(detail),
        message(std::move(message)),
        message_1(std::move(message_1)),
        message_2(std::move(message_2)) {}

  InstallError code = InstallError::kNone;
  std::array<int32_t, 4> detail{};  // detail_code_0..3
  std::string message;
  std::string message_1;
  std::string message_2;

  bool operator==(const TaskError&) const = default;
};

}  // namespace installer
