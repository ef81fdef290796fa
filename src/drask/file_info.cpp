/*
 * Asks a server about a file before it is downloaded: one request is sent, and its response
 * headers are turned into size, range support, MD5 and final address. FetchFileInfo sets up the
 * caller's curl handle and runs the transfer; libcurl then hands header lines to
 * WriteHeaderCallback, which passes them to ParseHeaderLine to fill the FileInfo. That record is
 * written while the transfer runs, so it may already have changed when the probe returns false.
 * Options refused by libcurl are logged and the probe carries on, while a failed transfer or an
 * unaccepted status code ends it.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/curl.h"
#include "base/text.h"
#include "drask/file_info.h"
#include "drask/print.h"

namespace drask::detail {
namespace {

// Reports the whole block as consumed although it is dropped; a smaller count would make libcurl
// abort the transfer with a write error.
size_t WriteBodyCallback(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

size_t WriteHeaderCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
  size_t n = size * nmemb;
  ParseHeaderLine(std::string_view(ptr, n), *static_cast<FileInfo*>(userdata));
  return n;
}

// A nonzero return makes libcurl abort, so curl_easy_perform fails and the probe returns false.
// With a null flag the probe can't be canceled.
int ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* canceled = static_cast<const std::atomic<bool>*>(userdata);
  return canceled != nullptr && canceled->load() ? 1 : 0;
}

}  // namespace

// Takes one raw header line, line ending included. "Content-Length: 1024\r\n" splits at index 14,
// the name is lowered to "content-length", the value is trimmed to "1024", and file_size becomes
// 1024.
void ParseHeaderLine(std::string_view line, FileInfo& info) {
  if (line.size() < 2) return;
  // Each response of a redirect chain starts afresh, so a final answer without a length
  // does not inherit the length of a redirect's own body.
  if (line.substr(0, 5) == "HTTP/") {
    // Ranges count as supported until the server says "none", so a server that sends no
    // Accept-Ranges passes as ranged. A size of -1 means unknown.
    info.accept_ranges = true;
    info.file_size = -1;
    info.content_md5.clear();
    return;
  }
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i + 1 < line.size(); ++i) {
    if (line[i] == ':') {
      if (i == 0) return;
      // Only a colon followed by a space separates name from value. This also guarantees that
      // colon + 2 is at most the line's length, so the substr below can't throw.
      if (line[i + 1] == ' ') {
        colon = i;
        break;
      }
    }
  }
  if (colon == std::string_view::npos) return;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view value = line.substr(colon + 2);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
  if (name == "content-length") {
    // strtoll needs a terminated string, which a string_view doesn't promise.
    std::string v(value);
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good length.
    errno = 0;
    long long size = std::strtoll(v.c_str(), &end, 10);
    // A malformed length is no length at all.
    if (end != v.c_str() && errno == 0 && size >= 0) {
      info.file_size = size;
    } else {
      info.file_size = -1;
    }
  } else if (name == "content-md5") {
    info.content_md5 = std::string(value);
  } else if (name == "accept-ranges") {
    if (base::EqualsIgnoreCase(value, "none")) info.accept_ranges = false;
  }
}

// The caller owns the list and must free it with curl_slist_free_all. Without configured headers
// the result is null.
curl_slist* BuildHeaderList(const Options& options) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : options.http_headers) {
    std::string line = name + ": " + value;
    // On failure curl_slist_append returns null and leaves the old list intact, so the result is
    // checked before it replaces the head.
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) break;
    list = next;
  }
  return list;
}

// Needs a variable named options in scope, and text must be a string literal because it is joined
// into the format string.
#define DRASK_SETOPT(curl, opt, value, text)                                                     \
  do {                                                                                           \
    CURLcode rc_ = curl_easy_setopt(curl, opt, value);                                           \
    if (rc_ != CURLE_OK) Print(options, text " failed, return: %ld.\n", static_cast<long>(rc_)); \
  } while (0)

// How the probe's log names a shared option libcurl refused.
std::string ProbeOptionCall(CURLoption option) {
  switch (option) {
    case CURLOPT_NOSIGNAL: return "curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L)";
    case CURLOPT_FOLLOWLOCATION: return "curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L)";
    case CURLOPT_CONNECTTIMEOUT_MS:
      return "curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_->network_conn_timeout)";
    case CURLOPT_PROXY: return "curl_easy_setopt(curl, CURLOPT_PROXY, options_->proxy.c_str())";
    default: return "curl_easy_setopt(curl, option " + std::to_string(static_cast<int>(option)) + ")";
  }
}

bool FetchFileInfo(CURL* curl, const Options& options, const std::string& url, FileInfo& info,
                   const std::atomic<bool>* canceled) {
  // Drops options left from an earlier use of the handle; live connections are kept and can be
  // reused.
  curl_easy_reset(curl);
  DRASK_SETOPT(curl, CURLOPT_VERBOSE, 0L, "curl_easy_setopt(curl, CURLOPT_VERBOSE, 0L)");
  base::CurlHandleOptions shared;
  shared.follow_redirects = true;
  shared.connect_timeout_ms = options.network_conn_timeout;
  shared.proxy = options.proxy;
  shared.extra_ca_file = options.ca_file;
  base::ApplyCurlHandleOptions(curl, shared, [&options](CURLoption option, CURLcode rc) {
    Print(options, "%s failed, return: %ld.\n", ProbeOptionCall(option).c_str(), static_cast<long>(rc));
  });
  DRASK_SETOPT(curl, CURLOPT_URL, url.c_str(), "curl_easy_setopt(curl, CURLOPT_URL, url.c_str())");
  // With HEAD turned off this is a plain GET, whose body is received and discarded.
  DRASK_SETOPT(curl, CURLOPT_NOBODY, options.fetch_file_info_head ? 1L : 0L,
               "curl_easy_setopt(curl, CURLOPT_NOBODY, options_->fetch_file_info_head ? 1L : 0L)");
  DRASK_SETOPT(curl, CURLOPT_WRITEFUNCTION, &WriteBodyCallback,
               "curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, __WriteBodyCallback)");
  DRASK_SETOPT(curl, CURLOPT_HEADERFUNCTION, &WriteHeaderCallback,
               "curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, __WriteHeaderCallback)");
  DRASK_SETOPT(curl, CURLOPT_HEADERDATA, static_cast<void*>(&info),
               "curl_easy_setopt(curl, CURLOPT_HEADERDATA, (void*)&fileInfo)");
  // A stop ends a running probe through the progress callback (safe across threads).
  DRASK_SETOPT(curl, CURLOPT_XFERINFOFUNCTION, &ProgressCallback,
               "curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, __ProgressCallback)");
  DRASK_SETOPT(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(canceled),
               "curl_easy_setopt(curl, CURLOPT_XFERINFODATA, canceled)");
  // libcurl calls the progress callback only while NOPROGRESS is 0, so cancellation depends on
  // this.
  DRASK_SETOPT(curl, CURLOPT_NOPROGRESS, 0L, "curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L)");
  // libcurl doesn't copy the list, so it has to stay alive until the transfer is over.
  curl_slist* headers = BuildHeaderList(options);
  if (headers != nullptr) {
    DRASK_SETOPT(curl, CURLOPT_HTTPHEADER, headers, "curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerChunk)");
  }
  CURLcode rc = curl_easy_perform(curl);
  // The handle must not keep a pointer to the freed list nor to the caller's record.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    Print(options, "curl_easy_perform failed, CURLcode: %ld(%s).\n", static_cast<long>(rc), curl_easy_strerror(rc));
    return false;
  }
  char* effective = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    // The string belongs to the handle, hence the copy into the record.
    info.redirect_url = effective;
  }
  long code = 0;
  rc = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK) {
    Print(options, "Get CURLINFO_RESPONSE_CODE failed, CURLcode: %ld(%s).\n", static_cast<long>(rc),
          curl_easy_strerror(rc));
    return false;
  }
  // Redirects are followed, so this is the status of the last response.
  if (code != 200 && code != 350) {
    Print(options, "HTTP response code error, code: %ld.\n", code);
    return false;
  }
  return true;
}

}  // namespace drask::detail
