// Whole-file reads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace base {

// The file's bytes as they are (binary); absent when it cannot be opened or read.
// Works for files whose size is not known in advance (/proc, pipes).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

}  // namespace base
