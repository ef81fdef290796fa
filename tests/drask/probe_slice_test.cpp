// File information probe, header parsing, slicing and the hash taken while the file is written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "drask/fault_server.h"
#include "drask/file_info.h"
#include "drask/hasher.h"
#include "drask/helpers.h"
#include "drask/prefix_hasher.h"
#include "drask/slice_manager.h"
#include "support/temp_prefix.h"

namespace drasktest {
namespace {

using drask::SlicePolicy;
using drask::detail::FileInfo;

// A case's lines go one after another into a single new FileInfo, so a later line works on what an
// earlier one left. The row with "X" and an empty line shows the starting values: ranges allowed,
// size -1, no MD5. Header names match in either case, while the MD5 value keeps its own. A "none"
// is not undone by a later "bytes".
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
      {{"Content-Length:5000\r\n"}, true, -1, ""},                         // no blank after the colon
      {{": 5000\r\n"}, true, -1, ""},                                      // colon at the start
      {{"X\r\n", "\n"}, true, -1, ""},                                     // too short / no colon
      {{"Content-Length: abc\r\n"}, true, -1, ""},                         // not a number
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
  // Probes with a curl handle of its own, so nothing carries over between calls. `head` picks a
  // HEAD or a GET request, and the extra header is there for a test to find in the server's
  // record.
  bool Probe(const std::string& path, FileInfo& info, bool head = true) {
    drask::Options o;
    o.fetch_file_info_head = head;
    o.verbose_functor = msgs_.Functor();
    o.http_headers = {{"X-Probe", "yes"}};
    CURL* c = curl_easy_init();
    // The result is held so that the handle is freed on success and failure alike.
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
  // 206 and 204 are success codes in HTTP, yet the probe refuses them like the 405.
  for (const Case c : {Case{200, true}, Case{206, false}, Case{204, false}, Case{405, false}}) {
    Resource r;
    r.body = "hello";
    r.head_status = c.status;
    server_.Set("/f", r);
    FileInfo info;
    EXPECT_EQ(Probe("/f", info), c.ok) << c.status;
    if (!c.ok) {
      // msgs_ gathers text over all four rows. The code in the message keeps one row from passing
      // on the message of another.
      EXPECT_TRUE(msgs_.Has("HTTP response code error, code: " + std::to_string(c.status) + ".\n"));
    } else {
      EXPECT_EQ(info.file_size, 5);
      EXPECT_EQ(info.redirect_url, server_.Url("/f"));
    }
  }
  // Headers of the caller go with the probe.
  auto reqs = server_.requests();
  // Stops here when nothing was recorded, since the next lines index the first request.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].headers["x-probe"], "yes");
  EXPECT_EQ(reqs[0].method, "HEAD");
}

TEST_F(DraskProbeTest, RedirectChainTakesTheFinalAnswer) {
  // Two hops: /a answers 302 with a relative location and a length of 100, /b answers 301 with an
  // absolute one. The probe has to resolve both and report the 5000 bytes and the URL of /final.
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
  // A new FileInfo, so the 5000 of the first probe cannot linger and hide a missing reset.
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
  // The last argument turns HEAD off. The counts below show that one GET did the whole job, with
  // no HEAD tried before it.
  ASSERT_TRUE(Probe("/g", info, false));
  EXPECT_EQ(info.file_size, 300000);
  EXPECT_EQ(server_.Count("GET", "/g"), 1);
  EXPECT_EQ(server_.Count("HEAD", "/g"), 0);
}

TEST_F(DraskProbeTest, RefusedConnectionFails) {
  FileInfo info;
  // Probe() is not used here because it builds its URLs on server_, which does answer. This URL
  // names a port taken from FreePort() instead.
  drask::Options o;
  o.verbose_functor = msgs_.Functor();
  CURL* c = curl_easy_init();
  EXPECT_FALSE(
      drask::detail::FetchFileInfo(c, o, "http://127.0.0.1:" + std::to_string(FreePort()) + "/x", info, nullptr));
  curl_easy_cleanup(c);
  // 7 is libcurl's code for a connection that could not be made.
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
  // An EXPECT in a helper records the failure and goes on, so the caller still gets a list to
  // compare.
  EXPECT_EQ(m.GenerateSlices(ranges), drask::SUCCESSED);
  std::vector<std::string> out;
  for (const auto& s : m.slices()) {
    // The text is "index:begin-end" with an inclusive end, so "1:0-2" holds three bytes. Ranged
    // slices count from 1. The open-ended slice has index 0 and end -1, which prints as "0:0--1".
    out.push_back(std::to_string(s->index()) + ":" + std::to_string(s->begin()) + "-" + std::to_string(s->end()));
  }
  // The working file already has its full size once the slices are made, before any byte arrives.
  // An unknown size of -1 counts as 0 here.
  EXPECT_EQ(std::filesystem::file_size(dir + "/t.bin.drask"), static_cast<uintmax_t>(std::max<int64_t>(size, 0)));
  return out;
}

TEST(DraskSlicing, Policies) {
  testsupport::TempDir dir;
  const std::string d = dir.path().string();
  const int64_t kMiB = 1048576;
  // 100 MiB is cut into ten slices of 10485760 bytes. The last begins at 9 * 10485760 = 94371840
  // and ends at 104857599.
  auto hundred = Cut(100 * kMiB, true, SlicePolicy::kAutomatic, 0, d);
  ASSERT_EQ(hundred.size(), 10u);
  EXPECT_EQ(hundred.front(), "1:0-10485759");
  EXPECT_EQ(hundred.back(), "10:94371840-104857599");

  using V = std::vector<std::string>;
  // 15 MiB is the largest of these sizes that stays whole. One byte more gives a slice of 10 MiB
  // and a second one with the remaining 5242881 bytes.
  EXPECT_EQ(Cut(15728640, true, SlicePolicy::kAutomatic, 0, d), V{"1:0-15728639"});
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(Cut(15728641, true, SlicePolicy::kAutomatic, 0, d), (V{"1:0-10485759", "2:10485760-15728640"}));
  // 10 / 3 gives 3 bytes a slice, and the last slice takes the odd byte too: 6-9.
  EXPECT_EQ(Cut(10, true, SlicePolicy::kFixedCount, 3, d), (V{"1:0-2", "2:3-5", "3:6-9"}));
  // With a fixed size the last slice is the short one, here 2 bytes.
  EXPECT_EQ(Cut(10, true, SlicePolicy::kFixedSize, 4, d), (V{"1:0-3", "2:4-7", "3:8-9"}));
  // More slices than bytes still gives one slice that carries the file.
  EXPECT_EQ(Cut(2, true, SlicePolicy::kFixedCount, 3, d), V{"1:0-1"});
  // No ranges, or no size: one open-ended slice.
  EXPECT_EQ(Cut(5000, false, SlicePolicy::kAutomatic, 0, d), V{"0:0--1"});
  EXPECT_EQ(Cut(-1, true, SlicePolicy::kAutomatic, 0, d), V{"0:0--1"});
}

// Writes `data` at `offset` of the file at `path` (created when missing).
void PutBytes(const std::string& path, int64_t offset, const std::string& data) {
  // Opening for both reading and writing keeps the bytes already there but fails on a missing
  // file. Only then is the file opened for writing alone, which creates it; done each time, that
  // would wipe the earlier pieces.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f) f.open(path, std::ios::out | std::ios::binary);
  // The offset may lie past the end, as when the last piece is written first. The stream closes on
  // return, so a reader opening the file afterwards finds the bytes.
  f.seekp(offset);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(DraskPrefixHash, FollowsTheGapFreePrefixAndReadsTheRestAtTheFinish) {
  using drask::HashType;
  const std::string body = RandomBytes(3 * 1048576 + 12345, 11);
  const int64_t kPiece = 700000;
  // Rounds up: 3158073 bytes in pieces of 700000 make 5, the last with 358073 bytes. substr()
  // below shortens that last piece by itself.
  const int64_t pieces = (static_cast<int64_t>(body.size()) + kPiece - 1) / kPiece;
  struct Case {
    const char* name;
    HashType type;
    bool reversed;     // pieces written from the last to the first
    bool show_prefix;  // the prefix is told as it grows (else it stays 0 until the finish)
  };
  const Case cases[] = {
      {"md5, in order", HashType::kMd5, false, true},
      {"sha256, back to front", HashType::kSha256, true, true},
      {"crc32, in order", HashType::kCrc32, false, true},
      {"sha1, prefix never told", HashType::kSha1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const std::string path = (dir.path() / "f.bin").string();
    PutBytes(path, 0, "");
    std::vector<bool> written(static_cast<size_t>(pieces), false);
    // Atomic because the hasher can ask for the prefix from a thread of its own while this loop
    // stores it. Declared before the hasher, it also outlives it.
    std::atomic<int64_t> prefix{0};
    drask::detail::PrefixHasher hasher(path, c.type, [&prefix] { return prefix.load(); });
    for (int64_t k = 0; k < pieces; ++k) {
      int64_t i = c.reversed ? pieces - 1 - k : k;
      int64_t begin = i * kPiece;
      // The piece is in the file before the prefix counts it; the other way round the hasher could
      // read bytes not yet written.
      PutBytes(path, begin, body.substr(static_cast<size_t>(begin), static_cast<size_t>(kPiece)));
      written[static_cast<size_t>(i)] = true;
      // Counts the pieces from the start up to the first gap. Back to front this stays 0 for four
      // rounds, then jumps to 5 once piece 0 is there, and min() cuts 3500000 down to the file's
      // 3158073 bytes.
      int64_t p = 0;
      while (p < pieces && written[static_cast<size_t>(p)]) ++p;
      if (c.show_prefix) prefix = std::min<int64_t>(p * kPiece, static_cast<int64_t>(body.size()));
      hasher.Wake();
    }
    drask::detail::StopEvent stop;
    stop.Clear();
    EXPECT_EQ(hasher.Finish(&stop), drask::detail::HashBytes(c.type, body));
  }
}

// Bytes already hashed are dropped and written again with other content: the digest is
// the one of what the file holds at the end.
TEST(DraskPrefixHash, StartsOverWhenHashedBytesAreDropped) {
  using drask::HashType;
  testsupport::TempDir dir;
  const std::string path = (dir.path() / "f.bin").string();
  const std::string stale = RandomBytes(2 * 1048576, 1);
  const std::string good = RandomBytes(2 * 1048576, 2);
  PutBytes(path, 0, stale);
  // The prefix covers the whole file from the start, so the stale bytes can be hashed to the end.
  std::atomic<int64_t> prefix{static_cast<int64_t>(stale.size())};
  drask::detail::PrefixHasher hasher(path, HashType::kMd5, [&prefix] { return prefix.load(); });
  hasher.Wake();
  // Not a time limit on the hasher: the case only means something once the stale bytes
  // were hashed.
  for (int i = 0; i < 3000 && hasher.Hashed() < static_cast<int64_t>(stale.size()); ++i) {
    // Up to 3000 waits of 10 ms, about 30 seconds, before the assertion below gives up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(hasher.Hashed(), static_cast<int64_t>(stale.size()));
  // Five bytes past a 1 MiB mark, so the kept part does not end on a round boundary.
  const int64_t from = 1048576 + 5;
  // The order matters: the prefix shrinks first, then the hasher is told, then the bytes are
  // replaced. The prefix grows again only when the new bytes are in place, so no half-replaced
  // range is offered for hashing.
  prefix = from;
  hasher.Restart(from);
  PutBytes(path, from, good.substr(static_cast<size_t>(from)));
  prefix = static_cast<int64_t>(good.size());
  hasher.Wake();
  drask::detail::StopEvent stop;
  stop.Clear();
  // Bytes 0 to 1048580 stay stale and the good ones begin at 1048581. A digest of `good` alone
  // would be wrong.
  std::string expected = stale.substr(0, static_cast<size_t>(from)) + good.substr(static_cast<size_t>(from));
  EXPECT_EQ(hasher.Finish(&stop), drask::detail::HashBytes(HashType::kMd5, expected));
}

TEST(DraskPrefixHash, MissingFileGivesNoDigest) {
  testsupport::TempDir dir;
  drask::detail::StopEvent running;
  running.Clear();
  // The path is never created. The answer is an empty optional, not the digest of zero bytes.
  drask::detail::PrefixHasher missing((dir.path() / "none.bin").string(), drask::HashType::kMd5, [] { return 0; });
  EXPECT_EQ(missing.Finish(&running), std::nullopt);
}

}  // namespace
}  // namespace drasktest
