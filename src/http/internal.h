// Shared pieces of the two HTTP stacks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/http_client.h"

namespace http::detail {

// Times one request and fires its "cgi_monitor" report.
class CgiMonitor {
 public:
  CgiMonitor(std::string url, std::string method, std::string request_body);
  void Report(const HttpResponse& response) const;

 private:
  int64_t start_ms_;
  std::string url_;
  std::string method_;
  std::string request_body_;
};

int64_t SystemClockMs();

// $TAVRINS_CA_BUNDLE when it names a readable file: an extra CA both stacks trust
// besides the system's.
std::optional<std::string> ExtraCaBundle();

// Bounds of the libcurl calls (connection and stalled-transfer limits).
inline constexpr long kCurlConnectTimeoutS = 30;
inline constexpr long kCurlPostTimeoutS = 120;
inline constexpr long kCurlLowSpeedTimeS = 60;

}  // namespace http::detail
