// The libcurl functions.
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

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

// Where one call's body goes: a string or a file, counted against the cap.
struct BodySink {
  std::string* text = nullptr;
  FILE* file = nullptr;
  uint64_t cap = 0;  // 0: none
  uint64_t received = 0;
  bool over_cap = false;

  static size_t Write(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<BodySink*>(user);
    const size_t n = size * count;
    if (self->cap != 0 && self->received + n > self->cap) {
      self->over_cap = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    self->received += n;
    if (self->text != nullptr) self->text->append(data, n);
    if (self->file != nullptr && std::fwrite(data, 1, n, self->file) != n) return 0;
    return n;
  }
};

int32_t ResponseCode(CURL* curl) {
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int32_t>(code);
}

int AskCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 1 : 0;
}

// The one set-up, perform and clean-up of every call: `configure` sets what the call adds
// (URL, method, body); the common options, the header and body writers and the limits are set
// here. The report is fired by the caller's monitor.
HttpResponse Perform(const RequestLimits& limits, std::chrono::milliseconds default_total, BodySink sink,
                     const std::function<void(CURL*)>& configure) {
  base::CurlGlobalInit();
  HttpResponse response;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.error_code = CURLE_FAILED_INIT;
    return response;
  }
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BodySink::Write);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.header);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &AppendToString);
  configure(curl);
  CommonOptions(curl);
  const std::chrono::milliseconds total = limits.total.count() > 0 ? limits.total : default_total;
  if (total.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  // A declared length past the cap fails before any byte is taken.
  if (sink.cap != 0) curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.cap));
  if (limits.cancelled) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AskCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &limits.cancelled);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  response.error_code = curl_easy_perform(curl);
  if (sink.over_cap) response.error_code = CURLE_FILESIZE_EXCEEDED;
  response.http_code = ResponseCode(curl);
  curl_easy_cleanup(curl);
  return response;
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

}  // namespace

HttpResponse HttpPost(const std::string& url, const std::string& body, const RequestLimits& limits) {
  // An empty value keeps libcurl from sending its form Content-Type.
  return HttpPostWithHeaders(
      url, {"Content-Type: ", fmt::format("Content-Length: {}", body.size()), "Ual-Access-Businessid: uw_slu"}, body,
      limits);
}

HttpResponse HttpPostWithHeaders(const std::string& url, const std::vector<std::string>& headers,
                                 const std::string& body, const RequestLimits& limits) {
  detail::CgiMonitor monitor(url, "Post", body);
  curl_slist* header_list = nullptr;
  for (const auto& line : headers) header_list = curl_slist_append(header_list, line.c_str());
  std::string answer;
  BodySink sink{&answer, nullptr, limits.max_body_bytes != 0 ? limits.max_body_bytes : kMaxAnswerBytes};
  HttpResponse response = Perform(limits, std::chrono::seconds(detail::kCurlPostTimeoutS), sink, [&](CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  });
  curl_slist_free_all(header_list);
  // Part of an answer is no answer.
  if (response.error_code == 0) response.body = std::move(answer);
  monitor.Report(response);
  return response;
}

HttpResponse HttpDownload(const std::string& url, const std::filesystem::path& file, const RequestLimits& limits) {
  HttpResponse response;
  FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) {
    response.error_code = errno;
    return response;
  }
  detail::CgiMonitor monitor(url, "Download", "null");
  response = Perform(limits, std::chrono::milliseconds(0), BodySink{nullptr, out, limits.max_body_bytes},
                     [&](CURL* curl) { curl_easy_setopt(curl, CURLOPT_URL, url.c_str()); });
  if (std::fclose(out) != 0 && response.error_code == 0) {
    // The bytes did not reach the disk: not a success.
    response.error_code = CURLE_WRITE_ERROR;
  }
  monitor.Report(response);
  return response;
}

HttpResponse HttpUploadFile(const std::string& url, const std::filesystem::path& file) {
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
  curl_mime* form = nullptr;
  // The answer is not kept (the sink drops it).
  response = Perform({}, std::chrono::milliseconds(0), BodySink{}, [&](CURL* curl) {
    form = curl_mime_init(curl);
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
  });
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
