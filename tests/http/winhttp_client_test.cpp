/*
 * Drives the HTTP client's POST and download calls against loopback servers in the same process,
 * and checks the status, error code, body, reports and file that each call leaves. Tests that
 * expect traffic first clear the proxy variables, then start a server whose handlers write into
 * locals of the test, and read those locals after the call returns. Pattern and Generated give the
 * sender and the checker the same bytes, so a large download is compared piece by piece. The
 * buffer and header tests need no server.
 */
#include "http/winhttp_client.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "http/memory.h"
#include "http/report_capture.h"
#include "platform/process.h"
#include "support/loopback.h"
#include "support/scoped_env.h"
#include "support/temp_prefix.h"

namespace {

using testsupport::ReadFile;

// Keeps proxy variables of the caller's shell out of these tests.
class NoProxyEnv {
 public:
  // The variables are removed from the process and not put back, so a test that wants a proxy must
  // set it after this object is built.
  NoProxyEnv() {
    // Environment names are case-sensitive, so both spellings have to go.
    for (const char* n :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(n);
    }
  }
};

TEST(WinHttpClientTest, BadUrlOrMethodFailsWithItsCode) {
  http::WinHttpClient empty;
  EXPECT_FALSE(empty.Request("GET", true));
  EXPECT_EQ(empty.last_error, 3u);

  http::WinHttpClient put;
  put.url = "http://127.0.0.1:1/";
  // The URL is well formed here, so 87 comes from the method and not from the address.
  EXPECT_FALSE(put.Request("PUT", true));
  EXPECT_EQ(put.last_error, 87u);

  http::WinHttpClient ftp;
  ftp.url = "ftp://127.0.0.1/x";
  EXPECT_FALSE(ftp.Request("get", true));
  // Any non-zero code passes for the scheme; the two cases above pin exact values.
  EXPECT_NE(ftp.last_error, 0u);
}

TEST(WinHttpClientTest, NothingAnsweringGives404AndTheError) {
  NoProxyEnv env;
  testsupport::TempDir dir;
  ReportCapture capture;
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) + "/x";
  http::HttpResponse post = http::WinHttpPost(url, "{}", "");
  // No server sent this 404: the client supplies it when nothing answers, and error_code holds the
  // cause.
  EXPECT_EQ(post.http_code, 404);
  EXPECT_EQ(post.error_code, http::kWinHttpCannotConnect);
  EXPECT_TRUE(post.body.empty());

  http::HttpResponse get = http::WinHttpDownload(url, dir.path() / "f");
  EXPECT_EQ(get.http_code, 404);
  EXPECT_NE(get.error_code, 0);
  // A download that never got a body must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f"));

  auto reports = capture.reports();
  // One report for each call, in call order. The assertion stops the test before the indexing
  // below could run past the end.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].at("cgi_request_method"), "Post");
  EXPECT_EQ(reports[0].at("cgi_request_http_code"), "404");
  EXPECT_EQ(reports[1].at("cgi_request_method"), "Download");
}

// A raw server whose first connection is cut before any answer; later ones are served.
void CutFirstThenServe(int fd, int index) {
  // Connection 0 gets no bytes at all, so the client sees a broken exchange and not an HTTP error.
  if (index == 0) return;
  testsupport::RawServer::ReadHead(fd);
  // Content-Length must stay equal to the length of "hello".
  testsupport::RawServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
}

TEST(WinHttpClientTest, LaterAttemptSucceedsButFirstErrorIsKept) {
  NoProxyEnv env;
  testsupport::RawServer server(4, CutFirstThenServe);
  testsupport::TempDir dir;
  http::HttpResponse r =
      http::WinHttpDownload("http://127.0.0.1:" + std::to_string(server.port()) + "/f", dir.path() / "f");
  // A 200 can come with a non-zero error_code, so error_code alone does not tell success from
  // failure.
  EXPECT_EQ(r.http_code, 200);
  EXPECT_NE(r.error_code, 0);  // the first attempt's failure stays recorded
  EXPECT_EQ(ReadFile(dir.path() / "f"), "hello");
  // The cut connection and the served one; a further attempt after the success would raise this
  // count.
  EXPECT_EQ(server.accepted(), 2);
}

TEST(WinHttpPostTest, DecodesByCharsetOfTheAnswer) {
  // "中文" in GBK and in UTF-8.
  const std::string gbk = "\xD6\xD0\xCE\xC4";
  const std::string utf8 = "\xE4\xB8\xAD\xE6\x96\x87";
  // The GBK rows turn four bytes into six of UTF-8 and vary the case of both the parameter and the
  // charset name; gb2312 must decode the same way. Rows without a charset expect UTF-8 to come
  // through unchanged.
  struct Case {
    const char* content_type;
    std::string body;
    std::string expected;
  } cases[] = {
      {"text/plain; charset=GBK", gbk, utf8},
      {"text/plain; charset=gbk", gbk, utf8},
      {"text/plain; Charset=Gb2312", gbk, utf8},
      {"text/plain; charset=UTF-8", utf8, utf8},
      {"text/plain", utf8, utf8},
      {"application/json", "{\"k\":\"" + utf8 + "\"}", "{\"k\":\"" + utf8 + "\"}"},
  };
  NoProxyEnv env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    auto server = std::make_unique<httplib::Server>();
    // Written by the handler on a server thread. They are declared before the running server, so
    // they are destroyed after it, and are read once the answer is back.
    std::string seen_type, seen_length, seen_business, seen_body;
    server->Post("/p", [&](const httplib::Request& req, httplib::Response& res) {
      seen_type = req.get_header_value("Content-Type");
      seen_length = req.get_header_value("Content-Length");
      seen_business = req.get_header_value("Ual-Access-Businessid");
      seen_body = req.body;
      res.set_content(c.body, c.content_type);
    });
    testsupport::LoopbackHttpServer running(std::move(server));
    http::HttpResponse r = http::WinHttpPost(running.Url("/p"), "{\"q\":1}", "application/json");
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_EQ(r.body, c.expected);
    EXPECT_EQ(seen_type, "application/json");
    // The body {"q":1} is seven bytes long.
    EXPECT_EQ(seen_length, "7");
    // The test passes no such header; the client adds it by itself.
    EXPECT_EQ(seen_business, "uw_slu");
    EXPECT_EQ(seen_body, "{\"q\":1}");
  }
}

TEST(WinHttpPostTest, InvalidUtf8IsReplacedNotPassedOn) {
  NoProxyEnv env;
  auto server = std::make_unique<httplib::Server>();
  server->Post("/p", [&](const httplib::Request&, httplib::Response& res) {
    // The explicit length keeps exactly four bytes; 0xFF and 0xFE can occur nowhere in valid
    // UTF-8.
    res.set_content(std::string("ok\xFF\xFE", 4), "text/plain; charset=utf-8");
  });
  testsupport::LoopbackHttpServer running(std::move(server));
  http::HttpResponse r = http::WinHttpPost(running.Url("/p"), "", "");
  EXPECT_EQ(r.body.substr(0, 2), "ok");
  // Only a change is required; which replacement appears is left open.
  EXPECT_NE(r.body, std::string("ok\xFF\xFE", 4));
}

TEST(WinHttpDownloadTest, LargeBodiesArriveCompleteWithProgress) {
  NoProxyEnv env;
  // 10240 is the capacity a new GrowingBuffer reports in its test below: one body matches it, one
  // is a byte longer, and one runs a little over 3 MiB.
  for (size_t size : {size_t{10240}, size_t{10241}, size_t{3 * 1024 * 1024 + 17}}) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    // Keeps the low eight bits of i * 131 / 8, so the first four bytes are 0, 16, 32 and 49.
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>((i * 131) >> 3);
    auto server = std::make_unique<httplib::Server>();
    server->Get("/big", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(payload, "application/octet-stream");
    });
    server->Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
        sink.write(payload.data(), payload.size());
        // Ends the chunked body; without it the provider would be called again and send the
        // payload twice.
        sink.done();
        return true;
      });
    });
    testsupport::LoopbackHttpServer running(std::move(server));
    testsupport::TempDir dir;

    std::vector<double> seen;
    http::HttpResponse r =
        http::WinHttpDownload(running.Url("/big"), dir.path() / "f", [&](double p) { seen.push_back(p); });
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_EQ(ReadFile(dir.path() / "f"), payload);
    // front() and back() below need at least one element.
    ASSERT_FALSE(seen.empty());
    EXPECT_DOUBLE_EQ(seen.front(), 0.0);
    EXPECT_DOUBLE_EQ(seen.back(), 100.0);
    // Progress may repeat a value but must not go back.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));

    // Without Content-Length there is nothing to measure against.
    seen.clear();
    // A new file name, so the copy from the first download cannot satisfy the comparison.
    r = http::WinHttpDownload(running.Url("/chunked"), dir.path() / "g", [&](double p) { seen.push_back(p); });
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(ReadFile(dir.path() / "g"), payload);
    EXPECT_TRUE(seen.empty());
  }
}

TEST(WinHttpDownloadTest, ErrorPageIsWrittenAndStatusReturned) {
  NoProxyEnv env;
  auto server = std::make_unique<httplib::Server>();
  server->Get("/gone", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 410;
    res.set_content("gone", "text/plain");
  });
  testsupport::LoopbackHttpServer running(std::move(server));
  testsupport::TempDir dir;
  http::HttpResponse r = http::WinHttpDownload(running.Url("/gone"), dir.path() / "f");
  EXPECT_EQ(r.http_code, 410);
  // The exchange itself worked, so there is no error code; Failed() is true because of the status.
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(ReadFile(dir.path() / "f"), "gone");
  std::string charset;
  uint32_t length = 0;
  http::ExtractHeaderFields(r.header, &charset, &length);
  EXPECT_EQ(length, 4u) << r.header;
  // The stored header text starts with the status line, ahead of the fields.
  EXPECT_EQ(r.header.rfind("HTTP/1.1 410", 0), 0u);
}

TEST(GrowingBufferTest, DoublesUntilAReadFits) {
  http::GrowingBuffer b;
  EXPECT_EQ(b.capacity(), 10240u);
  b.Reserve(100);
  // Reserve only makes room; Commit is what counts the bytes as content.
  b.Commit(100);
  EXPECT_EQ(b.capacity(), 10240u);
  // A single read larger than twice the buffer.
  uint8_t* p = b.Reserve(50000);
  std::fill(p, p + 50000, 7);
  b.Commit(50000);
  // 100 + 50000 bytes need 50100. Doubling from 10240 gives 20480, then 40960, which is still too
  // small, then 81920.
  EXPECT_EQ(b.capacity(), 81920u);
  auto bytes = b.Take();
  // Take returns the committed bytes, not the whole capacity.
  ASSERT_EQ(bytes.size(), 50100u);
  EXPECT_EQ(bytes.back(), 7);
}

TEST(HeaderExtractionTest, TakesFirstCharsetAndLength) {
  // Field names and the charset parameter match in either case, while the charset's value keeps
  // its own. 99999999999 does not fit in 32 bits and must give 0, not the wrapped 1215752191.
  struct Case {
    const char* headers;
    const char* charset;
    uint32_t length;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=GBK\r\nContent-Length: 12\r\n\r\n", "GBK", 12},
      {"HTTP/1.1 200 OK\r\ncontent-length: 7\r\ncontent-type: text/plain;CHARSET=iso-8859-1\r\n\r\n", "iso-8859-1", 7},
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n", "utf-8", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", "utf-8", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // The caller's defaults: a header that lacks the field must leave them as they are.
    std::string charset = "utf-8";
    uint32_t length = 0;
    http::ExtractHeaderFields(c.headers, &charset, &length);
    EXPECT_EQ(charset, c.charset);
    EXPECT_EQ(length, c.length);
  }
}

TEST(WinHttpProxyTest, FetchesThroughProxyFromEnvironmentWhenDirectFails) {
  NoProxyEnv env;
  testsupport::RecordingProxy proxy;
  // Must follow NoProxyEnv, which would remove it again.
  setenv("http_proxy", proxy.url().c_str(), 1);

  // Nobody listens at the target itself: only the proxy can answer.
  const std::string target = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) + "/pkg.exe";
  testsupport::TempDir dir;
  http::HttpResponse r = http::WinHttpDownload(target, dir.path() / "f");
  // NoProxyEnv restores nothing, so the variable is cleared here before later tests in this
  // process can pick it up.
  unsetenv("http_proxy");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(ReadFile(dir.path() / "f"), "via proxy");
  // The proxy was asked for the full target URL, which shows that the file came by way of it.
  EXPECT_EQ(proxy.last_target(), target);
  EXPECT_EQ(r.error_code, http::kWinHttpCannotConnect);  // the direct attempt's failure
}

}  // namespace

namespace {
// The generated download: byte i is kPattern[i % kPattern.size()]. The period is a prime, so
// a piece written at the wrong offset (pieces are powers of two long) does not match.
const std::string& Pattern() {
  // Built once, on first use. Initialization of a local static is thread-safe, which matters
  // because the server's thread and the test both call this.
  static const std::string pattern = [] {
    std::string p(65521, '\0');
    // The seed must not be zero: the shifts and xors below would then yield zero for ever.
    uint32_t x = 2463534242u;
    for (char& c : p) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x & 0xff);
    }
    return p;
  }();
  return pattern;
}
// The bytes of the download from `offset` on, `length` of them, into `out`.
void Generated(uint64_t offset, size_t length, char* out) {
  const std::string& p = Pattern();
  size_t at = static_cast<size_t>(offset % p.size());
  while (length > 0) {
    // Copies up to the end of the pattern, then goes on from its start. For offset 65520 and
    // length 3, the first pass copies one byte and the second copies two from index 0.
    const size_t n = std::min(length, p.size() - at);
    std::memcpy(out, p.data() + at, n);
    out += n;
    length -= n;
    at = 0;
  }
}
}  // namespace

// The fallback of the engine downloads archives of any size: the body streams to the file
// and memory stays flat (measured by the peak resident size, not by time).
TEST(WinHttpDownloadTest, LargeBodyStreamsToTheFileWithFlatMemory) {
  if (!testmemory::kPeakIsTheProgramsOwn) GTEST_SKIP() << "the resident size holds the sanitizer's shadow memory";
  NoProxyEnv env;
  const uint64_t size = 192ull * 1024 * 1024;
  auto server = std::make_unique<httplib::Server>();
  server->Get("/huge", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               // The server shares this process, so its blocks count towards the
                               // measured peak; they are capped at 256 KiB. The library calls
                               // again with the next offset until the full size is sent.
                               std::string block(std::min<size_t>(length, 256 * 1024), '\0');
                               Generated(offset, block.size(), block.data());
                               return sink.write(block.data(), block.size());
                             });
  });
  testsupport::LoopbackHttpServer running(std::move(server));
  testsupport::TempDir dir;
  http::HttpResponse r;
  int64_t rise = testmemory::PeakRiseMiB([&] { r = http::WinHttpDownload(running.Url("/huge"), dir.path() / "f"); });
  // A negative rise means that the peak could not be reset, and the work was then not run.
  ASSERT_GE(rise, 0) << "peak memory cannot be measured here";
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  // Holding the whole body in memory would add about 192 MiB, four times this limit.
  EXPECT_LT(rise, 48) << "MiB above the start";
  ASSERT_EQ(std::filesystem::file_size(dir.path() / "f"), size);
  std::ifstream in(dir.path() / "f", std::ios::binary);
  // Allocated after the measurement, so these two MiB are not part of the rise.
  std::vector<char> buf(1 << 20), expected(1 << 20);
  uint64_t at = 0;
  // A short last read sets the stream's fail state but still delivers bytes, so gcount decides
  // whether there is a block left to compare.
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    const size_t n = static_cast<size_t>(in.gcount());
    Generated(at, n, expected.data());
    ASSERT_EQ(std::memcmp(buf.data(), expected.data(), n), 0) << "the MiB at " << at << " differs";
    at += n;
  }
  EXPECT_EQ(at, size);
  // The partial file's name must be gone once the download is complete.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f.part"));
}

// A request that brings no body leaves an existing file as it was.
TEST(WinHttpDownloadTest, FailedRequestLeavesAnExistingFileAlone) {
  NoProxyEnv env;
  testsupport::TempDir dir;
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the download starts.
  std::ofstream(dir.path() / "f", std::ios::binary) << "earlier";
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) + "/x";
  http::HttpResponse r = http::WinHttpDownload(url, dir.path() / "f");
  EXPECT_TRUE(r.Failed());
  EXPECT_EQ(ReadFile(dir.path() / "f"), "earlier");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "f.part"));
}

// libsoup is opened at the fallback stack's first request. When the library found lacks its
// functions (a stand-in first on the child's library path) the program still starts, and
// every request fails as one that cannot make its session does: the callers' usual failure,
// with the server never asked and an existing file left alone.
TEST(WinHttpClientTest, UnusableLibsoupFailsEachRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, which reads the path at its start
  const std::filesystem::path stand_in = testsupport::StandInLibrary("soup-3.0");
  ASSERT_TRUE(std::filesystem::exists(stand_in)) << stand_in;
  testsupport::ScopedEnv library_path;
  // The dynamic linker reads this variable when a program starts, so it has to be set before the
  // child is launched.
  library_path.Set("LD_LIBRARY_PATH", stand_in.string());
  // The block runs in the child, whose only result here is its exit code, so each failed check
  // sets its own bit. An exit code of 9 would mean a wrong download result (1) and a server that
  // was asked (8).
  EXPECT_EXIT(
      {
        NoProxyEnv env;
        std::atomic<int> asked{0};
        auto server = std::make_unique<httplib::Server>();
        server->Get("/f", [&](const httplib::Request&, httplib::Response& res) {
          // Counted on the server's threads, hence the atomic; either handler running at all makes
          // the test fail.
          ++asked;
          res.set_content("hello", "text/plain");
        });
        server->Post("/p", [&](const httplib::Request&, httplib::Response& res) {
          ++asked;
          res.set_content("{}", "application/json");
        });
        testsupport::LoopbackHttpServer running(std::move(server));
        testsupport::TempDir dir;
        std::ofstream(dir.path() / "f", std::ios::binary) << "earlier";
        const http::HttpResponse get = http::WinHttpDownload(running.Url("/f"), dir.path() / "f");
        const http::HttpResponse post = http::WinHttpPost(running.Url("/p"), "{}", "application/json");
        int wrong = 0;
        if (get.error_code != http::kWinHttpInternalError || get.http_code != 404) wrong |= 1;
        if (post.error_code != http::kWinHttpInternalError || post.http_code != 404 || !post.body.empty()) wrong |= 2;
        if (ReadFile(dir.path() / "f") != "earlier" || std::filesystem::exists(dir.path() / "f.part")) wrong |= 4;
        if (asked.load() != 0) wrong |= 8;
        std::exit(wrong);
      },
      testing::ExitedWithCode(0), "");
}
