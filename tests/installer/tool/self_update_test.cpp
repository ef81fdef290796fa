/*
 * Tests self-update against local servers: a policy request decides whether an update is due and
 * supplies a URL, Update downloads it into the temp folder, and LaunchNewInstaller starts the
 * file. The calls must come in that order, since the later ones take no arguments and build on
 * what the earlier ones left behind. Handlers use FromFallback to tell the two HTTP stacks apart,
 * so a test can fail the first and watch the second take over.
 */
#include "installer/tool/self_update.h"
#include "support/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include "http/test_tls.h"
#include "platform/prefix.h"

#include "installer/tool/api_fixture.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;

using testsupport::ReadFile;

class SelfUpdateTest : public ApiTest {};

// Doubled braces are fmt's escape for literal ones. msg is put in quotes but data goes in raw, so
// data must itself be valid JSON text.
std::string Policy(const std::string& msg, const std::string& data) {
  return fmt::format(R"({{"msg":"{}","data":{}}})", msg, data);
}

// Only the first case asks for an update. The others change a value, drop a field, use a wrong
// type such as 1.0 for need_update, or break the reply, and expect a plain false.
TEST_F(SelfUpdateTest, PolicyDecides) {
  struct Case {
    const char* name;
    std::string answer;
    bool update;
  } cases[] = {
      {"update", Policy("SUCCESS", R"({"need_update":1,"policy_id":3,"supply_id":4,"download_url":"https://h/i.exe"})"),
       true},
      {"lower-case msg",
       Policy("success", R"({"need_update":1,"policy_id":3,"supply_id":4,"download_url":"https://h/i.exe"})"), false},
      {"need_update 2",
       Policy("SUCCESS", R"({"need_update":2,"policy_id":3,"supply_id":4,"download_url":"https://h/i.exe"})"), false},
      {"need_update 0",
       Policy("SUCCESS", R"({"need_update":0,"policy_id":3,"supply_id":4,"download_url":"https://h/i.exe"})"), false},
      {"policy_id missing", Policy("SUCCESS", R"({"need_update":1,"supply_id":4,"download_url":"https://h/i.exe"})"),
       false},
      {"supply_id text",
       Policy("SUCCESS", R"({"need_update":1,"policy_id":3,"supply_id":"4","download_url":"https://h/i.exe"})"), false},
      {"need_update float",
       Policy("SUCCESS", R"({"need_update":1.0,"policy_id":3,"supply_id":4,"download_url":"https://h/i.exe"})"), false},
      {"url not text", Policy("SUCCESS", R"({"need_update":1,"policy_id":3,"supply_id":4,"download_url":7})"), false},
      {"no data", R"({"msg":"SUCCESS"})", false},
      {"not JSON", "Service Unavailable", false},
      {"msg not text", R"({"msg":1,"data":{}})", false},
  };
  std::string answer;
  std::string seen_body;
  auto server = std::make_unique<httplib::Server>();
  // answer is captured by reference, so one server gives each case its own reply.
  server->Post(kSelfUpdatePolicyPath, [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    res.set_content(answer, "application/json");
  });
  Serve(std::move(server));
  GlobalConfig::Mutable().install_source = R"({"channel_id":77})";
  GlobalConfig::Mutable().version = "3.2.1.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    EXPECT_EQ(IsNeedSelfUpdate(), c.update);
    if (c.update) {
      EXPECT_EQ(SelfUpdateDownloadUrl(), "https://h/i.exe");
    }
  }
  // seen_body holds the request of the last case. Key order is checked on the raw text because
  // parsing into nlohmann::json sorts the keys.
  const auto j = nlohmann::json::parse(seen_body);
  EXPECT_EQ(seen_body.rfind("{\"env_info\":{", 0), 0u);
  // The install source travels as a JSON string; a nested object would not equal this text.
  EXPECT_EQ(j.at("report_data"), R"({"channel_id":77})");
  EXPECT_EQ(j.at("version"), "3.2.1.0");
  EXPECT_EQ(j.size(), 3u);
}

TEST_F(SelfUpdateTest, FallsBackToSecondStackForThePolicy) {
  std::atomic<int> curl_calls{0};
  auto server = std::make_unique<httplib::Server>();
  server->Post(kSelfUpdatePolicyPath, [&](const httplib::Request& req, httplib::Response& res) {
    if (!FromFallback(req)) {
      ++curl_calls;
      res.status = 500;
      return;
    }
    res.set_content(
        Policy("SUCCESS", R"({"need_update":1,"policy_id":1,"supply_id":1,"download_url":"https://h/x.exe"})"),
        "application/json");
  });
  Serve(std::move(server));
  EXPECT_TRUE(IsNeedSelfUpdate());
  // A retry on the first stack would make this 2.
  EXPECT_EQ(curl_calls, 1);
}

// An HTTPS server with a throw-away CA that both stacks are told to trust.
class SelfUpdateDownloadTest : public SelfUpdateTest {
 protected:
  void SetUp() override {
    SelfUpdateTest::SetUp();
    ASSERT_TRUE(testtls::Make(tls_dir_.path(), "IP:127.0.0.1,DNS:localhost", &tls_));
    setenv("TAVRINS_CA_BUNDLE", tls_.ca.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so a leftover value would point later tests at
    // this test's CA.
    unsetenv("TAVRINS_CA_BUNDLE");
    SelfUpdateTest::TearDown();
  }
  // Serves `installer` at /i.exe (the first `curl_failures` libcurl requests get 500) and
  // the policy that points at it with `scheme`.
  void ServeInstaller(const std::string& installer, int curl_failures, const char* scheme = "https") {
    auto server = std::make_unique<httplib::SSLServer>(tls_.cert.c_str(), tls_.key.c_str());
    // installer is captured by value because the handler runs after this function has returned.
    server->Get("/i.exe", [this, installer, curl_failures](const httplib::Request& req, httplib::Response& res) {
      // The fallback check comes first, so only libcurl requests are counted, successful ones
      // included. With curl_failures 1 the first request sees 0 < 1 and gets the 500, the second
      // sees 1 < 1 and gets the file.
      if (!FromFallback(req) && curl_downloads_++ < curl_failures) {
        res.status = 500;
        res.set_content("broken", "text/plain");
        return;
      }
      res.set_content(installer, "application/octet-stream");
    });
    Serve(std::move(server), "https");
    // The scheme changes only the text of the URL; the server speaks TLS either way.
    const std::string url = running().Url("/i.exe", scheme);
    policy_ =
        Policy("SUCCESS", fmt::format(R"({{"need_update":1,"policy_id":1,"supply_id":1,"download_url":"{}"}})", url));
    running().server().Post(kSelfUpdatePolicyPath, [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(policy_, "application/json");
    });
  }
  testsupport::TempDir tls_dir_;
  testtls::Files tls_;
  std::string policy_;
  std::atomic<int> curl_downloads_{0};
};

TEST_F(SelfUpdateDownloadTest, DownloadsReplacingAnOldFileAndFallsBack) {
  const std::string installer = ReadFile(ARGV_RECORDER_PATH);
  ServeInstaller(installer, 1);
  ASSERT_TRUE(IsNeedSelfUpdate());
  // Whatever name the clock picks, an old file of that name is there.
  const fs::path temp = platform::TempPath();
  for (int i = 0; i < 10000; ++i) std::ofstream(temp / fmt::format("tavrins_installer_{}.exe", i)) << "old";

  ASSERT_TRUE(Update());
  const fs::path path = SelfUpdateInstallerPath();
  EXPECT_EQ(path.parent_path(), temp);
  EXPECT_EQ(path.filename().string().rfind("tavrins_installer_", 0), 0u);
  EXPECT_EQ(path.extension(), ".exe");
  // Equal content shows that the old text was replaced, not appended to.
  EXPECT_EQ(ReadFile(path), installer);
  EXPECT_EQ(curl_downloads_, 1);  // libcurl got the 500, the fallback the file
}

TEST_F(SelfUpdateDownloadTest, LaunchPassesOnlyTheSelfUpdateSwitch) {
  ServeInstaller(ReadFile(ARGV_RECORDER_PATH), 0);
  ASSERT_TRUE(IsNeedSelfUpdate());
  ASSERT_TRUE(Update());
  testsupport::TempDir out_dir;
  const fs::path out = out_dir.path() / "argv.txt";
  // Set before the launch, so that the child can inherit the output path without an extra
  // argument.
  setenv("ARGV_RECORDER_OUT", out.c_str(), 1);
  ASSERT_TRUE(LaunchNewInstaller());
  unsetenv("ARGV_RECORDER_OUT");
  // The launch does not wait; the child writes its file once and renames it into place.
  for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The loop above gives up after 3000 sleeps of 5 ms, about 15 s. Comparing the whole file makes
  // an extra argument fail the test.
  EXPECT_EQ(ReadFile(out), "--disable-self-update\n1\n");
}

TEST_F(SelfUpdateDownloadTest, RefusesPlainHttpAndForeignFiles) {
  // A plain-http download URL is never fetched.
  ServeInstaller(ReadFile(ARGV_RECORDER_PATH), 0, "http");
  // An http URL still passes the policy check; the refusal has to come from Update.
  ASSERT_TRUE(IsNeedSelfUpdate());
  EXPECT_FALSE(Update());
  EXPECT_EQ(curl_downloads_, 0);
}

TEST_F(SelfUpdateDownloadTest, ScriptOrErrorPageIsNotStarted) {
  for (const std::string& body : {std::string("#!/bin/sh\ntouch /tmp/owned\n"), std::string("<html>error</html>")}) {
    curl_downloads_ = 0;
    ServeInstaller(body, 0);
    ASSERT_TRUE(IsNeedSelfUpdate());
    // The download succeeds with these bodies, so it is the launch that must refuse them.
    ASSERT_TRUE(Update());
    EXPECT_FALSE(LaunchNewInstaller());
  }
}

TEST(NativeExecutableTest, RecognisesOnlyThisMachinesPrograms) {
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "script") << "#!/bin/sh\n";
  // 64 bytes is the size of a full 64-bit ELF header, so the file is not refused merely for being
  // short.
  std::string elf32(64, '\0');
  // The literal is split because a hex escape takes in every hex digit that follows, and the E of
  // ELF is one.
  elf32.replace(0, 4,
                "\x7f"
                "ELF");
  elf32[4] = 1;  // 32-bit class
  std::ofstream(dir.path() / "elf32", std::ios::binary) << elf32;
  EXPECT_TRUE(IsNativeExecutable(ARGV_RECORDER_PATH));
  EXPECT_FALSE(IsNativeExecutable(dir.path() / "script"));
  EXPECT_FALSE(IsNativeExecutable(dir.path() / "elf32"));
  EXPECT_FALSE(IsNativeExecutable(dir.path() / "missing"));
}

}  // namespace
