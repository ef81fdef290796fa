/*
 * Drives RequestClientUpdateInfo through its whole path: building the request record, the libcurl
 * attempts, the single fallback attempt and the check of the answer. A loopback server plays the
 * API and tells the two HTTP stacks apart by their User-Agent, while replaceable hooks stand in
 * for the retry wait and the environment source. The outcome pairs the optional info with a
 * TaskError, and the cases check both, since a success must leave the error at its default. The
 * last test covers the JSON conversions alone, without a server.
 */
#include "installer/tool/client_update_fetcher.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>

#include "installer/tool/api_fixture.h"
#include "skelda/device_id.h"
#include "skelda/skelda_client.h"

using namespace installer;

namespace {

// The types run 1, 3, 2, so a result sorted by type would fail the order checks. The second size
// is written as 2048.0 to show that a whole floating-point number is accepted.
const char* kGoodAnswer = R"({"code":0,"msg":"ok","data":{"version":"5.1.0.0","exp_id":"exp-7","components":[
  {"size":1048576,"type":1,"name":"Tavrins","url":"https://cdn/a.7z","md5":"AA","version":"5.1.0.0"},
  {"size":2048.0,"type":3,"name":"Image","url":"https://cdn/b.7z","md5":"BB","version":"2.0"},
  {"size":7,"type":2,"name":"TavrinsBox","url":"https://cdn/c.7z","md5":"CC","version":"1.1"}]}})";

class ClientUpdateTest : public ApiTest {
 protected:
  // The hook counts the waits instead of sleeping, so a full retry series of 15 times 2000 ms
  // costs no real time. The base SetUp goes first because it clears the proxy variables that could
  // divert the loopback calls.
  void SetUp() override {
    ApiTest::SetUp();
    SetClientUpdateRetryWait([this](std::chrono::milliseconds ms) {
      ++waits_;
      waited_ms_ += ms.count();
    });
  }
  void TearDown() override {
    // The wait hook captures this fixture, so it must be gone before the fixture is destroyed. The
    // environment source is reset as well, or one case's fake record would reach the next.
    SetClientUpdateRetryWait({});
    SetClientUpdateEnvSource({});
    ApiTest::TearDown();
  }
  std::atomic<int> waits_{0};
  std::atomic<long long> waited_ms_{0};
};

TEST_F(ClientUpdateTest, ReturnsComponentsInOrderAndSendsTheRequestRecord) {
  std::string seen_body, seen_path;
  auto server = std::make_unique<httplib::Server>();
  server->Post(kClientUpdatePath, [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_path = req.path;
    res.set_content(kGoodAnswer, "application/json");
  });
  Serve(std::move(server));
  // The largest 32-bit value shows that the channel is sent unsigned: a signed 32-bit conversion
  // would turn it into -1. The configuration outlives the case, so 2000 is put back at the end.
  GlobalConfig::Mutable().channel_id = 4294967295u;

  ClientUpdateOutcome outcome = RequestClientUpdateInfo();
  std::optional<ClientUpdateInfo>& info = outcome.info;
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "5.1.0.0");
  EXPECT_EQ(info->exp_id, "exp-7");
  ASSERT_EQ(info->components.size(), 3u);
  EXPECT_EQ(info->components[0].name, "Tavrins");
  EXPECT_EQ(info->components[1].name, "Image");
  EXPECT_EQ(info->components[1].size, 2048u);  // sent as a floating-point number
  EXPECT_EQ(info->components[2].type, ComponentType::kVirtualization);
  EXPECT_EQ(outcome.error, TaskError());
  EXPECT_EQ(waits_, 0);

  // Compact JSON with the keys in byte order.
  EXPECT_EQ(seen_body.rfind("{\"env_info\":{", 0), 0u);
  const auto j = nlohmann::json::parse(seen_body);
  // A parsed object keeps its keys sorted and dump() adds no blanks, so equality proves both the
  // key order and the compact form.
  EXPECT_EQ(seen_body, j.dump());
  EXPECT_EQ(j.at("scene"), 2);
  EXPECT_EQ(j.at("oem_type"), 0);
  EXPECT_TRUE(j.at("supply_channel").is_number_unsigned());
  EXPECT_EQ(j.at("supply_channel").get<uint64_t>(), 4294967295u);
  // The reporting client's device id, 32 lower-case hexadecimal digits, in both places.
  const std::string guid = j.at("guid").get<std::string>();
  EXPECT_EQ(guid, skelda::SkeldaClient::SkeldaDeviceId());
  EXPECT_EQ(guid.size(), 32u);
  EXPECT_EQ(guid.find_first_not_of("0123456789abcdef"), std::string::npos) << guid;
  EXPECT_EQ(j.at("env_info").at("guid"), guid);
  ::shm_unlink(KVMacID::SharedBlockName().c_str());  // the identifier block of this test's machine
  EXPECT_EQ(j.at("env_info").size(), 28u);
  GlobalConfig::Mutable().channel_id = 2000;
}

// The handler sets no body, so the client sees status 200 with nothing in it, which counts as a
// failed request. A wait follows each of the 15 libcurl attempts, the last one included, giving 15
// * 2000 = 30000 ms before the one fallback call. The error detail holds status and transport code
// for libcurl, then the same pair for the fallback: {200, 0, 200, 0}.
TEST_F(ClientUpdateTest, EmptyAnswersExhaustRetriesAndFallback) {
  std::atomic<int> curl_calls{0}, fallback_calls{0};
  auto server = std::make_unique<httplib::Server>();
  server->Post(kClientUpdatePath, [&](const httplib::Request& req, httplib::Response&) {
    (FromFallback(req) ? fallback_calls : curl_calls)++;
  });
  Serve(std::move(server));

  ClientUpdateOutcome outcome = RequestClientUpdateInfo();
  EXPECT_FALSE(outcome.info.has_value());
  EXPECT_EQ(curl_calls, 15);
  EXPECT_EQ(waits_, 15);
  EXPECT_EQ(waited_ms_, 15 * 2000);
  EXPECT_EQ(fallback_calls, 1);
  EXPECT_EQ(outcome.error, TaskError(InstallError::kCompInfoRequest, {200, 0, 200, 0}));
}

TEST_F(ClientUpdateTest, NothingListeningRecordsBothStacksCodes) {
  setenv("TAVRINS_API_URL", ("http://127.0.0.1:" + std::to_string(testsupport::ClosedPort())).c_str(), 1);
  ClientUpdateOutcome outcome = RequestClientUpdateInfo();
  EXPECT_FALSE(outcome.info.has_value());
  const TaskError& e = outcome.error;
  EXPECT_EQ(e.code, InstallError::kCompInfoRequest);
  // Without a connection libcurl has no HTTP status, so the first slot stays 0 and the second
  // carries its error code.
  EXPECT_EQ(e.detail[0], 0);
  EXPECT_EQ(e.detail[1], 7);  // CURLE_COULDNT_CONNECT
  // The fallback reports 404 here although no server answered; its own error code in the next slot
  // is what shows the failed connection.
  EXPECT_EQ(e.detail[2], 404);
  EXPECT_NE(e.detail[3], 0);
  EXPECT_EQ(e.message + e.message_1 + e.message_2, "");
}

TEST_F(ClientUpdateTest, FallbackSuccessClearsTheErrorFields) {
  std::atomic<int> curl_calls{0};
  auto server = std::make_unique<httplib::Server>();
  server->Post(kClientUpdatePath, [&](const httplib::Request& req, httplib::Response& res) {
    // Only libcurl gets the 502, so its 15 attempts are used up and the good answer can come from
    // the fallback alone. Error details gathered on the way must not remain in the successful
    // outcome.
    if (!FromFallback(req)) {
      ++curl_calls;
      res.status = 502;
      return;
    }
    res.set_content(kGoodAnswer, "application/json");
  });
  Serve(std::move(server));

  ClientUpdateOutcome outcome = RequestClientUpdateInfo();
  ASSERT_TRUE(outcome.info.has_value());
  EXPECT_EQ(outcome.info->components.size(), 3u);
  EXPECT_EQ(curl_calls, 15);
  EXPECT_EQ(outcome.error, TaskError());
}

// Each body arrives with status 200 and is not empty, so a bad one is reported as kCompInfoInvalid
// rather than kCompInfoRequest. The code must be a number equal to zero: 0 and 0.0 pass, the text
// "0" does not. The number rows go past their target types, such as 1e300 for an unsigned 64-bit
// size and 99999999999 for a 32-bit type. One bad component rejects the whole answer.
TEST_F(ClientUpdateTest, AnswerChecks) {
  const std::string comp = R"({"size":1,"type":1,"name":"n","url":"u","md5":"m","version":"v"})";
  struct Case {
    const char* name;
    std::string body;
    bool ok;
  } cases[] = {
      {"code 0.0", R"({"code":0.0,"data":{"version":"1","components":[)" + comp + "]}}", true},
      {"code unsigned", R"({"code":0,"data":{"version":"1","components":[)" + comp + "]}}", true},
      {"code as text", R"({"code":"0","data":{"version":"1","components":[)" + comp + "]}}", false},
      {"code missing", R"({"data":{"version":"1","components":[)" + comp + "]}}", false},
      {"code 1", R"({"code":1,"data":{"version":"1","components":[)" + comp + "]}}", false},
      {"not JSON", "<html>oops</html>", false},
      {"JSON array", "[0]", false},
      {"no data", R"({"code":0})", false},
      {"data not object", R"({"code":0,"data":"x"})", false},
      {"no components", R"({"code":0,"data":{"version":"1"}})", false},
      {"components not array", R"({"code":0,"data":{"version":"1","components":{}}})", false},
      {"empty components", R"({"code":0,"data":{"version":"1","components":[]}})", false},
      {"exp_id not text", R"({"code":0,"data":{"version":"1","exp_id":5,"components":[)" + comp + "]}}", false},
      {"size negative",
       R"({"code":0,"data":{"version":"1","components":[{"size":-1.5,"type":1,"name":"n","url":"u","md5":"m","version":"v"}]}})",
       false},
      {"size huge float",
       R"({"code":0,"data":{"version":"1","components":[{"size":1e300,"type":1,"name":"n","url":"u","md5":"m","version":"v"}]}})",
       false},
      {"type too big",
       R"({"code":0,"data":{"version":"1","components":[{"size":1,"type":99999999999,"name":"n","url":"u","md5":"m","version":"v"}]}})",
       false},
      {"md5 missing",
       R"({"code":0,"data":{"version":"1","components":[{"size":1,"type":1,"name":"n","url":"u","version":"v"}]}})",
       false},
      {"name not text",
       R"({"code":0,"data":{"version":"1","components":[{"size":1,"type":1,"name":3,"url":"u","md5":"m","version":"v"}]}})",
       false},
      {"truncated", R"({"code":0,"data":{"version":"1","compo)", false},
      {"invalid UTF-8", std::string("{\"code\":0,\"data\":{\"version\":\"\xff\xfe\",\"components\":[") + comp + "]}}",
       false},
  };
  // The handler reads this by reference on a server thread. It is changed only between requests,
  // after the previous call has returned.
  std::string answer;
  auto server = std::make_unique<httplib::Server>();
  server->Post(kClientUpdatePath,
               [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "application/json"); });
  Serve(std::move(server));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.body;
    ClientUpdateOutcome outcome = RequestClientUpdateInfo();
    EXPECT_EQ(outcome.info.has_value(), c.ok);
    EXPECT_EQ(outcome.error, c.ok ? TaskError() : TaskError(InstallError::kCompInfoInvalid));
  }
}

TEST_F(ClientUpdateTest, InvalidUtf8InTheEnvironmentFailsWithoutTraffic) {
  std::atomic<int> calls{0};
  auto server = std::make_unique<httplib::Server>();
  server->Post(kClientUpdatePath, [&](const httplib::Request&, httplib::Response&) { ++calls; });
  Serve(std::move(server));
  SetClientUpdateEnvSource([] {
    env_detect::EnvInfo info;
    // The literal is split after \xAF because a hexadecimal escape takes every hex digit that
    // follows, and the C of CPU is one. The bytes C0 AF are not valid UTF-8, so the record cannot
    // be serialized and the request ends before any HTTP call.
    info.cpu_model =
        "Genuine\xC0\xAF"
        "CPU";  // a brand string is raw CPUID bytes
    return info;
  });
  ClientUpdateOutcome outcome = RequestClientUpdateInfo();
  EXPECT_FALSE(outcome.info.has_value());
  EXPECT_EQ(outcome.error, TaskError(InstallError::kRequestBody));
  EXPECT_EQ(calls, 0);
}

TEST(ClientUpdateJsonTest, RoundTripKeepsOrderAndOptionalExpId) {
  ClientUpdateInfo info;
  info.version = "9";
  // 18446744073709551615 is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly, so the size has to stay unsigned both ways.
  info.components = {{18446744073709551615u, ComponentType::kOther, "A", "https://x/a", "M1", "1"},
                     {0, ComponentType::kKcApplet, "B", "https://x/b", "M2", "2"}};
  nlohmann::json j = info;
  EXPECT_FALSE(j.contains("exp_id"));
  EXPECT_TRUE(j["components"][0]["size"].is_number_unsigned());
  ClientUpdateInfo back = j.get<ClientUpdateInfo>();
  EXPECT_FALSE(back.exp_id.has_value());
  ASSERT_EQ(back.components.size(), 2u);
  EXPECT_EQ(back.components[0].size, 18446744073709551615u);
  EXPECT_EQ(back.components[1].name, "B");
  EXPECT_EQ(back.components[1].type, ComponentType::kKcApplet);
  EXPECT_EQ(j["components"][1]["type"], 6);

  // An empty exp_id is a value of its own: it is written and read back as "", while an unset one
  // leaves the key out.
  info.exp_id = "";
  j = info;
  ASSERT_TRUE(j.contains("exp_id"));
  EXPECT_EQ(j.get<ClientUpdateInfo>().exp_id, "");
}

}  // namespace
