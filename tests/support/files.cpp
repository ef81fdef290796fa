#include "support/files.h"

#include <fstream>

namespace fs = std::filesystem;

namespace testsupport {

// Read in blocks to the end, not by size: logs grow and /proc files have none. Not byte by
// byte: under the sanitizers a stream iterator costs the tests that poll logs seconds.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  std::string block(64 * 1024, '\0');
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    bytes.append(block.data(), static_cast<size_t>(in.gcount()));
  }
  return bytes;
}

bool WriteFile(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

bool WriteExecutable(const fs::path& path, std::string_view bytes) {
  if (!WriteFile(path, bytes)) return false;
  std::error_code ec;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read, ec);
  return !ec;
}

}  // namespace testsupport
