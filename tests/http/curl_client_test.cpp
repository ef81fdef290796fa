/*
 * Drives the HTTP calls for posting, downloading and uploading against servers inside the test
 * process, and checks both the returned response and the monitoring record the call leaves. A test
 * registers its handlers, moves the server into a loopback runner, then makes the call.
 * ReportCapture has to exist before the call whose record is wanted. Variables that handlers write
 * are declared before the runner, so they outlive it. The certificate test puts a second client
 * stack through the same cases, and the memory test uses a raw socket server that throws the body
 * away.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "http/http_client.h"
#include "http/memory.h"
#include "http/report_capture.h"
#include "http/test_tls.h"
#include "support/files.h"
#include "support/loopback.h"
#include "support/temp_prefix.h"

TESTMEMORY_ASAN_OPTIONS

namespace {

using testsupport::ReadFile;

// Filled in by the server's handler and read by the test after the call has returned.
struct SeenRequest {
  bool has_content_type = false;
  std::string content_length;
  std::string business_id;
  std::string body;
};

TEST(HttpPostTest, SendsDefaultHeadersAndNoContentType) {
  // The empty body must still be sent with a Content-Length of 0. The 100000 byte one shows that a
  // larger body arrives whole.
  for (const std::string& body : {std::string(), std::string("{\"a\":1}"), std::string(100000, 'x')}) {
    SCOPED_TRACE(body.size());
    SeenRequest seen;
    auto server = std::make_unique<httplib::Server>();
    server->Post("/api", [&](const httplib::Request& req, httplib::Response& res) {
      seen.has_content_type = req.has_header("Content-Type");
      seen.content_length = req.get_header_value("Content-Length");
      seen.business_id = req.get_header_value("Ual-Access-Businessid");
      seen.body = req.body;
      res.set_content("{\"code\":0}", "application/json");
    });
    testsupport::LoopbackHttpServer running(std::move(server));
    ReportCapture capture;

    http::HttpResponse r = http::HttpPost(running.Url("/api"), body);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, 0);
    EXPECT_EQ(r.body, "{\"code\":0}");
    // The header field holds the raw header text, status line and line ends included, not parsed
    // pairs.
    EXPECT_NE(r.header.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(r.header.find("\r\n"), std::string::npos);
    EXPECT_FALSE(seen.has_content_type);
    EXPECT_EQ(seen.content_length, std::to_string(body.size()));
    EXPECT_EQ(seen.business_id, "uw_slu");
    EXPECT_EQ(seen.body, body);

    auto reports = capture.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(capture.events()[0], "cgi_monitor");
    EXPECT_EQ(reports[0].at("cgi_request_result"), "0");
    EXPECT_EQ(reports[0].at("cgi_request_method"), "Post");
    EXPECT_EQ(reports[0].at("cgi_request_url"), running.Url("/api"));
    // A successful request leaves its body out of the record; the failure test below expects it
    // there.
    EXPECT_EQ(reports[0].count("cgi_request_body"), 0u);
    // stoll throws on text that does not start with a number, so this checks that the duration is
    // numeric without fixing its value.
    EXPECT_NO_THROW((void)std::stoll(reports[0].at("cgi_request_comsume")));
  }
}

TEST(HttpPostTest, FailureIsReportedWithRequestAndAnswer) {
  auto server = std::make_unique<httplib::Server>();
  server->Post("/api", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("busy", "text/plain");
  });
  testsupport::LoopbackHttpServer running(std::move(server));
  ReportCapture capture;

  http::HttpResponse r = http::HttpPost(running.Url("/api"), "payload");
  EXPECT_EQ(r.http_code, 503);
  // The transfer itself worked, so the transport error stays 0. Failed() must therefore look at
  // the HTTP status too.
  EXPECT_EQ(r.error_code, 0);
  EXPECT_TRUE(r.Failed());
  auto reports = capture.reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& p = reports[0];
  EXPECT_EQ(p.at("cgi_request_result"), "-1");
  EXPECT_EQ(p.at("cgi_request_body"), "payload");
  EXPECT_EQ(p.at("cgi_request_http_code"), "503");
  EXPECT_EQ(p.at("cgi_request_error_code"), "0");
  EXPECT_EQ(p.at("cgi_request_response_body"), "busy");
  EXPECT_NE(p.at("cgi_request_response_header").find("503"), std::string::npos);
}

TEST(HttpPostTest, NothingListeningGivesTransportError) {
  ReportCapture capture;
  http::HttpResponse r = http::HttpPost("http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) + "/api", "x");
  // No answer came, so there is no status. The curl code alone tells the reason, and the request
  // is still recorded as failed.
  EXPECT_EQ(r.http_code, 0);
  EXPECT_EQ(r.error_code, CURLE_COULDNT_CONNECT);
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].at("cgi_request_result"), "-1");
}

TEST(HttpPostTest, OnlyHttpSchemesAreSpoken) {
  testsupport::TempDir dir;
  // The file exists and is readable, so the call can only fail because of the scheme, not because
  // the path is wrong.
  std::ofstream(dir.path() / "secret") << "secret";
  http::HttpResponse r = http::HttpPost("file://" + (dir.path() / "secret").string(), "");
  EXPECT_NE(r.error_code, 0);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

TEST(HttpDownloadTest, RedirectIsNotFollowedAndItsBodyIsKept) {
  auto server = std::make_unique<httplib::Server>();
  bool target_hit = false;
  server->Get("/old", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/new");
    res.set_content("moved to /new", "text/plain");
  });
  server->Get("/new", [&](const httplib::Request&, httplib::Response& res) {
    target_hit = true;
    res.set_content("new content", "text/plain");
  });
  testsupport::LoopbackHttpServer running(std::move(server));
  testsupport::TempDir dir;
  ReportCapture capture;

  http::HttpResponse r = http::HttpDownload(running.Url("/old"), dir.path() / "out.bin");
  // A 302 counts as a success here: no error code, and a result of 0 in the record below. A caller
  // that needs the real content has to check http_code itself.
  EXPECT_EQ(r.http_code, 302);
  EXPECT_EQ(r.error_code, 0);
  // A download puts the answer's body into the file only, so the body field stays empty.
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(target_hit);
  EXPECT_EQ(ReadFile(dir.path() / "out.bin"), "moved to /new");
  ASSERT_EQ(capture.reports().size(), 1u);
  EXPECT_EQ(capture.reports()[0].at("cgi_request_method"), "Download");
  EXPECT_EQ(capture.reports()[0].at("cgi_request_result"), "0");
}

TEST(HttpDownloadTest, WritesBinaryBodyAndTruncatesOldFile) {
  std::string payload;
  // Since 7 and 256 share no factor, every run of 256 bytes holds each byte value once, zero and
  // line ends included. A text mode write or a stop at a zero byte would show.
  for (int i = 0; i < 300000; ++i) payload.push_back(static_cast<char>(i * 7));
  auto server = std::make_unique<httplib::Server>();
  server->Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  testsupport::LoopbackHttpServer running(std::move(server));
  testsupport::TempDir dir;
  // Longer than the 300000 byte payload, so an overwrite without truncation would leave a tail of
  // z.
  std::ofstream(dir.path() / "out.bin") << std::string(500000, 'z');

  http::HttpResponse r = http::HttpDownload(running.Url("/f"), dir.path() / "out.bin");
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(ReadFile(dir.path() / "out.bin"), payload);

  // Created after the first download, so the single record expected below belongs to the 404.
  ReportCapture capture;
  r = http::HttpDownload(running.Url("/missing"), dir.path() / "out.bin");
  EXPECT_EQ(r.http_code, 404);
  EXPECT_TRUE(r.Failed());
  // An error answer is written to the file as well and replaces the good content. The file's
  // existence therefore does not prove success.
  EXPECT_EQ(ReadFile(dir.path() / "out.bin"), "not here");
  ASSERT_EQ(capture.reports().size(), 1u);
  // A download has no request body, and the failure record holds the text null in its place.
  EXPECT_EQ(capture.reports()[0].at("cgi_request_body"), "null");
}

TEST(HttpDownloadTest, UnopenableFileGivesErrnoAndNoReport) {
  testsupport::TempDir dir;
  ReportCapture capture;
  // The parent folders do not exist, so opening the file fails before any request is made.
  // error_code then holds an errno value instead of a curl code, and no record is left.
  http::HttpResponse r = http::HttpDownload("http://127.0.0.1:1/x", dir.path() / "no" / "such" / "dir" / "f");
  EXPECT_EQ(r.error_code, ENOENT);
  EXPECT_EQ(r.http_code, 0);
  EXPECT_TRUE(capture.reports().empty());
}

TEST(HttpUploadFileTest, SendsThreePartFormAndReportsFileOnFailure) {
  testsupport::TempDir dir;
  std::string content = "7z-bytes";
  // A zero byte in the middle shows that the length is carried along: the content is 8 + 1 + 20000
  // = 20009 bytes, and C string handling would stop at 8.
  content.push_back('\0');
  content += std::string(20000, 'q');
  std::ofstream(dir.path() / "pkg.7z", std::ios::binary) << content;

  // Holds a copy of the parts, since the request object is gone by the time the checks run.
  httplib::MultipartFormDataMap files;
  auto server = std::make_unique<httplib::Server>();
  server->Post("/upload/callback_log", [&](const httplib::Request& req, httplib::Response& res) {
    files = req.files;
    res.status = 500;
    res.set_content("server error", "text/plain");
  });
  testsupport::LoopbackHttpServer running(std::move(server));
  ReportCapture capture;

  http::HttpResponse r =
      http::HttpUploadFile(running.Url("/upload/callback_log?remote_path=a/b.7z"), dir.path() / "pkg.7z");
  EXPECT_EQ(r.http_code, 500);
  // Unlike HttpPost, the upload does not hand the server's answer text back, although the server
  // sent one.
  EXPECT_TRUE(r.body.empty());
  ASSERT_EQ(files.count("file"), 1u);
  // The part carries the fixed file name data, not the name on disk.
  EXPECT_EQ(files.find("file")->second.filename, "data");
  EXPECT_EQ(files.find("file")->second.content, content);
  // The colon belongs to the part's name. These two are ordinary form parts, not headers of the
  // request.
  ASSERT_EQ(files.count("cache-control:"), 1u);
  EXPECT_EQ(files.find("cache-control:")->second.content, "no-cache");
  ASSERT_EQ(files.count("content-type:"), 1u);
  EXPECT_EQ(files.find("content-type:")->second.content, "multipart/form-data");

  auto reports = capture.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("cgi_request_method"), "Post");
  EXPECT_EQ(reports[0].at("cgi_request_body"), content);
}

// Certificates are always checked: an unknown CA and a wrong host name both fail, and
// the CA named by TAVRINS_CA_BUNDLE is trusted beside the system's.
TEST(HttpTlsTest, CertificatesAndHostNamesAreVerifiedByBothStacks) {
  // san lists the names and addresses the certificate is valid for. Each failing row differs from
  // the trusted one in a single point, so it shows which check refused the connection.
  struct Case {
    const char* name;
    const char* san;
    bool trust_ca;
    bool ok;
  } cases[] = {
      {"trusted", "IP:127.0.0.1,DNS:localhost", true, true},
      {"unknown CA", "IP:127.0.0.1,DNS:localhost", false, false},
      {"wrong host", "DNS:elsewhere.example", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    testtls::Files tls;
    ASSERT_TRUE(testtls::Make(dir.path(), c.san, &tls));
    auto server = std::make_unique<httplib::SSLServer>(tls.cert.c_str(), tls.key.c_str());
    ASSERT_TRUE(server->is_valid());
    server->Post("/api", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"code\":0}", "application/json");
    });
    server->Get("/f", [](const httplib::Request&, httplib::Response& res) { res.set_content("file", "text/plain"); });
    testsupport::LoopbackHttpServer running(std::move(server));
    // The variable belongs to the whole process, so each row sets or clears it before its calls,
    // and it is cleared again afterwards for later tests.
    if (c.trust_ca)
      setenv("TAVRINS_CA_BUNDLE", tls.ca.c_str(), 1);
    else
      unsetenv("TAVRINS_CA_BUNDLE");

    http::HttpResponse curl_post = http::HttpPost(running.Url("/api", "https"), "{}");
    http::HttpResponse curl_get = http::HttpDownload(running.Url("/f", "https"), dir.path() / "f");
    http::HttpResponse soup_post = http::WinHttpPost(running.Url("/api", "https"), "{}", "application/json");
    http::HttpResponse soup_get = http::WinHttpDownload(running.Url("/f", "https"), dir.path() / "g");
    unsetenv("TAVRINS_CA_BUNDLE");

    EXPECT_EQ(!curl_post.Failed(), c.ok);
    EXPECT_EQ(!curl_get.Failed(), c.ok);
    EXPECT_EQ(!soup_post.Failed(), c.ok);
    EXPECT_EQ(!soup_get.Failed(), c.ok);
    if (c.ok) {
      EXPECT_EQ(curl_post.body, "{\"code\":0}");
      EXPECT_EQ(soup_post.body, "{\"code\":0}");
      EXPECT_EQ(ReadFile(dir.path() / "g"), "file");
    } else {
      EXPECT_TRUE(curl_post.body.empty());
      EXPECT_NE(curl_post.error_code, 0);
      EXPECT_NE(soup_post.error_code, 0);
      // The second stack must leave no file behind when the connection is refused. Nothing is
      // stated about the file of the curl download.
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "g"));
    }
  }
}

}  // namespace

namespace {

// A one-request server that reads and drops the request body, then answers `status`.
class DiscardServer {
 public:
  explicit DiscardServer(int status)
      : server_(1, [this, status](int c, int) {
          // The read may run past the blank line and bring along the start of the body. Those
          // bytes are counted below.
          const std::string head = testsupport::RawServer::ReadHead(c);
          size_t end = head.find("\r\n\r\n");
          long long want = 0;
          std::string lower = head;
          // Header names may come in any case. Lowering keeps the length, so positions in both
          // strings agree.
          for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
          size_t cl = lower.find("content-length:");
          // 15 is the length of "content-length:", and atoll skips the space after it. Without the
          // header want stays 0 and no body is read.
          if (cl != std::string::npos) want = std::atoll(lower.c_str() + cl + 15);
          // The 4 is the blank line itself: with 200 bytes read and end at 150, 46 bytes of body
          // are already here.
          long long got = end == std::string::npos ? 0 : static_cast<long long>(head.size() - end - 4);
          // curl may hold back a large body until this interim answer comes or a short wait runs
          // out.
          if (lower.find("expect: 100-continue") != std::string::npos) {
            testsupport::RawServer::Send(c, "HTTP/1.1 100 Continue\r\n\r\n");
          }
          // Each piece overwrites the last. The server shares the process with the client, so a
          // stored body would count in the peak memory measured below.
          char buf[65536];
          while (got < want) {
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            // The client closed the connection or the read failed. The count then stays below what
            // was announced.
            if (n <= 0) break;
            got += n;
          }
          // Stored before the answer goes out, so a client that has its response reads the final
          // count.
          received_ = got;
          testsupport::RawServer::Send(
              c, "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        }) {}
  std::string Url() const { return server_.Url("/upload"); }
  long long received() const { return received_; }

 private:
  // -1 until a request has been read. Atomic because the server's thread writes it while the test
  // reads it.
  std::atomic<long long> received_{-1};
  testsupport::RawServer server_;  // last: its thread ends before received_ goes
};

}  // namespace

// A file that cannot be read is not sent as an empty part: the call fails before sending.
TEST(HttpUploadFileTest, UnreadableFileFailsBeforeSending) {
  testsupport::TempDir dir;
  // A folder exists and may even open for reading, but reading it fails. The missing name covers
  // the failure to open.
  std::filesystem::create_directory(dir.path() / "folder");
  int requests = 0;
  auto server = std::make_unique<httplib::Server>();
  server->Post("/upload", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content("ok", "text/plain");
  });
  testsupport::LoopbackHttpServer running(std::move(server));
  ReportCapture capture;
  for (const char* name : {"missing.7z", "folder"}) {
    SCOPED_TRACE(name);
    http::HttpResponse r = http::HttpUploadFile(running.Url("/upload"), dir.path() / name);
    EXPECT_TRUE(r.Failed());
    EXPECT_EQ(r.error_code, CURLE_READ_ERROR);
    EXPECT_EQ(r.http_code, 0);
  }
  EXPECT_EQ(requests, 0);
  // As with a download file that cannot be opened, a local failure leaves no monitoring record.
  EXPECT_TRUE(capture.reports().empty());
}

// The file is held in memory once (the report of a failure needs it), not three times.
TEST(HttpUploadFileTest, LargeFileIsHeldOnce) {
  if (!testmemory::kPeakIsTheProgramsOwn) GTEST_SKIP() << "the resident size holds the sanitizer's shadow memory";
  testsupport::TempDir dir;
  const size_t size = 96u * 1024 * 1024;
  {
    // Written in 96 blocks of 1 MiB, so the test never holds the whole file. The scope closes the
    // file and frees the block before the upload starts.
    std::ofstream out(dir.path() / "big.7z", std::ios::binary);
    std::string block(1 << 20, 'z');
    for (size_t i = 0; i < size / block.size(); ++i) out << block;
  }
  DiscardServer server(200);
  http::HttpResponse r;
  // Only the upload runs inside the measured call. The result is a rise in MiB, and a negative one
  // means that no measurement was possible.
  int64_t rise = testmemory::PeakRiseMiB([&] { r = http::HttpUploadFile(server.Url(), dir.path() / "big.7z"); });
  ASSERT_GE(rise, 0) << "peak memory cannot be measured here";
  EXPECT_EQ(r.http_code, 200);
  EXPECT_EQ(r.error_code, 0);
  // The form's boundaries and part headers come on top of the file, so the count must be larger
  // than the file alone.
  EXPECT_GT(server.received(), static_cast<long long>(size));
  // The bound lies between one copy of the file, 96 MiB, and two, 192 MiB, leaving about 54 MiB
  // for buffers.
  EXPECT_LT(rise, 150) << "MiB above the start for a 96 MiB file";
}
