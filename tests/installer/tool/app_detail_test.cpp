/*
 * Runs GetAppDetail against a loopback server that builds its answer from the package name in the
 * request, so the name alone selects a full, partial, mistyped or missing record. The handler
 * counts its calls, which is how the cases tell a cached answer from a new request.
 */
#include "installer/tool/app_detail.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "installer/tool/api_fixture.h"

using namespace installer;

namespace {

class AppDetailTest : public ApiTest {};

// The cache lives for the process, so each case asks for its own package.
TEST_F(AppDetailTest, AnswersAndCache) {
  // Atomic because the handler runs on a server thread while the test thread reads the count.
  std::atomic<int> calls{0};
  std::string seen_body;
  auto server = std::make_unique<httplib::Server>();
  server->Post(kAppDetailPath, [&](const httplib::Request& req, httplib::Response& res) {
    ++calls;
    seen_body = req.body;
    const auto pkg = nlohmann::json::parse(req.body).at("pkg_name").get<std::string>();
    nlohmann::json app{{"pkg_name", pkg}, {"app_name", "Game"}, {"icon", "https://i/1.png"},
                       {"downloader_icon", "https://i/2.png"}};
    if (pkg == "com.dev") app["developer"] = "Studio";
    if (pkg == "com.badtype") app["icon"] = 5;
    nlohmann::json apps = nlohmann::json::object();
    if (pkg != "com.absent") apps[pkg] = app;
    res.set_content(nlohmann::json{{"data", {{"apps", apps}}}}.dump(), "application/json");
  });
  Serve(std::move(server));

  AppDetail a = GetAppDetail("com.dev");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.app_name, "Game");
  EXPECT_EQ(a.developer, "Studio");
  EXPECT_EQ(calls, 1);
  auto body = nlohmann::json::parse(seen_body);
  EXPECT_EQ(body.at("pkg_name"), "com.dev");
  EXPECT_TRUE(body.at("env_info").is_object());
  EXPECT_EQ(GetAppDetail("com.dev").icon, "https://i/1.png");
  EXPECT_EQ(calls, 1);  // served from the cache

  AppDetail b = GetAppDetail("com.nodev");
  EXPECT_TRUE(b.ok);
  EXPECT_FALSE(b.developer.has_value());

  // Both answers are valid JSON with status 200: com.absent gets an empty apps object, com.badtype
  // a numeric icon. The failure therefore comes from reading the record, not from transport.
  for (const char* failing : {"com.absent", "com.badtype"}) {
    SCOPED_TRACE(failing);
    const int before = calls;
    EXPECT_FALSE(GetAppDetail(failing).ok);
    EXPECT_FALSE(GetAppDetail(failing).ok);
    EXPECT_EQ(calls, before + 2);  // failures are not cached
  }
}

TEST_F(AppDetailTest, TransportFailureIsNotOk) {
  auto server = std::make_unique<httplib::Server>();
  // A 404 without a body leaves nothing to convert, so the lookup must end as not ok.
  server->Post(kAppDetailPath, [&](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  Serve(std::move(server));
  EXPECT_FALSE(GetAppDetail("com.gone").ok);
}

}  // namespace
