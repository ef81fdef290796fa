/*
 * Chooses between the production and the test API address at each call. ApiUrl joins the path to
 * both bases, and SelectApiUrl returns the test one only while debug mode is on and that URL is
 * not empty. Nothing is cached here, so a changed environment variable counts from the next call.
 */
#include <cstdlib>

#include "http/http_client.h"
#include "platform/registry.h"

#ifndef TAVRINS_DEFAULT_API_URL
#define TAVRINS_DEFAULT_API_URL "https://api.tavrins.orvenic.com"
#endif
#ifndef TAVRINS_DEFAULT_API_TEST_URL
#define TAVRINS_DEFAULT_API_TEST_URL "https://api-test.tavrins.orvenic.com"
#endif

namespace http {

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Orvenic\\Tavrins";

// An empty variable counts as unset. Trailing slashes go because ApiUrl appends a path that brings
// its own.
std::string Base(const char* env_name, const char* built_in) {
  const char* env = std::getenv(env_name);
  std::string base = (env != nullptr && *env != '\0') ? env : built_in;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

bool DebugSwitchOn(platform::reg::Hive hive) {
  std::optional<uint64_t> v = platform::reg::GetQword(hive, kProductKey, "api_debug_mode");
  return v.has_value() && *v == 1;
}

}  // namespace

bool IsApiDebugMode() {
  return DebugSwitchOn(platform::reg::Hive::kCurrentUser) || DebugSwitchOn(platform::reg::Hive::kLocalMachine);
}

std::string SelectApiUrl(const std::string& production_url, const std::string& test_url) {
  if (IsApiDebugMode() && !test_url.empty()) return test_url;
  return production_url;
}

std::string ProductionApiBase() { return Base("TAVRINS_API_URL", TAVRINS_DEFAULT_API_URL); }
std::string TestApiBase() { return Base("TAVRINS_API_TEST_URL", TAVRINS_DEFAULT_API_TEST_URL); }

std::string ApiUrl(const std::string& path) {
  return SelectApiUrl(ProductionApiBase() + path, TestApiBase() + path);
}

}  // namespace http
