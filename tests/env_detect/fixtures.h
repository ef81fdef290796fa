// Captured outputs and fake /proc, /sys trees for the probe tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/files.h"
#include "support/temp_prefix.h"

namespace env_detect_test {

// A captured text under tests/env_detect/testdata/.
inline std::string ReadData(const std::string& name) {
  std::ifstream in(testsupport::SourceDir() / "tests" / "env_detect" / "testdata" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using testsupport::WriteFile;

}  // namespace env_detect_test
