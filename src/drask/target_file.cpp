#include "drask/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "drask/file_ops.h"

namespace drask::detail {

TargetFile::TargetFile(std::string path, bool sync) : path_(std::move(path)), sync_(sync) {}

TargetFile::~TargetFile() { Close(); }

bool TargetFile::Open() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fd_ < 0) fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  return fd_ >= 0;
}

bool TargetFile::IsOpen() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return fd_ >= 0;
}

int64_t TargetFile::WriteAt(int64_t offset, const char* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fd_ < 0 || data == nullptr || length <= 0 || offset < 0) return 0;
  int64_t done = 0;
  while (done < length) {
    const int64_t piece = std::min(length - done, kWritePiece);
    ssize_t n = SystemFileOps().pwrite(fd_, data + done, static_cast<size_t>(piece), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  // Starts the write-back now: the sync before the rename then finds little left to
  // write, instead of the whole file at the end of the transfer.
  if (sync_ && done > 0) ::sync_file_range(fd_, offset, done, SYNC_FILE_RANGE_WRITE);
  return done;
}

void TargetFile::Close() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TargetFile::Sync() {
  // A duplicate of the descriptor, so writes of other threads need not wait for the disk.
  // A closed file (a rename that failed closed it) is opened again: its pages may still
  // be waiting for write-back.
  int fd = -1;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    fd = fd_ >= 0 ? ::fcntl(fd_, F_DUPFD_CLOEXEC, 0) : ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  bool ok = SystemFileOps().fsync(fd) == 0;
  ::close(fd);
  return ok;
}

bool TargetFile::Rename(const std::string& target, int* error) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  *error = 0;
  // The target must never name bytes that are not on disk yet.
  if (sync_ && fd_ >= 0 && SystemFileOps().fsync(fd_) != 0) {
    *error = errno;
    return false;
  }
  Close();
  if (SystemFileOps().rename(path_.c_str(), target.c_str()) == 0) {
    if (sync_) SyncParentDirectory(target);
    return true;
  }
  if (errno != EXDEV) {
    *error = errno;
    return false;
  }
  // Another volume: copy, make it durable, then drop the source.
  std::error_code ec;
  std::string part = target + ".drask-copy";
  std::filesystem::copy_file(path_, part, std::filesystem::copy_options::overwrite_existing, ec);
  if (!ec) {
    bool synced = true;
    if (sync_) {
      int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
      synced = fd >= 0 && SystemFileOps().fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
    }
    if (synced && SystemFileOps().rename(part.c_str(), target.c_str()) == 0) {
      if (sync_) SyncParentDirectory(target);
      std::filesystem::remove(path_, ec);
      return true;
    }
    *error = errno;
  } else {
    *error = ec.value();
  }
  std::filesystem::remove(part, ec);
  return false;
}

std::optional<int64_t> TargetFile::Size() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (fd_ < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace drask::detail
