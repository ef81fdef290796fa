// The libcurl functions.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <cstdio>
#include <cstdlib>

#include "base/curl.h"
#include "http/internal.h"

namespace http {

namespace {

size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Options every call shares: verification stays on, only http(s), bounded connects and
// stalls, no redirects, no signals (calls run on any thread).
void CommonOptions(CURL* curl) {
  base::CurlHandleOptions options;
  options.extra_ca_file = detail::ExtraCaBundle().value_or("");
  options.connect_timeout_ms = detail::kCurlConnectTimeoutS * 1000;
  options.low_speed_limit = 1;
  options.low_speed_time_s = detail::kCurlLowSpeedTimeS;
  options.follow_redirects = false;
  base::ApplyCurlHandleOptions(curl, options);
}

// Hands libcurl a body it does not copy.
struct BodyReader {
  const std::string& body;
  size_t offset;
  static size_t Read(char* buffer, size_t size, size_t count, void* user) {
    auto* self = static_cast<BodyReader*>(user);
    size_t n = std::min(size * count, self->body.size() - self->offset);
    std::memcpy(buffer, self->body.data() + self->offset, n);
    self->offset += n;
    return n;
  }
  static int Seek(void* user, curl_off_t offset, int origin) {
    auto* self = static_cast<BodyReader*>(user);
    if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > self->body.size()) return CURL_SEEKFUNC_FAIL;
    self->offset = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
  }
};

// The whole file in one block of its size (no growing copies on the way), or nothing when it
// is no readable regular file.
std::optional<std::string> ReadRegularFile(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  std::optional<std::string> data;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string bytes(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    char more[65536];
    for (;;) {
      // Past the stated size only to see the end (or bytes added meanwhile).
      char* to = done < bytes.size() ? bytes.data() + done : more;
      size_t room = done < bytes.size() ? bytes.size() - done : sizeof(more);
      ssize_t n = ::read(fd, to, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        bytes.resize(done);
        data = std::move(bytes);
        break;
      }
      if (to == more) bytes.append(more, static_cast<size_t>(n));
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  return data;
}

int32_t ResponseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int32_t>(code);
}

}  // namespace

HttpResponse HttpPost(const std::string& url, const std::string& body) {
  // An empty value keeps libcurl from sending its form Content-Type.
  return HttpPostWithHeaders(
      url, {"Content-Type: ", fmt::format("Content-Length: {}", body.size()), "Ual-Access-Businessid: uw_slu"}, body);
}

HttpResponse HttpPostWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                                 const std::string& body) {
  base::CurlGlobalInit();
  detail::CgiMonitor monitor(url, "Post", body);
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error_code = CURLE_FAILED_INIT;
    monitor.Report(response);
    return response;
  }
  curl_slist* header_list = nullptr;
  for (const auto& line : headers) header_list = curl_slist_append(header_list, line.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.header);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendToString);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  CommonOptions(curl);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, detail::kCurlPostTimeoutS);
  response.error_code = curl_easy_perform(curl);
  response.http_code = ResponseCode(curl);
  curl_easy_cleanup(curl);
  curl_slist_free_all(header_list);
  monitor.Report(response);
  return response;
}

HttpResponse HttpDownload(const std::string& url, const std::filesystem::path& file) {
  base::CurlGlobalInit();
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
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.header);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendToString);
  CommonOptions(curl);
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
  base::CurlGlobalInit();
  HttpResponse response;
  // An unreadable file fails before anything is sent.
  std::optional<std::string> content = ReadRegularFile(file);
  if (!content) {
    response.error_code = CURLE_READ_ERROR;
    return response;
  }
  // The one copy in memory: the report keeps it and the form reads from it.
  detail::CgiMonitor monitor(url, "Post", std::move(*content));
  content.reset();
  BodyReader reader{monitor.request_body(), 0};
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
  curl_mime_data_cb(part, static_cast<curl_off_t>(reader.body.size()), &BodyReader::Read, &BodyReader::Seek, nullptr,
                    &reader);
  curl_mime_filename(part, "data");

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, form);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.header);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendToString);
  // The answer is not kept; without a writer libcurl would print it to stdout.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) -> size_t {
    return size * count;
  });
  CommonOptions(curl);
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
