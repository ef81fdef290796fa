// Downloads over TLS: the server's certificate is always verified.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include <gtest/gtest.h>

#include <thread>

#include "drask/hasher.h"
#include "drask/helpers.h"
#include "support/temp_prefix.h"

namespace drasktest {
namespace {

TEST(DraskTls, CertificateIsVerifiedAndAnExtraCaCanBeTrusted) {
  testsupport::TempDir dir;
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cert = (dir.path() / "cert.pem").string();
  // Makes a self-signed certificate. The URL names the server by IP address, so the address has to
  // be in subjectAltName for the host check to pass.
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);

  const std::string body = RandomBytes(700000, 13);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/f.bin", [&body](const httplib::Request&, httplib::Response& res) {
    res.set_content(body, "application/octet-stream");
  });
  // Binding here makes the port known before the URL is built; only the serving runs on the
  // thread.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&server] { server.listen_after_bind(); });
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/f.bin";

  {
    drask::Drask d;
    Messages msgs;
    d.setVerboseFunctor(msgs.Functor());
    // From here to the join the checks are EXPECTs: an early return would destroy a joinable
    // thread and end the process.
    EXPECT_EQ(d.start(url, (dir.path() / "untrusted.bin").string()).get(), drask::FETCH_FILE_INFO_FAILED);
    // 60 is libcurl's code for a peer certificate that failed verification.
    EXPECT_TRUE(msgs.Has("curl_easy_perform failed, CURLcode: 60(")) << msgs.text();
  }
  {
    drask::Drask d;
    d.setCaFile(cert);
    d.setThreadNum(3);
    // 700000 bytes make four slices, the last of 100000, for three threads.
    d.setSlicePolicy(drask::SlicePolicy::kFixedSize, 200000);
    d.setHash(drask::HashType::kSha256, drask::detail::HashBytes(drask::HashType::kSha256, body));
    EXPECT_EQ(d.start(url, (dir.path() / "trusted.bin").string()).get(), drask::SUCCESSED);
    EXPECT_EQ(ReadFile(dir.path() / "trusted.bin"), body);
  }
  // Stopping makes the listening call return; without it the join would wait forever.
  server.stop();
  t.join();
}

}  // namespace
}  // namespace drasktest
