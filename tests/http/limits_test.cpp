// The limits a caller puts on a request, against servers that misbehave on purpose: each
// request ends within its bounds with the error that says why, on both stacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "http/http_client.h"
#include "http/winhttp_client.h"
#include "support/hostile_server.h"
#include "support/temp_prefix.h"

namespace {

using namespace std::chrono_literals;

enum class Call { kCurlPost, kCurlDownload, kSoupPost, kSoupDownload };

struct Case {
  const char* name;
  const char* path;
  Call call;
  uint64_t max_body_bytes;
  int32_t error_code;
};

http::HttpResponse RunCall(Call call, const std::string& url, const std::filesystem::path& file,
                           const http::RequestLimits& limits) {
  switch (call) {
    case Call::kCurlPost: return http::HttpPost(url, "{}", limits);
    case Call::kCurlDownload: return http::HttpDownload(url, file, limits);
    case Call::kSoupPost: return http::WinHttpPost(url, "{}", "application/json", limits);
    case Call::kSoupDownload: return http::WinHttpDownload(url, file, {}, limits);
  }
  return {};
}

class LimitsTest : public testsupport::PrefixTest {
 protected:
  testsupport::HostileServer server_;
};

// The total is short so that the table runs in seconds; the bound checked is loose (it says
// "ended", not "fast"): without the limits these requests run for a minute or forever.
constexpr auto kTotal = 700ms;
constexpr auto kEnded = 8s;

TEST_F(LimitsTest, HostileServersEndWithinTheBounds) {
  using http::kErrorBodyTooLarge, http::kErrorTimedOut, http::kWinHttpResponseTooLarge, http::kWinHttpTimeout;
  const Case cases[] = {
      {"curl post, trickling answer", "/slow", Call::kCurlPost, 0, kErrorTimedOut},
      {"curl post, endless answer over the default cap", "/endless", Call::kCurlPost, 0, kErrorBodyTooLarge},
      {"curl post, stated length over the default cap", "/huge", Call::kCurlPost, 0, kErrorBodyTooLarge},
      {"curl post, silent answer", "/silent", Call::kCurlPost, 0, kErrorTimedOut},
      {"curl download, trickling", "/slow", Call::kCurlDownload, 1 << 20, kErrorTimedOut},
      {"curl download, endless over its cap", "/endless", Call::kCurlDownload, 1 << 20, kErrorBodyTooLarge},
      {"curl download, stated length over its cap", "/huge", Call::kCurlDownload, 1 << 20, kErrorBodyTooLarge},
      {"curl download, silent", "/silent", Call::kCurlDownload, 1 << 20, kErrorTimedOut},
      {"soup post, trickling answer", "/slow", Call::kSoupPost, 0, kWinHttpTimeout},
      {"soup post, endless answer over the default cap", "/endless", Call::kSoupPost, 0, kWinHttpResponseTooLarge},
      {"soup post, stated length over the default cap", "/huge", Call::kSoupPost, 0, kWinHttpResponseTooLarge},
      {"soup post, silent answer", "/silent", Call::kSoupPost, 0, kWinHttpTimeout},
      {"soup download, trickling", "/slow", Call::kSoupDownload, 1 << 20, kWinHttpTimeout},
      {"soup download, endless over its cap", "/endless", Call::kSoupDownload, 1 << 20, kWinHttpResponseTooLarge},
      {"soup download, stated length over its cap", "/huge", Call::kSoupDownload, 1 << 20, kWinHttpResponseTooLarge},
      {"soup download, silent", "/silent", Call::kSoupDownload, 1 << 20, kWinHttpTimeout},
  };
  auto run = [this](const Case& c, const std::filesystem::path& file) {
    SCOPED_TRACE(c.name);
    http::RequestLimits limits;
    limits.total = kTotal;
    limits.max_body_bytes = c.max_body_bytes;
    const auto start = std::chrono::steady_clock::now();
    const http::HttpResponse res = RunCall(c.call, server_.Url(c.path), file, limits);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kEnded);
    EXPECT_EQ(res.error_code, c.error_code);
    EXPECT_TRUE(res.Failed());
    EXPECT_TRUE(res.body.empty()) << "part of an answer was passed on";
    // A download past its cap stops writing there.
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) {
      EXPECT_LE(std::filesystem::file_size(file), 1u << 20);
    }
  };
  // The answers over a cap one after the other: each must reach its cap within the total.
  // Then those that sit out their total, side by side.
  std::vector<std::thread> waits;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::filesystem::path file = prefix_.path() / ("body-" + std::to_string(i));
    if (cases[i].error_code == kErrorTimedOut || cases[i].error_code == kWinHttpTimeout) continue;
    run(cases[i], file);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::filesystem::path file = prefix_.path() / ("body-" + std::to_string(i));
    if (cases[i].error_code == kErrorTimedOut || cases[i].error_code == kWinHttpTimeout) {
      waits.emplace_back(run, std::cref(cases[i]), file);
    }
  }
  for (auto& w : waits) w.join();
}

// A caller that gives up (a window going, the shutdown's stop) ends the request at once,
// whatever its total.
TEST_F(LimitsTest, CancelledRequestsEndWhenAsked) {
  const Call calls[] = {Call::kCurlPost, Call::kCurlDownload, Call::kSoupPost, Call::kSoupDownload};
  const std::filesystem::path file = prefix_.path() / "body";
  for (Call call : calls) {
    SCOPED_TRACE(static_cast<int>(call));
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      std::this_thread::sleep_for(200ms);
      stop = true;
    });
    http::RequestLimits limits;
    limits.total = 60s;
    limits.cancelled = [&] { return stop.load(); };
    const auto start = std::chrono::steady_clock::now();
    const http::HttpResponse res = RunCall(call, server_.Url("/slow"), file, limits);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kEnded);
    const bool soup = call == Call::kSoupPost || call == Call::kSoupDownload;
    EXPECT_EQ(res.error_code, soup ? int32_t(http::kWinHttpOperationCancelled) : http::kErrorAborted);
  }
}

// Answers within the caps still arrive whole, and a JSON answer of exactly the cap passes.
TEST_F(LimitsTest, AnswersWithinTheCapsArriveWhole) {
  httplib::Server* raw = nullptr;
  auto server = std::make_unique<httplib::Server>();
  raw = server.get();
  const std::string body(http::kMaxAnswerBytes, 'j');
  raw->Post("/json", [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "text/plain"); });
  testsupport::LoopbackHttpServer running(std::move(server));
  http::HttpResponse curl = http::HttpPost(running.Url("/json"), "{}");
  EXPECT_EQ(curl.error_code, 0);
  EXPECT_EQ(curl.body.size(), body.size());
  http::HttpResponse soup = http::WinHttpPost(running.Url("/json"), "{}", "application/json");
  EXPECT_EQ(soup.error_code, 0);
  EXPECT_EQ(soup.body.size(), body.size());
}

}  // namespace
