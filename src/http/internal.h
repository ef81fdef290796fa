// Shared pieces of the two HTTP stacks.
#pragma once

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
  const std::string& request_body() const { return request_body_; }

 private:
  int64_t start_ms_;
  std::string url_;
  std::string method_;
  std::string request_body_;
};

// $TAVRINS_CA_BUNDLE: a PEM file of extra CAs both stacks trust besides the system's.
// A file that cannot be loaded makes HTTPS requests fail rather than trust less.
std::optional<std::string> ExtraCaBundle();

// Bounds of the libcurl calls: connecting, a whole POST, and a transfer that moves less
// than 1 byte/s for that long (downloads may be large, so they get no total limit).
inline constexpr long kCurlConnectTimeoutS = 30;
inline constexpr long kCurlPostTimeoutS = 120;
inline constexpr long kCurlLowSpeedTimeS = 60;

}  // namespace http::detail
