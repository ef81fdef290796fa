// Gives a test its own machine: a fresh TAVRINS_PREFIX (and temp dir), removed afterwards;
// the host desktop folders (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_DESKTOP_DIR) point into a
// temporary folder of their own meanwhile, so installs leave the user's desktop alone.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class TempPrefix {
 public:
  TempPrefix();
  ~TempPrefix();
  TempPrefix(const TempPrefix&) = delete;
  TempPrefix& operator=(const TempPrefix&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::string old_prefix_;
  bool had_old_ = false;
  std::filesystem::path host_;
  std::vector<std::pair<std::string, std::optional<std::string>>> old_host_env_;
};

// Fixture base: every test runs on its own prefix.
class PrefixTest : public ::testing::Test {
 protected:
  TempPrefix prefix_;
};

// A fresh empty directory under the system temp dir, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The folder holding the build's stand-in of lib`name` (tavrins_stand_in_library in
// tests/CMakeLists.txt): one that loads but has none of the library's functions.
std::filesystem::path StandInLibrary(const std::string& name);
// build/bin (TAVRINS_BIN_DIR), where the project's programs are.
std::filesystem::path BinDir();
std::filesystem::path SourceDir();

}  // namespace testsupport
