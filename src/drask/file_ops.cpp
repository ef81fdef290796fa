/*
 * Replaces whole files so that a crash leaves one version or the other, and sizes files ahead of
 * writing. The durable write and the directory sync go through one shared table of calls, so a
 * swap there reaches both.
 */
#include "drask/file_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace drask::detail {

FileOps& SystemFileOps() {
  static FileOps ops{&::pwrite, &::fsync, &::rename};
  return ops;
}

void SyncParentDirectory(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  SystemFileOps().fsync(fd);
  ::close(fd);
}

bool WriteFileDurably(const std::string& path, std::string_view data) {
  std::string part = path + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  bool ok = true;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The sync must come before the rename, or a crash could leave the final name on incomplete
  // data.
  ok = ok && SystemFileOps().fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even after a failed
  // write or sync.
  ok = ::close(fd) == 0 && ok;
  if (!ok || SystemFileOps().rename(part.c_str(), path.c_str()) != 0) {
    ::unlink(part.c_str());
    return false;
  }
  SyncParentDirectory(path);
  return true;
}

bool CreateFixedSizeFile(const std::string& path, int64_t size) {
  if (size < 0) return false;
  std::filesystem::path p(path);
  std::error_code ec;
  if (p.has_parent_path() && !p.parent_path().empty()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return false;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Without O_TRUNC above, bytes already in the file survive up to `size`; growth reads as zeros.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace drask::detail
