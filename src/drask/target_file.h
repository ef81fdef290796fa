// The temporary file a download fills.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace drask::detail {

// The most one system call writes. The kernel sizes the page-cache blocks it allocates by
// the length of a write: a cache buffer written whole (2 MiB) gets 2 MiB blocks, and filling
// those costs several times the copy of small ones on a loaded (virtual) machine; 128 KiB
// writes keep that cost at the copy's own while the calls stay few (8,192 per GiB).
inline constexpr int64_t kWritePiece = 128 * 1024;

// The temporary file. Writes go straight to the kernel (no user-space buffer to flush).
// Any thread: every call takes the file's lock (see docs/drask.md for the lock order).
class TargetFile {
 public:
  // With `sync` false writes start no write-back and Rename moves the file without syncing
  // it; Sync still syncs (an index only claims bytes on disk).
  explicit TargetFile(std::string path, bool sync = true);
  ~TargetFile();
  TargetFile(const TargetFile&) = delete;
  TargetFile& operator=(const TargetFile&) = delete;

  bool Open();
  bool IsOpen();
  // Writes in pieces of at most kWritePiece; returns the bytes written before the first
  // call that wrote nothing.
  int64_t WriteAt(int64_t offset, const char* data, int64_t length);
  void Close();
  // Moves the file onto `target`; errno in `error` on failure. The data is synced first
  // (unless the file was opened without syncing).
  bool Rename(const std::string& target, int* error);
  // Makes what was written so far durable, open or closed.
  bool Sync();
  std::optional<int64_t> Size();
  const std::string& path() const { return path_; }
  std::recursive_mutex& lock() { return mu_; }
  int fd() const { return fd_; }

 private:
  std::string path_;
  const bool sync_;
  int fd_ = -1;
  // Lock order: taken inside a slice's lock (never the other way round); held by HashFile
  // for a whole read. Recursive, as Rename closes the file under it.
  std::recursive_mutex mu_;
};

}  // namespace drask::detail
