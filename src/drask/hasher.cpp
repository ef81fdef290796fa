/*
 * Turns bytes or a whole file into a hex digest by feeding a Hasher and taking its Final.
 */
#include "drask/hasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "drask/stop_event.h"
#include "drask/target_file.h"

namespace drask::detail {

std::string HashBytes(HashType hash_type, std::string_view data) {
  Hasher h(hash_type);
  if (!h.ok()) return {};
  h.Update(data.data(), data.size());
  // An empty string means failure: even the shortest digest, CRC-32, has 8 digits.
  return h.Final().value_or("");
}

std::optional<std::string> HashFile(TargetFile* file, const std::string& path, HashType hash_type, StopEvent* stop) {
  Hasher h(hash_type);
  if (!h.ok()) return std::nullopt;
  std::unique_lock<std::recursive_mutex> g;
  int fd = -1;
  bool own = false;
  if (file != nullptr) {
    g = std::unique_lock<std::recursive_mutex>(file->lock());
    fd = file->fd();
  }
  // Without an open target the file is opened by path, and only that descriptor is closed here.
  if (fd < 0) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    own = true;
  }
  std::vector<char> buf(1 << 16);
  off_t offset = 0;
  bool ok = true;
  for (;;) {
    if (stop != nullptr && stop->IsSet()) {
      ok = false;
      break;
    }
    // pread leaves a shared descriptor's file position alone. The stop flag is looked at between
    // reads of up to 64 KiB.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
    offset += n;
  }
  if (own) ::close(fd);
  if (!ok) return std::nullopt;
  return h.Final();
}

}  // namespace drask::detail
