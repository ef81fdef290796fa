/*
 * Reads a file into a string through C stdio, 64 KiB at a time.
 */
#include "base/file.h"

#include <cstdio>
#include <memory>

namespace base {

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof(buf), f.get());
    data.append(buf, n);
    // A short count means end of file or an error; ferror below tells which.
    if (n < sizeof(buf)) break;
  }
  if (std::ferror(f.get())) return std::nullopt;  // a directory, or an I/O error
  return data;
}

}  // namespace base
