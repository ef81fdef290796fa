/*
 * Runs real libcurl transfers against loopback servers to check what base::ApplyCurlHandleOptions
 * sets on a handle. Options builds the settings, Get applies them to a new handle and performs the
 * request, and Append gathers the body into the Result that the tests compare. The tests cover TLS
 * verification, redirects and URL schemes, and the proxy. The last test skips Get and transfers
 * nothing: it applies a bad value and watches the callback.
 */
#include "base/curl.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "http/test_tls.h"
#include "support/loopback.h"
#include "support/temp_prefix.h"

namespace {

// libcurl may deliver a body in several pieces without a terminating zero, so each is appended by
// length. Returning any other number than the bytes received would abort the transfer with a write
// error.
size_t Append(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

struct Result {
  CURLcode code = CURLE_OK;
  std::string body;
};

// The options are made and dropped before the transfer: the handle must not keep them.
Result Get(const std::string& url, std::unique_ptr<base::CurlHandleOptions> options) {
  // Runs on each call, so the tests depend on repeated initialisation being harmless.
  base::CurlGlobalInit();
  CURL* curl = curl_easy_init();
  Result r;
  // EXPECT is used because the ASSERT macros cannot return from a function that has a result.
  EXPECT_EQ(base::ApplyCurlHandleOptions(curl, *options), CURLE_OK);
  options.reset();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  r.code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return r;
}

// The limits ask libcurl to give up after 30 seconds of connecting, or after 60 seconds below 1
// byte per second, so that a stuck peer cannot hang the tests.
std::unique_ptr<base::CurlHandleOptions> Options(std::string ca = {}, bool follow = false) {
  auto o = std::make_unique<base::CurlHandleOptions>();
  o->extra_ca_file = std::move(ca);
  o->follow_redirects = follow;
  o->connect_timeout_ms = 30'000;
  o->low_speed_limit = 1;
  o->low_speed_time_s = 60;
  return o;
}

// Verification is always on; the extra CA is trusted besides the system's.
TEST(CurlTest, TlsPeersAreVerifiedAgainstTheExtraCa) {
  testsupport::TempDir dir;
  testtls::Files good, wrong_host;
  ASSERT_TRUE(testtls::Make(dir.path(), "IP:127.0.0.1,DNS:localhost", &good));
  std::filesystem::create_directories(dir.path() / "other");
  // Made in its own folder so that it does not overwrite the first set. Its certificate names
  // neither the loopback address nor localhost.
  ASSERT_TRUE(testtls::Make(dir.path() / "other", "DNS:elsewhere.example", &wrong_host));
  const auto not_pem = dir.path() / "not.pem";
  std::ofstream(not_pem) << "no certificate here\n";

  // Each failing case breaks one thing: "wrong host" trusts the server's own CA, so only the name
  // can be refused, while "another CA" has a matching name and an unknown issuer. An unusable CA
  // file must fail the transfer, not the applying of options, which Get expects to succeed.
  struct Case {
    const char* name;
    const testtls::Files* server;
    std::string ca;
    bool ok;
  } cases[] = {
      {"trusted CA", &good, good.ca.string(), true},
      {"no extra CA", &good, "", false},
      {"another CA", &good, wrong_host.ca.string(), false},
      {"wrong host", &wrong_host, wrong_host.ca.string(), false},
      {"missing CA file", &good, (dir.path() / "missing.pem").string(), false},
      {"CA file without certificates", &good, not_pem.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<httplib::SSLServer>(c.server->cert.c_str(), c.server->key.c_str());
    ASSERT_TRUE(server->is_valid());
    server->Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("tls", "text/plain"); });
    testsupport::LoopbackHttpServer running(std::move(server));
    Result r = Get(running.Url("/x", "https"), Options(c.ca));
    EXPECT_EQ(r.code == CURLE_OK, c.ok) << curl_easy_strerror(r.code);
    // The empty body shows that nothing of the response was delivered before the peer was refused.
    EXPECT_EQ(r.body, c.ok ? "tls" : "");
  }
}

TEST(CurlTest, RedirectsOnlyWhenAskedAndOnlyHttpSchemes) {
  auto server = std::make_unique<httplib::Server>();
  server->Get("/from", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to"); });
  server->Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  server->Get("/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  testsupport::LoopbackHttpServer running(std::move(server));

  // A redirect that is not followed still counts as a successful transfer, with an empty body. The
  // direct ftp case uses the port of the running server, so its error comes from the scheme and
  // not from a refused connection.
  struct Case {
    std::string url;
    bool follow;
    CURLcode code;
    const char* body;
  } cases[] = {
      {running.Url("/from"), false, CURLE_OK, ""},
      {running.Url("/from"), true, CURLE_OK, "arrived"},
      {running.Url("/ftp"), true, CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"ftp://127.0.0.1:" + std::to_string(running.port()) + "/x", false, CURLE_UNSUPPORTED_PROTOCOL, ""},
      {"file:///etc/hostname", false, CURLE_UNSUPPORTED_PROTOCOL, ""},
  };
  for (const auto& c : cases) {
    Result r = Get(c.url, Options({}, c.follow));
    EXPECT_EQ(r.code, c.code) << c.url << ": " << curl_easy_strerror(r.code);
    EXPECT_EQ(r.body, c.body) << c.url;
  }
}

TEST(CurlTest, ProxyIsUsedWhenGiven) {
  testsupport::RecordingProxy proxy;
  auto o = Options();
  o->proxy = proxy.url();
  // Nothing listens on this port, so a direct connection would fail and success proves the request
  // went through the proxy. An HTTP proxy is sent the full URL as its target, hence the comparison
  // with url.
  const std::string url = "http://127.0.0.1:" + std::to_string(testsupport::ClosedPort()) + "/y";
  Result r = Get(url, std::move(o));
  EXPECT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "via proxy");
  EXPECT_EQ(proxy.last_target(), url);
}

}  // namespace

// A refused option is named to the caller, once, with libcurl's code.
TEST(CurlTest, RefusedOptionsAreNamedToTheCaller) {
  base::CurlGlobalInit();
  CURL* curl = curl_easy_init();
  base::CurlHandleOptions options;
  options.low_speed_limit = -5;  // libcurl refuses a negative limit
  std::vector<std::pair<CURLoption, CURLcode>> refused;
  EXPECT_EQ(base::ApplyCurlHandleOptions(curl, options,
                                         [&](CURLoption option, CURLcode rc) { refused.emplace_back(option, rc); }),
            CURLE_BAD_FUNCTION_ARGUMENT);
  // Comparing the whole list also proves that accepted options are not reported and that the
  // refused one appears once.
  EXPECT_EQ(refused,
            (std::vector<std::pair<CURLoption, CURLcode>>{{CURLOPT_LOW_SPEED_LIMIT, CURLE_BAD_FUNCTION_ARGUMENT}}));
  curl_easy_cleanup(curl);
}
