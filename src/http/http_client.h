// Plain HTTP exchanges outside the download engine: libcurl first, the second stack
// (WinHttp*, over libsoup) as the callers' fallback. Every call is blocking and
// self-contained; each completed request fires one "cgi_monitor" report.
#pragma once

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

// Default headers: no Content-Type, Content-Length, "Ual-Access-Businessid: uw_slu".
HttpResponse HttpPost(const std::string& url, const std::string& body);
// `headers` are whole header lines ("Name: value"); "Name: " with no value drops libcurl's own.
HttpResponse HttpPostWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                                 const std::string& body);
// Writes whatever body arrives (also an error page) to `file`; redirects are not followed.
HttpResponse HttpDownload(const std::string& url, const std::filesystem::path& file);
// Multipart form upload of the whole file; the response body is not kept.
HttpResponse HttpUploadFile(const std::string& url, const std::filesystem::path& file);

using ProgressCallback = std::function<void(double percent)>;
HttpResponse WinHttpDownload(const std::string& url, const std::filesystem::path& file,
                             const ProgressCallback& progress = {});
HttpResponse WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type);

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
