// Windows error codes, as the rest of the program expects them.
#pragma once

#include <cstdint>

namespace platform {

enum WinError : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorBadFormat = 11,
  kErrorInvalidData = 13,
  kErrorWriteProtect = 19,
  kErrorSharingViolation = 32,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorBadPathname = 161,
  kErrorAlreadyExists = 183,
  kErrorBadExeFormat = 193,
  kErrorFilenameExcedRange = 206,
  kErrorDirectory = 267,
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
  kErrorTimeout = 1460,
};

// Maps an errno value to the Windows code callers compare against.
uint32_t WinErrorFromErrno(int err);

// Thread-local last error, set by platform calls that fail (GetLastError/SetLastError).
uint32_t GetLastError();
void SetLastError(uint32_t code);

}  // namespace platform
