#include "base/curl.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <mutex>
#include <set>

namespace base {

namespace {

// Adds the extra CA file to the store libcurl already filled with the system's CAs.
CURLcode AddExtraCa(CURL*, void* ssl_ctx, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The TLS callback runs during transfers: it gets a path that lives as long as the process.
const std::string* InternPath(const std::string& path) {
  static std::mutex mutex;
  static auto* paths = new std::set<std::string>();
  std::lock_guard lock(mutex);
  return &*paths->insert(path).first;
}

// Whether libcurl's own default CA folder (the hashed system CAs) is there: a setting of the
// library's build, looked at once per process rather than for every handle.
bool HasSystemCaFolder(CURL* curl) {
  static const bool has = [curl] {
    char* folder = nullptr;
    struct stat st {};
    return curl_easy_getinfo(curl, CURLINFO_CAPATH, &folder) == CURLE_OK && folder != nullptr &&
           ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode);
  }();
  return has;
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

CURLcode ApplyCurlHandleOptions(CURL* curl, const CurlHandleOptions& options, const CurlOptionRefused& refused) {
  CURLcode first = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc == CURLE_OK) return;
    if (first == CURLE_OK) first = rc;
    if (refused) refused(option, rc);
  };
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  set(CURLOPT_LOW_SPEED_LIMIT, options.low_speed_limit);
  set(CURLOPT_LOW_SPEED_TIME, options.low_speed_time_s);
  if (!options.proxy.empty()) set(CURLOPT_PROXY, options.proxy.c_str());
  // With both defaults libcurl parses the whole system CA bundle into every connection's
  // store and caches none of it: about a hundred and fifty certificates per connection. The
  // folder holds the same CAs, looked up only as a chain needs one; without a folder the
  // bundle stays.
  if (HasSystemCaFolder(curl)) set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  if (!options.extra_ca_file.empty()) {
    set(CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa);
    set(CURLOPT_SSL_CTX_DATA, static_cast<const void*>(InternPath(options.extra_ca_file)));
  }
  return first;
}

}  // namespace base
