// Tests that run the web services in process point this process's clients at them.
#pragma once

#include <cstdlib>
#include <string>

#include "api_server.h"

namespace testsupport {

// Sets the server's environment lines (NAME=value) in this process, as a started installer
// reads them from <state>/env.
inline void ExportServicesEnv(const services::ApiServer& server) {
  for (const std::string& line : server.EnvLines()) {
    const size_t eq = line.find('=');
    setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
}

}  // namespace testsupport
