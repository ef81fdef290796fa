// Feedback group fetch against a loopback recall service, the recall rules as a table, the
// support page address, the clipboard note and the one-package-per-minute rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <mutex>
#include <thread>

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/diagnosis/feedback.h"
#include "logger/logger.h"
#include "settings/settings_store.h"
#include "support/loopback.h"
#include "support/temp_prefix.h"

using namespace installer;
using nlohmann::json;

namespace {

// Wraps `inner` the way the service answers: queue[0].items[0].fieldS.content holds the inner JSON
// as text, not as a nested value, so a reader has to parse twice.
std::string RecallAnswer(const json& inner) {
  return json{{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", inner.dump()}}}}})}}})}}.dump();
}

// Differs from each number and link the cases serve, so a result equal to it can only have come
// from falling back.
const FeedbackGroup kFallback{"111", "https://fallback.example.test/join"};

// The number decides. Without an integer kc_number the whole fallback is used, even beside a good
// link: "42" as text gives 111 and the fallback link. With one, a missing or non-string link is
// replaced alone: 42 with link 7 gives "42" and the fallback link.
TEST(RecallAnswer, FallsBackPieceByPiece) {
  struct Case {
    const char* what;
    std::string body;
    FeedbackGroup expected;
  };
  const std::vector<Case> cases = {
      {"whole",
       RecallAnswer(json::array({{{"kc_number", 987654321}, {"kc_group_link", "https://g.example.test/j"}}})),
       {"987654321", "https://g.example.test/j"}},
      {"number without link", RecallAnswer(json::array({{{"kc_number", 42}}})), {"42", kFallback.link}},
      {"link not a string",
       RecallAnswer(json::array({{{"kc_number", 42}, {"kc_group_link", 7}}})),
       {"42", kFallback.link}},
      {"number as text", RecallAnswer(json::array({{{"kc_number", "42"}, {"kc_group_link", "https://x"}}})), kFallback},
      {"no number", RecallAnswer(json::array({{{"kc_group_link", "https://x"}}})), kFallback},
      {"empty inner array", RecallAnswer(json::array()), kFallback},
      {"content not JSON",
       json{{"queue", json::array({{{"items", json::array({{{"fieldS", {{"content", "{oops"}}}}})}}})}}.dump(),
       kFallback},
      {"no queue", "{}", kFallback},
      {"not JSON", "<html>", kFallback},
  };
  for (const auto& c : cases) {
    FeedbackGroup g = ParseRecallAnswer(c.body, kFallback);
    EXPECT_EQ(g.number, c.expected.number) << c.what;
    EXPECT_EQ(g.link, c.expected.link) << c.what;
  }
}

TEST(RecallRequest, BodyAsTheServiceExpects) {
  // An empty scene is sent as a placeholder word, and a negative code keeps its sign: -3 goes out
  // as the string "-3".
  for (auto [scene, error, expect_scene] : {std::tuple{"installer", -3, "installer"}, std::tuple{"", 0, "unkown"}}) {
    json body = json::parse(BuildRecallRequest(scene, error));
    EXPECT_EQ(body["condition"]["bid"], "kwzpcclient");
    EXPECT_EQ(body["condition"]["listS"]["scene"]["repStr"], json::array({expect_scene}));
    EXPECT_EQ(body["condition"]["listS"]["error_code"]["repStr"], json::array({std::to_string(error)}));
    EXPECT_EQ(body["reqHead"]["cmd"], "RecallBbsFeedbackCfg");
    const std::string id = body["reqHead"]["requestId"];
    // 36 characters is the length of a UUID written with its hyphens. The next check builds the
    // same request again, because the id must be new per request and not derived from the
    // arguments.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_NE(id, json::parse(BuildRecallRequest(scene, error))["reqHead"]["requestId"]);
  }
}

class FetchTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    settings::SettingsStore::Instance().Init("Tavrins");
    setenv("TAVRINS_API_URL", loopback_.Url("").c_str(), 1);
    // The fallback group for a failed fetch, which the cases below expect whenever the service
    // gives no usable answer.
    setenv("TAVRINS_FEEDBACK_GROUP_NUMBER", "555", 1);
    setenv("TAVRINS_FEEDBACK_GROUP_LINK", "https://builtin.example.test/join", 1);
  }
  testsupport::LoopbackHttpServer loopback_;
  // Bound to a server inside loopback_, so it has to stay declared after it: members are
  // initialised in declaration order.
  httplib::Server& server_ = loopback_.server();
};

TEST_F(FetchTest, AsksTheRecallServiceWithItsHeadersAndFallsBack) {
  struct Case {
    int status;
    std::string body;
    FeedbackGroup expected;
  };
  // The 500 case carries a body that would parse to number 1, which shows that the status is
  // checked before the body is used.
  const std::vector<Case> cases = {
      {200,
       RecallAnswer(json::array({{{"kc_number", 123456789}, {"kc_group_link", "https://g.example.test/j"}}})),
       {"123456789", "https://g.example.test/j"}},
      {500,
       RecallAnswer(json::array({{{"kc_number", 1}, {"kc_group_link", "https://x"}}})),
       {"555", "https://builtin.example.test/join"}},
      {200, "", {"555", "https://builtin.example.test/join"}},
      {200, "not json", {"555", "https://builtin.example.test/join"}},
  };
  std::mutex mu;
  std::vector<httplib::Request> seen;
  // Lives outside the loop because the handler reads it to choose its answer. Each fetch must
  // therefore make exactly one request.
  size_t index = 0;
  server_.Post("/pckwzopen/pckwz_recall", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    seen.push_back(req);
    res.status = cases[index].status;
    res.set_content(cases[index].body, "application/json");
  });
  // The request takes its error code from this process-wide outcome: 7 here must arrive as "7" in
  // the body. It is reset after the fetches so that later tests do not inherit it.
  RunOutcome::Instance().SetError(TaskError(static_cast<InstallError>(7)));
  for (index = 0; index < cases.size(); ++index) {
    FeedbackGroup g = FetchKCGroupCfg();
    EXPECT_EQ(g.number, cases[index].expected.number) << index;
    EXPECT_EQ(g.link, cases[index].expected.link) << index;
  }
  RunOutcome::Instance().Reset();
  // A retry after the 500 or an unreadable body would show up here as an extra request.
  ASSERT_EQ(seen.size(), cases.size());
  const auto& req = seen[0];
  EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(req.get_header_value("Ual-Access-Businessid"), "kwzpcclient");
  EXPECT_EQ(req.get_header_value("Content-Length"), std::to_string(req.body.size()));
  json body = json::parse(req.body);
  EXPECT_EQ(body["condition"]["listS"]["scene"]["repStr"][0], "installer");
  EXPECT_EQ(body["condition"]["listS"]["error_code"]["repStr"][0], "7");
}

TEST(SupportPage, EveryValueIsPercentEncoded) {
  setenv("TAVRINS_SUPPORT_URL", "https://support.example.test", 1);
  setenv("TAVRINS_SUPPORT_PRODUCT", "672108", 1);
  SupportPageFacts f;
  f.device_id = "dev-ABCDEF";
  f.cpu_brand = "Intel(R) Core(TM) i7 & #1";
  // Repeated and unsorted on purpose: the address must list each adapter once, in sorted order, as
  // "Intel UHD;NVIDIA GeForce".
  f.adapters = {"NVIDIA GeForce", "Intel UHD", "NVIDIA GeForce"};
  f.memory_gb = 16;
  f.client_version = "2.1.0.5";
  f.os_version = "10.0.19045";
  const std::string url = BuildSupportUrl(f, "tavrins-install", "tavrins/diagnosis/x.7z", "");
  // In the nickname, %AB is the last byte of the second Chinese character and CDEF the end of the
  // device id, so "ABCDEF" there is not the id's own text. The separators '|' and ';' are encoded
  // as well, as %7C and %3B.
  EXPECT_EQ(
      url,
      "https://support.example.test/product/672108?nickname=%E9%9A%90%E5%A3%ABCDEF"
      "&avatar=%22https%3A%2F%2Fsupport.example.test%2Fstatic%2Fdesktop%2Fimg%2Fproducts%2Fdef-product-logo.png%22"
      "&openid=dev-ABCDEF"
      "&clientInfo=Intel%28R%29%20Core%28TM%29%20i7%20%26%20%231%7CIntel%20UHD%3BNVIDIA%20GeForce%7C16"
      "&clientVersion=2.1.0.5&osVersion=windows%7C10.0.19045"
      "&customInfo=tavrins-install%7Ctavrins%2Fdiagnosis%2Fx.7z%7Cnull%7Cnull%7Cnull%7C0");
  // No adapters: the middle part is empty.
  f.adapters.clear();
  EXPECT_NE(BuildSupportUrl(f, "t", "", "").find("clientInfo=Intel%28R%29%20Core%28TM%29%20i7%20%26%20%231%7C%7C16"),
            std::string::npos);
  // An empty path is written as the word null, unlike an empty adapter list, which leaves nothing
  // between its separators.
  EXPECT_NE(BuildSupportUrl(f, "t", "", "").find("customInfo=t%7Cnull%7Cnull"), std::string::npos);
}

// Counts characters, not bytes: the last four of the mixed id take 12 bytes in UTF-8, and cutting
// four bytes would split a character. An id shorter than four is used whole.
TEST(SupportPage, NicknameFromTheLastFourCharacters) {
  struct Case {
    std::string id, nick;
  };
  for (const Case& c : {Case{"0123456789", "隐士6789"}, Case{"abcd", "隐士abcd"}, Case{"ab", "隐士ab"},
                        Case{"", "隐士"}, Case{"x设备标识符", "隐士备标识符"}})
    EXPECT_EQ(SupportNickname(c.id), c.nick) << c.id;
}

// A link needs an http or https scheme in either letter case, something after "://", and no space
// or line break.
TEST(JoinLink, OnlyWebLinksAreOpened) {
  struct Case {
    const char* link;
    bool web;
  };
  for (const Case& c :
       {Case{"https://kc.example.test/join?x=1", true}, Case{"HTTP://kc.example.test/", true},
        Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false}, Case{"https://", false},
        Case{"https://a b", false}, Case{"", false}, Case{"/usr/bin/xterm", false}, Case{"https://a\n--help", false}})
    EXPECT_EQ(IsWebLink(c.link), c.web) << c.link;
}

TEST(Clipboard, NoteWithPathOrSummaryAlone) {
  EXPECT_EQ(DiagnosisClipboardText("tavrins/diagnosis/2024/05/06/dev/1.7z", 3001, "code-0-d0-0-d1-0-d2-0-d3-0"),
            "Diagnosis Path: tavrins/diagnosis/2024/05/06/dev/1.7z\nChannel Id: 3001\ncode-0-d0-0-d1-0-d2-0-d3-0");
  // Without a path the channel line goes too, although 3001 is still passed in.
  EXPECT_EQ(DiagnosisClipboardText("", 3001, "code-1-d0-2-d1-3-d2-4-d3-5"), "code-1-d0-2-d1-3-d2-4-d3-5");
}

TEST(Summary, ErrorAndDetailCodes) {
  // The negative detail gives "d1--2": one dash separates, the other is the sign.
  RunOutcome::Instance().SetError(TaskError{static_cast<InstallError>(12), {1, -2, 3, 4}});
  EXPECT_EQ(DiagnosisSummary(), "code-12-d0-1-d1--2-d2-3-d3-4");
  RunOutcome::Instance().Reset();
}

class ThrottleTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override { settings::SettingsStore::Instance().Init("Tavrins"); }
};

TEST_F(ThrottleTest, OnePackagePerMinuteAndTheLastPathInside) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::filesystem::path>> made;
  SetDiagnosisPackager(nullptr);
  EXPECT_EQ(UploadDiagnosisOnce(), "") << "no package can be made";
  EXPECT_EQ(DiagnosisUploads(nullptr).UploadOnce(), "") << "no package can be made";
  // Runs on the package threads, so `made` is touched only under mu, and the locals captured by
  // reference must outlive those calls.
  const DiagnosisPackager packager = [&](const std::string& remote, const std::filesystem::path& archive) {
    std::lock_guard lk(mu);
    made.emplace_back(remote, archive);
    cv.notify_all();
  };
  DiagnosisUploads uploads(packager);
  const std::string first = uploads.UploadOnce();
  const std::string second = uploads.UploadOnce();
  EXPECT_EQ(second, first);
  // Another run's packages (a minute of their own).
  const std::string third = DiagnosisUploads(packager).UploadOnce();
  EXPECT_NE(third, first) << "numbered from the wall clock, new each package";
  // The packages are made on threads of their own, in either order.
  std::unique_lock lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return made.size() >= 2; }));
  // Three calls returned a path but only two packages exist: the repeated call within the minute
  // handed back the first path without making another.
  ASSERT_EQ(made.size(), 2u);
  auto it = std::find_if(made.begin(), made.end(), [&](const auto& m) { return m.first == first; });
  ASSERT_NE(it, made.end()) << "the first package was not made";
  // "tavrins/diagnosis/YYYY/MM/DD/<device>/<t>.7z" and "TavrinsDiagnosis-<t>.7z" beside it.
  const std::string& remote = it->first;
  EXPECT_EQ(remote.rfind("tavrins/diagnosis/", 0), 0u);
  // Cuts out the name between the last '/' and ".7z". For "a/17.7z" the size is 7 and the slash is
  // at 1, so 7 - 1 - 4 = 2 characters are taken: "17".
  const std::string t = remote.substr(remote.rfind('/') + 1, remote.size() - remote.rfind('/') - 4);
  // A millisecond count from 1970 has 13 digits and would fail here; 100 ns ticks from then have
  // 17.
  EXPECT_GT(t.size(), 15u) << "100 ns ticks of the wall clock";
  EXPECT_EQ(it->second.filename(), "TavrinsDiagnosis-" + t + ".7z");
  lk.unlock();
  SetDiagnosisPackager(nullptr);
}

// The exit waits for a package being made, and only for as long as it runs.
TEST_F(ThrottleTest, ExitWaitsForAPackageBeingMade) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // Holds the package open until the test sets `release`. The predicate also covers a release that
  // comes before the wait begins.
  SetDiagnosisPackager([&](const std::string&, const std::filesystem::path&) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
  });
  EXPECT_TRUE(WaitForDiagnosisPackages(std::chrono::milliseconds(0))) << "nothing started yet";
  // Has to return while the packager is still blocked: this same thread releases it further down,
  // so a call that waited for the package would never come back.
  ASSERT_FALSE(UploadDiagnosisOnce().empty());
  EXPECT_FALSE(WaitForDiagnosisPackages(std::chrono::milliseconds(200))) << "the package is still being made";
  {
    // Changed under the mutex, so the packager cannot miss it between testing the flag and going
    // to sleep.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitForDiagnosisPackages(std::chrono::seconds(60)));
  // The packager refers to this test's locals, so it is removed before they go out of scope.
  SetDiagnosisPackager(nullptr);
}

}  // namespace
