// Plain HTTP exchanges outside the download engine: libcurl first, the second stack
// (WinHttp*, over libsoup) as the callers' fallback. Every call is blocking and
// self-contained; each completed request fires one "cgi_monitor" report.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace http {

struct HttpResponse {
  std::string body;
  std::string header;   // response header block, CR LF lines
  int32_t http_code = 0;
  int32_t error_code = 0;

  // Failed for every caller: a status of 400 or above, or a transport error.
  bool Failed() const { return http_code >= 400 || error_code != 0; }
  // The JSON callers also treat an empty body as failure.
  bool FailedOrEmpty() const { return Failed() || body.empty(); }
};

// Every answer kept in memory (the JSON the installer parses) is cut off past this size: the
// request fails with kErrorBodyTooLarge rather than hold whatever a server sends.
inline constexpr uint64_t kMaxAnswerBytes = 1 << 20;
// error_code of a libcurl request whose body passed its cap, whose total time ran out, or
// whose caller gave it up (CURLE_FILESIZE_EXCEEDED, CURLE_OPERATION_TIMEDOUT,
// CURLE_ABORTED_BY_CALLBACK). The fallback stack says so in Windows codes (winhttp_client.h).
inline constexpr int32_t kErrorBodyTooLarge = 63;
inline constexpr int32_t kErrorTimedOut = 28;
inline constexpr int32_t kErrorAborted = 42;

// Bounds a caller puts on one request, on top of the stack's connect and stall limits.
struct RequestLimits {
  std::chrono::milliseconds total{0};  // whole request, retries included; 0: the call's default
  uint64_t max_body_bytes = 0;         // 0: kMaxAnswerBytes for answers, none for downloads
  // Asked now and then while the request runs (any thread's predicate); true gives it up.
  std::function<bool()> cancelled;
};

// Default headers: no Content-Type, Content-Length, "Ual-Access-Businessid: uw_slu".
HttpResponse HttpPost(const std::string& url, const std::string& body, const RequestLimits& limits = {});
// `headers` are whole header lines ("Name: value"); "Name: " with no value drops libcurl's own.
HttpResponse HttpPostWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                                 const std::string& body, const RequestLimits& limits = {});
// Writes whatever body arrives (also an error page) to `file`; redirects are not followed.
HttpResponse HttpDownload(const std::string& url, const std::filesystem::path& file, const RequestLimits& limits = {});
// Multipart form upload of the whole file; the response body is not kept.
HttpResponse HttpUploadFile(const std::string& url, const std::filesystem::path& file);

using ProgressCallback = std::function<void(double percent)>;
HttpResponse WinHttpDownload(const std::string& url, const std::filesystem::path& file,
                             const ProgressCallback& progress = {}, const RequestLimits& limits = {});
HttpResponse WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                         const RequestLimits& limits = {});

// "api_debug_mode" REG_QWORD 1 under HKCU, else under HKLM.
bool IsApiDebugMode();
std::string SelectApiUrl(const std::string& production_url, const std::string& test_url);
// API base URLs (scheme and host, no trailing slash): build settings, overridden by
// $TAVRINS_API_URL and $TAVRINS_API_TEST_URL.
std::string ProductionApiBase();
std::string TestApiBase();
// SelectApiUrl over the two bases joined with `path` ("/v3/...").
std::string ApiUrl(const std::string& path);

// Receiver of the "cgi_monitor" reports (event name, parameters). Empty = dropped.
using ReportHook = std::function<void(const std::string& event, const std::map<std::string, std::string>& params)>;
void SetRequestReportHook(ReportHook hook);

}  // namespace http
