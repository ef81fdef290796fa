// Reading and writing whole files in tests.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

// The whole file as bytes; empty when it is missing or cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file with `bytes`, creating its folders first; false when that fails.
bool WriteFile(const std::filesystem::path& path, std::string_view bytes);
// WriteFile, then read, write and execute for the owner (read for the others).
bool WriteExecutable(const std::filesystem::path& path, std::string_view bytes);

}  // namespace testsupport
