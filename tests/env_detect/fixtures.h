// Captured outputs and fake /proc, /sys trees for the probe tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_prefix.h"

namespace env_detect_test {

// A captured text under tests/env_detect/testdata/.
inline std::string ReadData(const std::string& name) {
  std::ifstream in(testsupport::SourceDir() / "tests" / "env_detect" / "testdata" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace env_detect_test
