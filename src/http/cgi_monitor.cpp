/*
 * Times one HTTP request and hands its outcome to a process-wide hook as a map of texts. The
 * monitor notes the start when it is built, and Report works out duration and result; bodies,
 * headers and codes go along only for a failed request. A mutex guards the hook, so it can be
 * replaced while requests run.
 */
#include <fmt/format.h>

#include <mutex>

#include "base/clock.h"
#include "http/internal.h"

namespace http {

namespace {
std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}
ReportHook& Hook() {
  static ReportHook hook;
  return hook;
}
}  // namespace

void SetRequestReportHook(ReportHook hook) {
  std::lock_guard lock(HookMutex());
  Hook() = std::move(hook);
}

namespace detail {

CgiMonitor::CgiMonitor(std::string url, std::string method, std::string request_body)
    : start_ms_(base::WallMs()), url_(std::move(url)), method_(std::move(method)),
      request_body_(std::move(request_body)) {}

void CgiMonitor::Report(const HttpResponse& response) const {
  // Copied so that the hook runs without the mutex, which it would otherwise deadlock on by
  // calling SetRequestReportHook.
  ReportHook hook;
  {
    std::lock_guard lock(HookMutex());
    hook = Hook();
  }
  if (!hook) return;
  const bool ok = !response.Failed();
  std::map<std::string, std::string> params{
      {"cgi_request_url", url_},
      {"cgi_request_method", method_},
      {"cgi_request_comsume", fmt::format("{}", base::WallMs() - start_ms_)},
      {"cgi_request_result", std::string(ok ? "0" : "-1")},
  };
  if (!ok) {
    params.emplace("cgi_request_body", request_body_);
    params.emplace("cgi_request_http_code", fmt::format("{}", response.http_code));
    params.emplace("cgi_request_error_code", fmt::format("{}", response.error_code));
    params.emplace("cgi_request_response_body", response.body);
    params.emplace("cgi_request_response_header", response.header);
  }
  // A failing report never changes the request's result.
  try {
    hook("cgi_monitor", params);
  } catch (...) {
  }
}

}  // namespace detail
}  // namespace http
