// An API server on loopback that the installer's web calls are pointed at.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "support/loopback.h"
#include "support/temp_prefix.h"

class ApiTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(n);
    }
    unsetenv("TAVRINS_API_TEST_URL");
    unsetenv("TAVRINS_CA_BUNDLE");
    installer::RunOutcome::Instance().Reset();
  }
  void TearDown() override {
    running_.reset();
    unsetenv("TAVRINS_API_URL");
  }
  // Starts `server` and points the production API base at it.
  void Serve(std::unique_ptr<httplib::Server> server, const char* scheme = "http") {
    running_ = std::make_unique<testsupport::LoopbackHttpServer>(std::move(server));
    setenv("TAVRINS_API_URL", running_->Url("", scheme).c_str(), 1);
  }
  testsupport::LoopbackHttpServer& running() { return *running_; }

  // The fallback stack names itself; libcurl sends no agent.
  static bool FromFallback(const httplib::Request& req) {
    return req.get_header_value("User-Agent") == "tavrins_install";
  }

 private:
  std::unique_ptr<testsupport::LoopbackHttpServer> running_;
};
