// libcurl's process-wide set-up and the options every handle of ours shares.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <string>

namespace base {

// Initialises libcurl once per process (thread-safe; later calls return at once). The only
// caller of curl_global_init in the tree; libcurl is never torn down, since threads still
// transferring at exit would otherwise race the cleanup.
void CurlGlobalInit();

struct CurlHandleOptions {
  std::string proxy;          // used when not empty
  std::string extra_ca_file;  // PEM CAs trusted besides the system's, when not empty
  long connect_timeout_ms = 0;
  long low_speed_limit = 0;  // bytes/s; 0 leaves stalls unbounded
  long low_speed_time_s = 0;
  bool follow_redirects = false;
};

// The common rule for a handle: peer and host verification on (never off), no signals,
// http/https only, the connect timeout, the low-speed abort, redirects as asked, the proxy
// when given, and the extra CA added to the system's trusted CAs (a file that cannot be
// loaded fails the TLS handshake rather than trusting less). The system's CAs come from its
// CA folder when there is one (looked up per chain), else from its bundle. The CA path is kept for the
// life of the process, so `options` need not outlive the handle.
// Every option is set even when an earlier one is refused; `refused` (when given) hears of
// each refusal, so a caller can name the option in its own log. Returns the first refusal's
// code, or CURLE_OK.
using CurlOptionRefused = std::function<void(CURLoption option, CURLcode code)>;
CURLcode ApplyCurlHandleOptions(CURL* curl, const CurlHandleOptions& options, const CurlOptionRefused& refused = {});

}  // namespace base
