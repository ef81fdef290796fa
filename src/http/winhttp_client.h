// One request of the fallback stack: a second, independent HTTP client over libsoup 3,
// with its own retries and the desktop's proxy resolution.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "http/http_client.h"

typedef struct _SoupSession SoupSession;
typedef struct _GMainContext GMainContext;

namespace http {

namespace soup {
struct Functions;
}

// Windows error codes the fallback stack reports.
enum WinHttpError : uint32_t {
  kWinHttpPathNotFound = 3,
  kWinHttpWriteFault = 29,
  kWinHttpInvalidParameter = 87,
  kWinHttpTimeout = 12002,
  kWinHttpOperationCancelled = 12017,
  kWinHttpResponseTooLarge = 12184,  // ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW
  kWinHttpInternalError = 12004,
  kWinHttpInvalidUrl = 12005,
  kWinHttpUnrecognizedScheme = 12006,
  kWinHttpNameNotResolved = 12007,
  kWinHttpCannotConnect = 12029,
  kWinHttpConnectionError = 12030,
  kWinHttpSecureFailure = 12175,
  kWinHttpInvalidServerResponse = 12152,
};

class WinHttpClient {
 public:
  WinHttpClient();
  ~WinHttpClient();
  WinHttpClient(const WinHttpClient&) = delete;
  WinHttpClient& operator=(const WinHttpClient&) = delete;

  // method "GET" or "POST" in either case; binary = keep bytes, else decode to text.
  bool Request(const std::string& method, bool binary);

  std::string url;            // full URL (UTF-8 here; converted at the edges)
  std::string host;
  std::string raw_headers;    // status line and headers, CR LF separated
  std::string text;           // decoded body, UTF-8 (text mode)
  std::string charset = "utf-8";
  std::vector<uint8_t> data;
  uint64_t data_size = 0;
  // When set, the body is written to this file instead of `data` (memory stays flat
  // whatever its size); every attempt starts the file afresh.
  int body_fd = -1;
  bool body_write_failed = false;  // the body could not be written to body_fd
  ProgressCallback progress;
  uint32_t content_length = 0;
  std::string request_body;
  bool has_request_body = false;
  std::string extra_headers;  // "Name: value\r\n" lines
  uint32_t last_error = 0;
  std::string status;
  std::string user_agent = "tavrins_install";
  int32_t resolve_timeout_ms = 0;
  int32_t connect_timeout_ms = 60000;
  int32_t send_timeout_ms = 30000;
  int32_t receive_timeout_ms = 30000;
  // The caller's bounds: attempts and reads stop at the deadline (kWinHttpTimeout), past
  // max_body_bytes (kWinHttpResponseTooLarge, not tried again) or when cancelled says so
  // (kWinHttpOperationCancelled). Zero / empty: none.
  std::chrono::steady_clock::time_point deadline{};
  uint64_t max_body_bytes = 0;
  std::function<bool()> cancelled;

 private:
  void SetError(uint32_t code) {
    if (last_error == 0) last_error = code;
  }
  bool OpenSession();

  const soup::Functions* soup_;      // null when libsoup cannot be loaded: every request fails
  SoupSession* session_ = nullptr;
  GMainContext* context_ = nullptr;  // the session's own main context
};

// Pulls charset and Content-Length out of a raw header block (case ignored, first match).
void ExtractHeaderFields(const std::string& raw_headers, std::string* charset, uint32_t* content_length);

// Body bytes to UTF-8 text by the charset rule: "utf-8..." as UTF-8, anything else
// through the ANSI code page.
std::string DecodeBody(const std::vector<uint8_t>& data, const std::string& charset);

// A byte buffer that starts at 10240 bytes and doubles until a read fits.
class GrowingBuffer {
 public:
  GrowingBuffer() : bytes_(kInitialSize) {}
  static constexpr size_t kInitialSize = 10240;
  // Room for `n` more bytes at the end; returns where to write them.
  uint8_t* Reserve(size_t n);
  void Commit(size_t n) { size_ += n; }
  size_t size() const { return size_; }
  size_t capacity() const { return bytes_.size(); }
  std::vector<uint8_t> Take() {
    bytes_.resize(size_);
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_ = 0;
};

}  // namespace http
