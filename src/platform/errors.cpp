/*
 * Translates errno values into Windows error codes and keeps one last-error code for each thread.
 * The two halves are independent: the translation only returns a code, so a caller that wants it
 * remembered must pass it to SetLastError.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {

namespace {
thread_local uint32_t g_last_error = kErrorSuccess;
}

uint32_t WinErrorFromErrno(int err) {
  // Several errno values share one code, so the mapping cannot be reversed: EACCES, EPERM and
  // EISDIR all become 5.
  switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR:
    case ELOOP: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case ENOEXEC: return kErrorBadExeFormat;
    case EROFS: return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY: return kErrorSharingViolation;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case ENOTEMPTY: return kErrorDirNotEmpty;
    case EEXIST: return kErrorAlreadyExists;
    case EISDIR: return kErrorAccessDenied;
    case ETIMEDOUT: return kErrorTimeout;
    case EAGAIN: return 170;  // ERROR_BUSY
    case EIO: return 1117;    // ERROR_IO_DEVICE
    // An errno without a case, such as EINTR, becomes 1.
    default: return kErrorInvalidFunction;
  }
}

uint32_t GetLastError() { return g_last_error; }
void SetLastError(uint32_t code) { g_last_error = code; }

}  // namespace platform
