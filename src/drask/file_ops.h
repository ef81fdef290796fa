// How the engine's files reach the disk, and the durable writes built on that.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace drask::detail {

// The calls through which the engine's files reach the disk. Tests swap them to make a
// write fail part-way or to watch the order of writes, syncs and renames.
struct FileOps {
  ssize_t (*pwrite)(int fd, const void* data, size_t length, off_t offset);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
FileOps& SystemFileOps();

// Writes `data` to a fresh file at `path` and makes it durable (written beside, synced,
// renamed over, directory synced), so a crash leaves the old file or the new one.
bool WriteFileDurably(const std::string& path, std::string_view data);
// Makes a rename in `path`'s directory durable.
void SyncParentDirectory(const std::string& path);
// Creates (or cuts) the file at `path` to `size` bytes, with its missing parent folders.
bool CreateFixedSizeFile(const std::string& path, int64_t size);

}  // namespace drask::detail
