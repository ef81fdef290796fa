// The fallback stack over libsoup 3.
#include "http/winhttp_client.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>

#include "base/text.h"
#include "http/internal.h"
#include "http/soup_library.h"
#include "platform/text.h"

namespace http {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The library's functions, for code that runs only once a client found them.
const soup::Functions& Soup() { return *soup::Load(); }

// Writes all n bytes or returns false. A short write goes on where it stopped: 40000 of 65536
// bytes taken leave 25536 for the next turn. A signal (EINTR) only repeats the call.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Drops one GObject reference the holder owns. A borrowed pointer needs g_object_ref first, as in
// DesktopProxyResolver.
template <typename T>
struct GUnref {
  void operator()(T* p) const {
    if (p != nullptr) Soup().g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

struct ErrorFree {
  void operator()(GError* e) const { Soup().g_clear_error(&e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The Windows code WinHTTP would have given for a failure of this kind.
uint32_t WinErrorFromGError(const GError* error) {
  // A GError code has a meaning only within its domain, so the domain is matched before the code.
  // A failure without an error object counts as internal.
  if (error == nullptr) return kWinHttpInternalError;
  const auto& lib = Soup();
  if (error->domain == lib.g_resolver_error_quark()) return kWinHttpNameNotResolved;
  if (error->domain == lib.g_tls_error_quark()) return kWinHttpSecureFailure;
  if (error->domain == lib.g_io_error_quark()) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_PROXY_FAILED:
      case G_IO_ERROR_PROXY_NOT_ALLOWED:
        return kWinHttpCannotConnect;
      case G_IO_ERROR_HOST_NOT_FOUND:
        return kWinHttpNameNotResolved;
      case G_IO_ERROR_TIMED_OUT:
        return kWinHttpTimeout;
      default:
        return kWinHttpConnectionError;
    }
  }
  if (error->domain == lib.soup_session_error_quark()) return kWinHttpInvalidServerResponse;
  return kWinHttpConnectionError;
}

// The CA file named by $TAVRINS_CA_BUNDLE, loaded once per path.
GTlsDatabase* ExtraCaDatabase(const std::string& file) {
  // The lock is held across the load, so two threads cannot both load one path. The cache keeps
  // its reference until exit; callers borrow the pointer and must not unref it. A failed load is
  // not kept, so the next request tries the file again.
  static std::mutex mutex;
  static std::map<std::string, GTlsDatabase*> cache;
  std::lock_guard lock(mutex);
  auto it = cache.find(file);
  if (it != cache.end()) return it->second;
  GError* raw = nullptr;
  GTlsDatabase* db = Soup().g_tls_file_database_new(file.c_str(), &raw);
  ErrorPtr error(raw);
  if (db != nullptr) cache.emplace(file, db);
  return db;
}

struct TrustContext {
  GTlsDatabase* extra = nullptr;
  std::string host;
  uint16_t port = 0;
};

// Called only when the system's CAs rejected the peer: accept it when it chains to the
// extra CA and names the host, checked as strictly as the default check.
gboolean AcceptWithExtraCa(SoupMessage*, GTlsCertificate* cert, GTlsCertificateFlags, gpointer user) {
  auto* trust = static_cast<TrustContext*>(user);
  if (trust->extra == nullptr || cert == nullptr) return FALSE;
  const auto& lib = Soup();
  // The identity makes the check cover the host name; without it a certificate the extra CA issued
  // for another host would pass.
  GPtr<GSocketConnectable> identity(lib.g_network_address_new(trust->host.c_str(), trust->port));
  GError* raw = nullptr;
  GTlsCertificateFlags flags =
      lib.g_tls_database_verify_chain(trust->extra, cert, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                      identity.get(), nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &raw);
  ErrorPtr error(raw);
  // Both tests are needed: the error tells of a check that could not be completed, the flags of
  // problems it found, such as an expired certificate or a wrong name.
  return error == nullptr && flags == 0 ? TRUE : FALSE;
}

std::string EnvValue(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// The desktop's proxy settings: the proxy variables of the environment when set, else
// GIO's resolver (desktop settings, PAC through libproxy).
GProxyResolver* DesktopProxyResolver() {
  const auto& lib = Soup();
  std::string http_proxy = EnvValue({"http_proxy", "HTTP_PROXY"});
  std::string https_proxy = EnvValue({"https_proxy", "HTTPS_PROXY"});
  std::string all_proxy = EnvValue({"all_proxy", "ALL_PROXY"});
  if (http_proxy.empty() && https_proxy.empty() && all_proxy.empty()) {
    // GIO owns its default resolver, so a reference is added; the caller can then unref the result
    // of either branch alike.
    return static_cast<GProxyResolver*>((lib.g_object_ref)(lib.g_proxy_resolver_get_default()));
  }
  std::vector<std::string> ignore;
  std::string no_proxy = EnvValue({"no_proxy", "NO_PROXY"});
  size_t start = 0;
  // Splits at commas and trims blanks: "one, ,two" gives two hosts, since an item of blanks
  // shrinks to nothing and is skipped.
  while (start <= no_proxy.size() && !no_proxy.empty()) {
    size_t comma = no_proxy.find(',', start);
    std::string item = no_proxy.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) ignore.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // GIO wants a null-terminated array of C strings. The pointers lead into the strings of
  // `ignore`, which must stay unchanged until the resolver has been made.
  std::vector<char*> ignore_c;
  for (auto& s : ignore) ignore_c.push_back(s.data());
  ignore_c.push_back(nullptr);
  // all_proxy is the default for schemes without an entry of their own; the http and https entries
  // below win over it. With only https_proxy set the default is null, and http URLs go direct.
  GProxyResolver* resolver =
      lib.g_simple_proxy_resolver_new(all_proxy.empty() ? nullptr : all_proxy.c_str(), ignore_c.data());
  if (!http_proxy.empty()) {
    lib.g_simple_proxy_resolver_set_uri_proxy(reinterpret_cast<GSimpleProxyResolver*>(resolver), "http",
                                              http_proxy.c_str());
  }
  if (!https_proxy.empty()) {
    lib.g_simple_proxy_resolver_set_uri_proxy(reinterpret_cast<GSimpleProxyResolver*>(resolver), "https",
                                              https_proxy.c_str());
  }
  return resolver;
}

// The proxy the desktop names for `url`, empty for a direct connection.
std::string LookupProxy(const std::string& url, uint32_t* error_out) {
  const auto& lib = Soup();
  GPtr<GProxyResolver> resolver(DesktopProxyResolver());
  GError* raw_error = nullptr;
  gchar** proxies = lib.g_proxy_resolver_lookup(resolver.get(), url.c_str(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (proxies == nullptr) {
    *error_out = WinErrorFromGError(error.get());
    return {};
  }
  std::string found;
  for (gchar** p = proxies; *p != nullptr; ++p) {
    if (lib.g_strcmp0(*p, "direct://") != 0) {
      found = *p;
      break;
    }
  }
  lib.g_strfreev(proxies);
  return found;
}

// Joins a repeated header into one value: b=2 added to an existing a=1 gives "a=1; b=2". The text
// is joined before the replace, which may free the value `existing` points to.
void AddHeaderCoalesced(SoupMessageHeaders* headers, const std::string& name, const std::string& value) {
  const auto& lib = Soup();
  const char* existing = lib.soup_message_headers_get_one(headers, name.c_str());
  if (existing != nullptr) {
    std::string joined = fmt::format("{}; {}", existing, value);
    lib.soup_message_headers_replace(headers, name.c_str(), joined.c_str());
  } else {
    lib.soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
}

// Adds the "Name: value\r\n" block; false when a line is malformed.
bool AddExtraHeaders(SoupMessage* msg, const std::string& block, std::string* content_type) {
  SoupMessageHeaders* headers = Soup().soup_message_get_request_headers(msg);
  bool ok = true;
  size_t start = 0;
  while (start < block.size()) {
    size_t end = block.find("\r\n", start);
    std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? block.size() : end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // Refuses a line without a name or colon, and one with a lone CR or LF inside, which would
    // break up the header block. The lines after it are still added.
    if (colon == std::string::npos || colon == 0 || line.find_first_of("\r\n") != std::string::npos) {
      ok = false;
      continue;
    }
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // The body's own length is sent by the stack; an empty value sends nothing.
    if (base::EqualsIgnoreCase(name, "Content-Length") || value.empty()) continue;
    // Handed back instead of added, because make_message sets it together with the body. Without a
    // request body it is not used.
    if (base::EqualsIgnoreCase(name, "Content-Type")) {
      *content_type = value;
      continue;
    }
    AddHeaderCoalesced(headers, name, value);
  }
  return ok;
}

// Rebuilds the header block as text from the parsed message: a status line such as "HTTP/1.1 200
// OK", one line per header and an empty line. ExtractHeaderFields searches this text.
std::string RawHeaders(SoupMessage* msg) {
  const auto& lib = Soup();
  std::string version = "HTTP/1.1";
  switch (lib.soup_message_get_http_version(msg)) {
    case SOUP_HTTP_1_0: version = "HTTP/1.0"; break;
    case SOUP_HTTP_2_0: version = "HTTP/2"; break;
    default: break;
  }
  const char* reason = lib.soup_message_get_reason_phrase(msg);
  std::string out = fmt::format("{} {} {}\r\n", version, lib.soup_message_get_status(msg), reason ? reason : "");
  lib.soup_message_headers_foreach(
      lib.soup_message_get_response_headers(msg),
      [](const char* name, const char* value, gpointer user) {
        static_cast<std::string*>(user)->append(fmt::format("{}: {}\r\n", name, value));
      },
      &out);
  out += "\r\n";
  return out;
}

// Makes a private main context the thread default: a libsoup session
// belongs to the context it was made in, and callers may be on any thread.
class ContextScope {
 public:
  // Push and pop must pair up on one thread and nest, so use this as a local object only. The
  // context is borrowed and must outlive it.
  explicit ContextScope(GMainContext* context) : context_(context) {
    Soup().g_main_context_push_thread_default(context_);
  }
  ~ContextScope() { Soup().g_main_context_pop_thread_default(context_); }

 private:
  GMainContext* context_;
};

}  // namespace

// Returns room for n bytes behind the used ones. With 65536 bytes held and 1 used, asking for
// 65536 doubles the buffer to 131072. The buffer must not start at size zero, or doubling would
// never end. Growing may move the bytes, so a pointer is good only until the next Reserve.
uint8_t* GrowingBuffer::Reserve(size_t n) {
  while (bytes_.size() - size_ < n) bytes_.resize(bytes_.size() * 2);
  return bytes_.data() + size_;
}

// Sets an output only when its field is found and otherwise leaves the caller's value as it was.
// The first match in the block counts.
void ExtractHeaderFields(const std::string& raw_headers, std::string* charset, uint32_t* content_length) {
  try {
    static const std::regex charset_re("charset=([A-Za-z0-9\\-_]+)", std::regex::icase);
    static const std::regex length_re("Content-Length:[ \\t]*([0-9]+)", std::regex::icase);
    std::smatch m;
    if (std::regex_search(raw_headers, m, charset_re)) *charset = m[1].str();
    if (std::regex_search(raw_headers, m, length_re)) {
      const std::string digits = m[1].str();
      // A length that does not fit counts as unknown.
      if (digits.size() <= 10) {
        // Ten digits always fit in 64 bits, so stoull cannot overflow; the next test drops what
        // needs more than 32: 4294967295 is kept, 4294967296 is not.
        uint64_t v = std::stoull(digits);
        if (v <= UINT32_MAX) *content_length = static_cast<uint32_t>(v);
      }
    }
  } catch (...) {
    // Header extraction never changes a request's result.
  }
}

// A charset that begins with "utf-8", in any case, is converted through UTF-16 and back; any
// other, or none, is read as ANSI text.
std::string DecodeBody(const std::vector<uint8_t>& data, const std::string& charset) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  std::string text;
  if (charset.size() >= 5 && base::EqualsIgnoreCase(std::string_view(charset).substr(0, 5), "utf-8")) {
    text = platform::Utf16ToUtf8(platform::Utf8ToUtf16(bytes));
  } else {
    text = platform::AnsiToUtf8(bytes).value_or(std::string());
  }
  // No text out of a non-empty body means the conversion failed, so the ANSI reading is the last
  // resort.
  if (text.empty() && !bytes.empty()) text = platform::AnsiToUtf8(bytes).value_or(std::string());
  return text;
}

WinHttpClient::WinHttpClient() : soup_(soup::Load()) {
  if (soup_ != nullptr) context_ = soup_->g_main_context_new();
}

WinHttpClient::~WinHttpClient() {
  if (soup_ == nullptr) return;
  if (session_ != nullptr) {
    // The session is released under the context it was made in, and before that context is given
    // up.
    ContextScope scope(context_);
    soup_->g_object_unref(session_);
    session_ = nullptr;
  }
  soup_->g_main_context_unref(context_);
}

// Makes the client's one session. Later calls reuse it with the timeout worked out here and with
// any proxy Request has set on it.
bool WinHttpClient::OpenSession() {
  if (session_ != nullptr) return true;
  guint io_timeout_s = static_cast<guint>(std::max(send_timeout_ms, receive_timeout_ms) / 1000);
  if (deadline != std::chrono::steady_clock::time_point{}) {
    // A silent server must not hold a read past the caller's deadline.
    const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
    // Held between one second and the ordinary timeout: 2.3 s left are rounded up to 3, and a
    // deadline already past gives 1, because libsoup takes zero as no timeout.
    io_timeout_s =
        std::clamp<guint>(static_cast<guint>(std::max<int64_t>(left, 1)), 1, std::max<guint>(io_timeout_s, 1));
  }
  // No proxy at first, as WinHTTP's default access type; the desktop's proxy is
  // consulted when a send fails.
  session_ = soup_->soup_session_new_with_options("user-agent", user_agent.c_str(), "timeout", io_timeout_s,
                                           "proxy-resolver", nullptr, nullptr);
  if (session_ == nullptr) return false;
  // Bodies arrive as sent, as with WinHTTP: no Accept-Encoding, no decoding, so the
  // byte count matches Content-Length.
  soup_->soup_session_remove_feature_by_type(session_, soup_->soup_content_decoder_get_type());
  return true;
}

// Sends the request and reads the body, in up to three attempts. True means a body arrived whole,
// whatever its status, so a 404 page counts too. An attempt whose send fails may send once more
// through a proxy, which makes six sends at the most. The results stay in the client's members,
// where ResponseOf and the callers pick them up.
bool WinHttpClient::Request(const std::string& method, bool binary) {
  if (url.empty()) {
    SetError(kWinHttpPathNotFound);
    return false;
  }
  std::string verb;
  if (base::EqualsIgnoreCase(method, "GET")) verb = "GET";
  else if (base::EqualsIgnoreCase(method, "POST")) verb = "POST";
  else {
    SetError(kWinHttpInvalidParameter);
    return false;
  }
  // Without the library the stack cannot send: an internal failure, as a session that
  // cannot be made.
  if (soup_ == nullptr) {
    SetError(kWinHttpInternalError);
    return false;
  }
  const soup::Functions& lib = *soup_;

  ContextScope scope(context_);
  if (!OpenSession()) {
    if (last_error == 0) SetError(kWinHttpInternalError);
    return false;
  }

  GError* raw_error = nullptr;
  GUri* uri = lib.g_uri_parse(url.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), &raw_error);
  ErrorPtr parse_error(raw_error);
  if (uri == nullptr) {
    SetError(kWinHttpInvalidUrl);
    return false;
  }
  const char* scheme_text = lib.g_uri_get_scheme(uri);
  const std::string_view scheme = scheme_text != nullptr ? scheme_text : "";
  if (!base::EqualsIgnoreCase(scheme, "http") && !base::EqualsIgnoreCase(scheme, "https")) {
    lib.g_uri_unref(uri);
    SetError(kWinHttpUnrecognizedScheme);
    return false;
  }
  host = lib.g_uri_get_host(uri) ? lib.g_uri_get_host(uri) : "";

  // Handed by address to the certificate handler, so it has to outlive the messages made in the
  // attempts below.
  TrustContext trust;
  if (auto extra = detail::ExtraCaBundle()) {
    trust.extra = ExtraCaDatabase(*extra);
    if (trust.extra == nullptr) {
      lib.g_uri_unref(uri);
      SetError(kWinHttpSecureFailure);
      return false;
    }
  }
  trust.host = host;
  trust.port = static_cast<uint16_t>(lib.g_uri_get_port(uri) > 0   ? lib.g_uri_get_port(uri)
                                     : base::EqualsIgnoreCase(scheme, "https") ? 443
                                                                                : 80);

  // Builds a new message for each send. The proxied resend passes false, so that a bad header line
  // already noted by the first build is not recorded again after the send's own error. Such a line
  // does not stop the send.
  auto make_message = [&](bool record_errors) {
    GPtr<SoupMessage> msg(lib.soup_message_new_from_uri(verb.c_str(), uri));
    std::string content_type;
    if (!extra_headers.empty() && !AddExtraHeaders(msg.get(), extra_headers, &content_type) && record_errors) {
      SetError(kWinHttpInvalidParameter);
    }
    if (has_request_body) {
      GBytes* bytes = lib.g_bytes_new(request_body.data(), request_body.size());
      lib.soup_message_set_request_body_from_bytes(msg.get(),
                                                   content_type.empty() ? nullptr : content_type.c_str(), bytes);
      lib.g_bytes_unref(bytes);
    }
    lib.g_signal_connect_data(msg.get(), "accept-certificate", G_CALLBACK(AcceptWithExtraCa), &trust, nullptr,
                              GConnectFlags{});
    return msg;
  };

  const bool has_deadline = deadline != std::chrono::steady_clock::time_point{};
  // True (with the error recorded first) when the caller's bounds end the request.
  auto given_up = [&] {
    // Assigned directly, so the caller's bound replaces the error of an earlier attempt.
    // Cancelling is asked first and wins when both apply.
    if (cancelled && cancelled()) {
      last_error = kWinHttpOperationCancelled;
      return true;
    }
    if (has_deadline && std::chrono::steady_clock::now() >= deadline) {
      last_error = kWinHttpTimeout;
      return true;
    }
    return false;
  };
  bool ok = false;
  bool over_cap = false;
  for (int attempt = 0; attempt < 3 && !ok && !over_cap; ++attempt) {
    if (given_up()) break;
    GPtr<SoupMessage> msg = make_message(true);
    raw_error = nullptr;
    // Blocks until the response headers are in. Null means that no response came; an error status
    // still gives a stream, so a 500 is read like any other answer and not retried for its status.
    GInputStream* stream = lib.soup_session_send(session_, msg.get(), nullptr, &raw_error);
    ErrorPtr send_error(raw_error);
    if (stream == nullptr) {
      SetError(WinErrorFromGError(send_error.get()));
      // The send failed: ask the desktop for a proxy of this URL and try through it.
      uint32_t lookup_error = 0;
      std::string proxy = LookupProxy(url, &lookup_error);
      if (lookup_error != 0) SetError(lookup_error);
      if (proxy.empty()) continue;
      // The session takes its own reference and keeps the proxy, so later attempts go through it
      // at once.
      GProxyResolver* named = lib.g_simple_proxy_resolver_new(proxy.c_str(), nullptr);
      lib.soup_session_set_proxy_resolver(session_, named);
      lib.g_object_unref(named);
      msg = make_message(false);
      raw_error = nullptr;
      stream = lib.soup_session_send(session_, msg.get(), nullptr, &raw_error);
      ErrorPtr proxy_error(raw_error);
      if (stream == nullptr) {
        SetError(WinErrorFromGError(proxy_error.get()));
        continue;
      }
    }
    GPtr<GInputStream> input(stream);

    // Stored before the body is read, so a request whose body fails still reports its status and
    // headers.
    raw_headers = RawHeaders(msg.get());
    ExtractHeaderFields(raw_headers, &charset, &content_length);
    const guint code = lib.soup_message_get_status(msg.get());
    status = code == 0 ? std::string() : fmt::format("{}", code);

    GrowingBuffer buffer;
    std::vector<uint8_t> chunk;
    uint64_t received = 0;
    bool read_ok = true;
    bool write_ok = true;
    if (body_fd >= 0) {
      chunk.resize(kReadChunk);
      // An earlier attempt may have left part of a body. Truncating without rewinding would leave
      // a gap of zero bytes at the front.
      write_ok = ::ftruncate(body_fd, 0) == 0 && ::lseek(body_fd, 0, SEEK_SET) == 0;
    }
    auto report_progress = [&] {
      if (progress && content_length != 0) progress(static_cast<double>(received) * 100.0 / content_length);
    };
    bool stopped = false;
    while (write_ok) {
      report_progress();
      if (given_up()) {
        stopped = true;
        break;
      }
      // For a file the same chunk is used again and again; in memory the read goes straight into
      // the buffer, with no copy in between.
      uint8_t* dst = body_fd >= 0 ? chunk.data() : buffer.Reserve(kReadChunk);
      raw_error = nullptr;
      gssize n = lib.g_input_stream_read(input.get(), dst, kReadChunk, nullptr, &raw_error);
      ErrorPtr read_error(raw_error);
      if (n < 0) {
        SetError(WinErrorFromGError(read_error.get()));
        read_ok = false;
        break;
      }
      if (n == 0) break;
      // Tested before the chunk is stored, so no more than the cap is ever kept. With a cap of
      // 1048576 and 1000000 received, a read of 65536 makes 1065536 and stops; a body of exactly
      // the cap passes.
      if (max_body_bytes != 0 && received + static_cast<uint64_t>(n) > max_body_bytes) {
        last_error = kWinHttpResponseTooLarge;
        over_cap = true;
        break;
      }
      if (body_fd >= 0) {
        write_ok = WriteAll(body_fd, dst, static_cast<size_t>(n));
      } else {
        buffer.Commit(static_cast<size_t>(n));
      }
      received += static_cast<uint64_t>(n);
    }
    // The pass that met the end of the body has already reported this figure, so the callback can
    // see the last percentage twice.
    report_progress();
    lib.g_input_stream_close(input.get(), nullptr, nullptr);
    // A body that cannot be stored is not tried again.
    if (!write_ok) {
      SetError(kWinHttpWriteFault);
      body_write_failed = true;
      break;
    }
    // A body past its cap or past the caller's bounds is no answer, and is not asked again.
    if (over_cap || stopped) break;
    // A body cut short is no answer: try again.
    if (!read_ok) continue;
    // Set only for a whole body: WinHttpDownload goes by data_size when it decides whether the
    // part file may replace the target.
    data_size = received;
    if (body_fd < 0) data = buffer.Take();
    if (!binary) text = DecodeBody(data, charset);
    ok = true;
  }
  lib.g_uri_unref(uri);
  return ok;
}

namespace {

HttpResponse ResponseOf(const WinHttpClient& client) {
  HttpResponse response;
  response.header = client.raw_headers;
  // An empty status means no usable response came; 404 then makes Failed() true even without an
  // error code.
  response.http_code = client.status.empty() ? 404 : std::atoi(client.status.c_str());
  response.error_code = static_cast<int32_t>(client.last_error);
  return response;
}

}  // namespace

namespace {

void ApplyLimits(WinHttpClient& client, const RequestLimits& limits, uint64_t default_cap) {
  // One deadline covers all attempts together, counted from here. A total of zero sets none.
  if (limits.total.count() > 0) client.deadline = std::chrono::steady_clock::now() + limits.total;
  client.max_body_bytes = limits.max_body_bytes != 0 ? limits.max_body_bytes : default_cap;
  client.cancelled = limits.cancelled;
}

}  // namespace

HttpResponse WinHttpDownload(const std::string& url, const std::filesystem::path& file,
                             const ProgressCallback& progress, const RequestLimits& limits) {
  detail::CgiMonitor monitor(url, "Download", "null");
  // The body streams into a file beside the target, which replaces the target only when a
  // body arrived whole: memory stays flat, and a failed request leaves the target alone.
  const std::filesystem::path part = file.string() + ".part";
  WinHttpClient client;
  client.url = url;
  client.progress = progress;
  ApplyLimits(client, limits, 0);
  // Truncates what an earlier run may have left. When the file cannot be opened, no request is
  // sent.
  client.body_fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = client.body_fd >= 0;
  if (written) {
    client.Request("GET", true);
    // close can report a write error held back until then, so its result counts as much as that of
    // a write.
    written = ::close(client.body_fd) == 0 && !client.body_write_failed;
  }
  HttpResponse response = ResponseOf(client);
  if (written && client.data_size > 0) {
    // Within one directory the rename replaces the target in a single step. It also takes the part
    // name away, so the unlink below has work only when no rename took place.
    written = ::rename(part.c_str(), file.c_str()) == 0;
  }
  ::unlink(part.c_str());
  // Bytes that never reached the file are not a download.
  if (!written && response.error_code == 0) response.error_code = static_cast<int32_t>(kWinHttpWriteFault);
  monitor.Report(response);
  return response;
}

HttpResponse WinHttpPost(const std::string& url, const std::string& body, const std::string& content_type,
                         const RequestLimits& limits) {
  detail::CgiMonitor monitor(url, "Post", body);
  WinHttpClient client;
  client.url = url;
  ApplyLimits(client, limits, kMaxAnswerBytes);
  client.request_body = body;
  client.has_request_body = true;
  // AddExtraHeaders sorts these out: the length is dropped because the stack sends its own, the
  // type travels with the body, and the last line is added as a header. An empty content_type
  // sends none.
  client.extra_headers = fmt::format("Content-Length: {}\r\nContent-Type: {}\r\nUal-Access-Businessid: uw_slu\r\n",
                                     body.size(), content_type);
  client.Request("POST", false);
  HttpResponse response = ResponseOf(client);
  // Request fills `text` only when it succeeds, so a failed post returns an empty body beside its
  // status and error.
  response.body = client.text;
  monitor.Report(response);
  return response;
}

}  // namespace http
