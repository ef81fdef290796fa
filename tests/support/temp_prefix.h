// Gives a test its own machine: a fresh TAVRINS_PREFIX (and temp dir), removed afterwards.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

// build/bin (TAVRINS_BIN_DIR), where the project's programs are.
std::filesystem::path BinDir();
std::filesystem::path SourceDir();

}  // namespace testsupport
