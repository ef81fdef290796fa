#include "drask/target_path.h"

#include <filesystem>
#include <system_error>

namespace drask::detail {

std::optional<std::string> NormalizeTargetPath(const std::string& path) {
  // Both separators are accepted on input, as on Windows; the result uses the native one.
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  size_t slash = p.rfind('/');
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  if (name.find_first_of("\"*/:<>?\\|") != std::string::npos) return std::nullopt;
  if (p.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  if (ec) return std::nullopt;
  return abs.lexically_normal().string();
}

}  // namespace drask::detail
