// Helpers shared by the configuration tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "logger/logger.h"

namespace gctest {

inline std::string ReadFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs the installer's log for the life of the object; Text() stops it and returns
// what this run wrote.
class LogCapture {
 public:
  LogCapture() { logger::Logger::Instance().Start("tavrins_install"); }
  ~LogCapture() { logger::Logger::Instance().Stop(); }
  std::string Text() {
    auto& log = logger::Logger::Instance();
    std::filesystem::path path = log.path();
    log.Stop();
    return ReadFile(path);
  }
};

}  // namespace gctest
