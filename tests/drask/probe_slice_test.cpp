// File information probe, header parsing and slicing.
#include <gtest/gtest.h>

#include "drask/fault_server.h"
#include "drask/helpers.h"
#include "drask/internal.h"
#include "support/temp_prefix.h"

namespace drasktest {
namespace {

using drask::SlicePolicy;
using drask::detail::FileInfo;

TEST(DraskHeaderLine, ParsesTheThreeHeadersOnly) {
  struct Case {
    std::vector<std::string> lines;
    bool ranges;
    int64_t size;
    std::string md5;
  };
  const Case cases[] = {
      {{"Content-Length: 5000\r\n"}, true, 5000, ""},
      {{"CONTENT-LENGTH: 12\r\n", "Content-MD5: AbC==\r\n"}, true, 12, "AbC=="},
      {{"Accept-Ranges: NONE\r\n"}, false, -1, ""},
      {{"Accept-Ranges: bytes\r\n"}, true, -1, ""},
      {{"Accept-Ranges: none\r\n", "Accept-Ranges: bytes\r\n"}, false, -1, ""},
      {{"Content-Length:5000\r\n"}, true, -1, ""},       // no blank after the colon
      {{": 5000\r\n"}, true, -1, ""},                    // colon at the start
      {{"X\r\n", "\n"}, true, -1, ""},                    // too short / no colon
      {{"Content-Length: abc\r\n"}, true, -1, ""},       // not a number
      {{"Content-Length: 100\r\n", "HTTP/1.1 200 OK\r\n"}, true, -1, ""},  // a new response starts afresh
  };
  for (const auto& c : cases) {
    FileInfo info;
    for (const auto& l : c.lines) drask::detail::ParseHeaderLine(l, info);
    EXPECT_EQ(info.accept_ranges, c.ranges) << c.lines[0];
    EXPECT_EQ(info.file_size, c.size) << c.lines[0];
    EXPECT_EQ(info.content_md5, c.md5) << c.lines[0];
  }
}

class DraskProbeTest : public ::testing::Test {
 protected:
  bool Probe(const std::string& path, FileInfo& info, bool head = true) {
    drask::Options o;
    o.fetch_file_info_head = head;
    o.verbose_functor = msgs_.Functor();
    o.http_headers = {{"X-Probe", "yes"}};
    CURL* c = curl_easy_init();
    bool ok = drask::detail::FetchFileInfo(c, o, server_.Url(path), info, nullptr);
    curl_easy_cleanup(c);
    return ok;
  }
  FaultServer server_;
  Messages msgs_;
};

TEST_F(DraskProbeTest, OnlyStatus200Passes) {
  struct Case {
    int status;
    bool ok;
  };
  for (const Case c : {Case{200, true}, Case{206, false}, Case{204, false}, Case{405, false}}) {
    Resource r;
    r.body = "hello";
    r.head_status = c.status;
    server_.Set("/f", r);
    FileInfo info;
    EXPECT_EQ(Probe("/f", info), c.ok) << c.status;
    if (!c.ok) {
      EXPECT_TRUE(msgs_.Has("HTTP response code error, code: " + std::to_string(c.status) + ".\n"));
    } else {
      EXPECT_EQ(info.file_size, 5);
      EXPECT_EQ(info.redirect_url, server_.Url("/f"));
    }
  }
  // Headers of the caller go with the probe.
  auto reqs = server_.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].headers["x-probe"], "yes");
  EXPECT_EQ(reqs[0].method, "HEAD");
}

TEST_F(DraskProbeTest, RedirectChainTakesTheFinalAnswer) {
  Resource a;
  a.redirect_status = 302;
  a.location = "/b";
  a.redirect_length = 100;
  server_.Set("/a", a);
  Resource b;
  b.redirect_status = 301;
  b.location = server_.Url("/final");
  server_.Set("/b", b);
  Resource f;
  f.body = RandomBytes(5000);
  server_.Set("/final", f);
  FileInfo info;
  ASSERT_TRUE(Probe("/a", info));
  EXPECT_EQ(info.file_size, 5000);
  EXPECT_EQ(info.redirect_url, server_.Url("/final"));

  // The final answer states no length: the redirect's own length must not stand in for it.
  f.no_length = true;
  server_.Set("/final", f);
  FileInfo unknown;
  ASSERT_TRUE(Probe("/a", unknown));
  EXPECT_EQ(unknown.file_size, -1);
}

TEST_F(DraskProbeTest, GetProbeDiscardsTheBody) {
  Resource r;
  r.body = RandomBytes(300000);
  r.accept_ranges = "";
  server_.Set("/g", r);
  FileInfo info;
  ASSERT_TRUE(Probe("/g", info, false));
  EXPECT_EQ(info.file_size, 300000);
  EXPECT_EQ(server_.Count("GET", "/g"), 1);
  EXPECT_EQ(server_.Count("HEAD", "/g"), 0);
}

TEST_F(DraskProbeTest, RefusedConnectionFails) {
  FileInfo info;
  drask::Options o;
  o.verbose_functor = msgs_.Functor();
  CURL* c = curl_easy_init();
  EXPECT_FALSE(drask::detail::FetchFileInfo(c, o, "http://127.0.0.1:" + std::to_string(FreePort()) + "/x", info, nullptr));
  curl_easy_cleanup(c);
  EXPECT_TRUE(msgs_.Has("curl_easy_perform failed, CURLcode: 7("));
}

// Slices as "begin-end" texts.
std::vector<std::string> Cut(int64_t size, bool ranges, SlicePolicy policy, int64_t value, const std::string& dir) {
  drask::Options o;
  o.slice_policy = policy;
  o.slice_policy_value = value;
  o.target_file_path = dir + "/t.bin";
  drask::detail::StopEvent stop;
  drask::detail::SliceManager m(&o, "", &stop);
  m.SetFileInfo(size, "");
  EXPECT_EQ(m.GenerateSlices(ranges), drask::SUCCESSED);
  std::vector<std::string> out;
  for (const auto& s : m.slices()) {
    out.push_back(std::to_string(s->index()) + ":" + std::to_string(s->begin()) + "-" + std::to_string(s->end()));
  }
  EXPECT_EQ(std::filesystem::file_size(dir + "/t.bin.drask"), static_cast<uintmax_t>(std::max<int64_t>(size, 0)));
  return out;
}

TEST(DraskSlicing, Policies) {
  testsupport::TempDir dir;
  const std::string d = dir.path().string();
  const int64_t kMiB = 1048576;
  auto hundred = Cut(100 * kMiB, true, SlicePolicy::kAutomatic, 0, d);
  ASSERT_EQ(hundred.size(), 10u);
  EXPECT_EQ(hundred.front(), "1:0-10485759");
  EXPECT_EQ(hundred.back(), "10:94371840-104857599");

  using V = std::vector<std::string>;
  EXPECT_EQ(Cut(15728640, true, SlicePolicy::kAutomatic, 0, d), V{"1:0-15728639"});
  EXPECT_EQ(Cut(15728641, true, SlicePolicy::kAutomatic, 0, d), (V{"1:0-10485759", "2:10485760-15728640"}));
  EXPECT_EQ(Cut(10, true, SlicePolicy::kFixedCount, 3, d), (V{"1:0-2", "2:3-5", "3:6-9"}));
  EXPECT_EQ(Cut(10, true, SlicePolicy::kFixedSize, 4, d), (V{"1:0-3", "2:4-7", "3:8-9"}));
  // More slices than bytes still gives one slice that carries the file.
  EXPECT_EQ(Cut(2, true, SlicePolicy::kFixedCount, 3, d), V{"1:0-1"});
  // No ranges, or no size: one open-ended slice.
  EXPECT_EQ(Cut(5000, false, SlicePolicy::kAutomatic, 0, d), V{"0:0--1"});
  EXPECT_EQ(Cut(-1, true, SlicePolicy::kAutomatic, 0, d), V{"0:0--1"});
}

}  // namespace
}  // namespace drasktest
