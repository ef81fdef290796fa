#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/errors.h"
#include "platform/prefix.h"

namespace platform {

namespace {

constexpr size_t kMaxName = 200;

// Makes a file name of the mutex name: anything but [A-Za-z0-9_-{}] is %XX-encoded, so
// "Global\X" stays inside the locks folder and distinct names stay distinct.
std::string LockFileName(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '-' || c == '{' || c == '}' || (c == '.' && !out.empty());
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out.empty() ? std::string("%") : out;
}

int OpenLockFile(std::string_view name) {
  const std::string file = LockFileName(name);
  if (file.size() > kMaxName) {
    SetLastError(kErrorFilenameExcedRange);
    return -1;
  }
  const fs::path dir = Prefix() / "locks";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Read-only: flock needs no write access, so a lock file another user left behind
  // (root's, say) can still be locked by this one.
  const int fd = open((dir / file).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) SetLastError(WinErrorFromErrno(errno));
  return fd;
}

}  // namespace

NamedMutex::~NamedMutex() {
  if (fd_ >= 0) close(fd_);  // closing drops the lock
}

std::unique_ptr<NamedMutex> NamedMutex::TryAcquire(std::string_view name) {
  const int fd = OpenLockFile(name);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    close(fd);
    SetLastError(err == EWOULDBLOCK ? kErrorAlreadyExists : WinErrorFromErrno(err));
    return nullptr;
  }
  SetLastError(kErrorSuccess);
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd));
}

std::unique_ptr<NamedMutex> NamedMutex::Acquire(std::string_view name) {
  const int fd = OpenLockFile(name);
  if (fd < 0) return nullptr;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      SetLastError(WinErrorFromErrno(errno));
      close(fd);
      return nullptr;
    }
  }
  SetLastError(kErrorSuccess);
  return std::unique_ptr<NamedMutex>(new NamedMutex(std::string(name), fd));
}

bool NamedMutex::IsHeld(std::string_view name) {
  const int fd = OpenLockFile(name);
  if (fd < 0) return false;
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace platform
