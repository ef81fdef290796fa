// Helpers shared by the configuration tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "logger/logger.h"
#include "support/files.h"

namespace gctest {

using testsupport::ReadFile;
using testsupport::WriteFile;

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
