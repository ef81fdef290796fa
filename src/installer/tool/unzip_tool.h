// The extraction library written out of the installer's resources and loaded at run time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace installer::unzip_tool {

struct ExtractError {
  int code = 0;  // the library's native code
  std::string message;
};

// Loads the library at `library` (once per path) and extracts a 7z archive into `dest`.
// False with `error` filled when the library cannot be loaded or extraction fails.
bool Extract7z(const std::filesystem::path& library, const std::filesystem::path& archive,
               const std::filesystem::path& dest, ExtractError* error);

// Packs `paths` (relative to `base`) into a new 7z archive with the same library.
bool Create7z(const std::filesystem::path& library, const std::filesystem::path& archive,
              const std::filesystem::path& base, const std::vector<std::string>& paths, ExtractError* error);

}  // namespace installer::unzip_tool
