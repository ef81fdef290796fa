// The libcurl functions.
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

#include "http/internal.h"

namespace http {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Adds the extra CA to the store libcurl already filled with the system's CAs.
CURLcode AddExtraCa(CURL*, void* ssl_ctx, void* user) {
  auto* file = static_cast<const std::string*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

// Options every call shares: verification stays on, only http(s), bounded connects and
// stalls, no redirects, no signals (calls run on any thread).
void CommonOptions(CURL* curl, const std::string* extra_ca) {
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, detail::kCurlConnectTimeoutS);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, detail::kCurlLowSpeedTimeS);
  if (extra_ca != nullptr) {
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, extra_ca);
  }
}

int32_t ResponseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int32_t>(code);
}

}  // namespace

HttpResponse HttpPost(const std::string& url, const std::string& body) {
  curl_slist* headers = nullptr;
  // An empty value keeps libcurl from sending its form Content-Type.
  headers = curl_slist_append(headers, "Content-Type: ");
  headers = curl_slist_append(headers, fmt::format("Content-Length: {}", body.size()).c_str());
  headers = curl_slist_append(headers, "Ual-Access-Businessid: uw_slu");
  HttpResponse response = HttpPostWithHeaders(url, headers, body);
  curl_slist_free_all(headers);
  return response;
}

HttpResponse HttpPostWithHeaders(const std::string& url, curl_slist* headers, const std::string& body) {
  GlobalInit();
  detail::CgiMonitor monitor(url, "Post", body);
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  const std::optional<std::string> extra_ca = detail::ExtraCaBundle();
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.header);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendToString);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CommonOptions(curl, extra_ca ? &*extra_ca : nullptr);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, detail::kCurlPostTimeoutS);
  response.error_code = curl_easy_perform(curl);
  response.http_code = ResponseCode(curl);
  curl_easy_cleanup(curl);
  monitor.Report(response);
  return response;
}

HttpResponse HttpDownload(const std::string& url, const std::filesystem::path& file) {
  GlobalInit();
  HttpResponse response;
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) {
    response.error_code = errno;
    return response;
  }
  detail::CgiMonitor monitor(url, "Download", "null");
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    std::fclose(out);
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  const std::optional<std::string> extra_ca = detail::ExtraCaBundle();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.header);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendToString);
  CommonOptions(curl, extra_ca ? &*extra_ca : nullptr);
  response.error_code = curl_easy_perform(curl);
  if (std::fclose(out) != 0 && response.error_code == 0) {
    // The bytes did not reach the disk: not a success.
    response.error_code = CURLE_WRITE_ERROR;
  }
  response.http_code = ResponseCode(curl);
  curl_easy_cleanup(curl);
  monitor.Report(response);
  return response;
}

HttpResponse HttpUploadFile(const std::string& url, const std::filesystem::path& file) {
  GlobalInit();
  std::string content;
  {
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  detail::CgiMonitor monitor(url, "Post", content);
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  curl_mime* form = curl_mime_init(curl);
  curl_mimepart* part = curl_mime_addpart(form);
  curl_mime_name(part, "cache-control:");
  curl_mime_data(part, "no-cache", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "content-type:");
  curl_mime_data(part, "multipart/form-data", CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form);
  curl_mime_name(part, "file");
  curl_mime_data(part, content.data(), content.size());
  curl_mime_filename(part, "data");

  const std::optional<std::string> extra_ca = detail::ExtraCaBundle();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.header);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendToString);
  // The answer is not kept; without a writer libcurl would print it to stdout.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) -> size_t {
    return size * count;
  });
  CommonOptions(curl, extra_ca ? &*extra_ca : nullptr);
  response.error_code = curl_easy_perform(curl);
  response.http_code = ResponseCode(curl);
  curl_easy_cleanup(curl);
  curl_mime_free(form);
  monitor.Report(response);
  return response;
}

namespace detail {

std::optional<std::string> ExtraCaBundle() {
  const char* env = std::getenv("TAVRINS_CA_BUNDLE");
  if (env == nullptr || *env == '\0') return std::nullopt;
  return std::string(env);
}

}  // namespace detail
}  // namespace http
