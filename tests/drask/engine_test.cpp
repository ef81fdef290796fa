// The engine end to end against a loopback server with faults on demand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/jobs.h"
#include "drask/fault_server.h"
#include "drask/file_info.h"
#include "drask/hasher.h"
#include "drask/helpers.h"
#include "support/temp_prefix.h"

namespace drasktest {
namespace {

namespace fs = std::filesystem;
using drask::Drask;
using drask::HashPolicy;
using drask::HashType;
using drask::Result;
using drask::SlicePolicy;
using drask::State;

// Used for target names inside a loop, so each case writes its own file and leftovers of one case
// cannot help or hinder the next.
std::string Numbered(const char* prefix, int n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

std::string Upper(std::string s) {
  // toupper takes an int that must fit an unsigned char or be EOF. The inner cast keeps a char
  // with a negative value from breaking that rule.
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// GoogleTest builds a new fixture for each test, so the server's paths, the directory and the
// messages start fresh. That is why several tests can reuse a short path such as /d. Engines are
// locals of the test bodies and so are destroyed before the members they work with.
class DraskEngineTest : public ::testing::Test {
 protected:
  std::string Target(const std::string& name = "a.7z") { return (dir_.path() / name).string(); }

  // Runs one download to its end: it starts the engine, blocks on the future and checks that the
  // callback gave the same result. The messages go to msgs_ and pile up over several calls in one
  // test, unless the test clears them.
  Result Download(Drask& d, const std::string& path, const std::string& target, Result* via_callback = nullptr) {
    d.setVerboseFunctor(msgs_.Functor());
    // A start value that the tests here do not expect as a result, so a callback that did not run
    // shows up as a mismatch below.
    Result cb = drask::UNKNOWN_ERROR;
    auto f = d.start(server_.Url(path), target, [&cb](Result r) { cb = r; });
    Result r = f.get();
    if (via_callback) *via_callback = cb;
    // The callback has to run before the future becomes ready. It writes to a local of this
    // function, which is read here without a lock and is gone after the return.
    EXPECT_EQ(cb, r);
    return r;
  }

  // Polls up to 1000 times with 10 ms between tries, so it gives up after about ten seconds. It
  // reports a timeout by returning false, and the caller must assert on that.
  bool WaitFor(const std::function<bool()>& cond) {
    for (int i = 0; i < 1000; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  FaultServer server_;
  testsupport::TempDir dir_;
  Messages msgs_;
};

TEST_F(DraskEngineTest, ParallelSlicesGiveTheFileAndOnlyTheTargetRemains) {
  Resource r;
  // 1 << 20 is 1048576 bytes. With slices of 100000 that makes ten full slices and a last one of
  // 48576, hence the eleven ranges expected below.
  r.body = RandomBytes(1 << 20);
  server_.Set("/a.7z", r);
  Drask d;
  ASSERT_EQ(d.setThreadNum(4), drask::SUCCESSED);
  ASSERT_EQ(d.setSlicePolicy(SlicePolicy::kFixedSize, 100000), drask::SUCCESSED);
  d.setDiskCacheSize(64 * 1024);  // smaller than a slice: caches are written out mid-transfer
  d.setHash(HashType::kSha256, drask::detail::HashBytes(HashType::kSha256, r.body));
  d.setHttpHeaders({{"X-Token", "t1"}});
  ASSERT_EQ(Download(d, "/a.7z", Target()), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), r.body);
  EXPECT_FALSE(fs::exists(Target() + ".drask"));
  EXPECT_FALSE(fs::exists(Target() + ".efdindex"));
  // Counting the directory's entries also catches a leftover file under a name that the two checks
  // above do not know.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
  auto ranges = server_.GetRanges("/a.7z");
  EXPECT_EQ(ranges.size(), 11u);
  // The server's header names are looked up in lower case although the option was set as X-Token.
  // The loop covers the size probe as well as the slices, and at() throws if a request lacks the
  // header.
  for (const auto& req : server_.requests()) EXPECT_EQ(req.headers.at("x-token"), "t1");
  // The cache is divided among the threads: 65536 bytes over 4 threads gives 16384 for each slice.
  EXPECT_TRUE(msgs_.Has("Disk cache per slice: 16384.\n"));
  EXPECT_TRUE(msgs_.Has("All success!\n"));
  EXPECT_EQ(d.state(), State::kIdle);
}

// A file hashed as it is written may start on one connection, but a transfer slower than
// the hash must not stay there: every connection is used, and the file is whole.
TEST_F(DraskEngineTest, SlowTransferHashedAsItIsWrittenUsesEveryConnection) {
  Resource r;
  r.body = RandomBytes(256 * 1024);
  r.chunk = 4096;  // about 400 KiB/s a connection
  r.delay_ms = 10;
  server_.Set("/slow.7z", r);
  Drask d;
  ASSERT_EQ(d.setThreadNum(4), drask::SUCCESSED);
  // 256 KiB in slices of 32 KiB makes eight, twice the number of threads, so there is work enough
  // to keep four connections busy at once.
  ASSERT_EQ(d.setSlicePolicy(SlicePolicy::kFixedSize, 32 * 1024), drask::SUCCESSED);
  d.setHash(HashType::kMd5, drask::detail::HashBytes(HashType::kMd5, r.body));
  ASSERT_EQ(Download(d, "/slow.7z", Target()), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), r.body);
  // The peak number of GETs running together is the proof. A correct file alone would also come
  // out of a single connection.
  EXPECT_GE(server_.MaxGetsInFlight(), 4);
}

// One row of the fault table. setup changes the resource before the server gets it, and options
// changes the engine after the common hash has been set and before the download starts.
struct FaultCase {
  const char* name;
  std::function<void(Resource&)> setup;
  std::function<void(Drask&)> options;
  Result expected;
  const char* message;  // expected among the engine's messages ("" = none)
};

TEST_F(DraskEngineTest, ServerFaults) {
  const std::string body = RandomBytes(300000, 3);
  // Cuts the 300000 byte body into three slices, one for each thread.
  auto ranged = [](Drask& d) { d.setSlicePolicy(SlicePolicy::kFixedSize, 100000), d.setThreadNum(3); };
  auto none = [](Drask&) {};
  // The order matters: a row's position becomes its server path, and the checks after the loop
  // name /f1 (always dropped) and /f8 (HEAD not allowed). Add new rows at the end or adjust those
  // paths. In the low speed row, 100 bytes every 400 ms is about 250 bytes a second, under the
  // limit of 1000, and 28 is libcurl's timeout code.
  const FaultCase cases[] = {
      {"dropped mid-range, then fine", [](Resource& r) { r.drop_gets = 2, r.drop_after = 5000; }, ranged,
       drask::SUCCESSED, "Re-download slice<"},
      {"always dropped", [](Resource& r) { r.always_short = true, r.drop_after = 5000; }, ranged,
       drask::SLICE_DOWNLOAD_FAILED, "not qualified(300000)"},
      {"ranges ignored though advertised", [](Resource& r) { r.ranges = false; }, ranged, drask::SLICE_DOWNLOAD_FAILED,
       "unexpected response, code: 200"},
      {"ranges refused", [](Resource& r) { r.ranges = false, r.accept_ranges = "None"; }, ranged, drask::SUCCESSED,
       "Range: 0-INFINITE"},
      {"ranges refused, body cut once",
       [](Resource& r) { r.ranges = false, r.accept_ranges = "none", r.drop_gets = 1, r.drop_after = 1000; }, none,
       drask::SUCCESSED, "Re-download slice<0>"},
      {"ranges refused, size stated but never sent",
       [](Resource& r) { r.ranges = false, r.accept_ranges = "none", r.head_length = 400000; }, none,
       drask::SLICE_DOWNLOAD_FAILED, "not qualified(400000)"},
      {"more bytes than the range", [](Resource& r) { r.extra_bytes = 777; }, ranged, drask::SUCCESSED,
       "received more than its range"},
      {"error page for the slices", [](Resource& r) { r.get_status = 404; }, ranged, drask::SLICE_DOWNLOAD_FAILED,
       "unexpected response, code: 404"},
      {"HEAD not allowed", [](Resource& r) { r.head_status = 405; }, none, drask::FETCH_FILE_INFO_FAILED,
       "Fetch file size failed.\n"},
      {"GET probe where HEAD is refused", [](Resource& r) { r.head_status = 405; },
       [](Drask& d) { d.setFetchFileInfoHead(false); }, drask::SUCCESSED, ""},
      {"slow body", [](Resource& r) { r.chunk = 30000, r.delay_ms = 20; }, ranged, drask::SUCCESSED, ""},
      {"low speed abort", [](Resource& r) { r.chunk = 100, r.delay_ms = 400; },
       [](Drask& d) { d.setMinSpeed(1000, 1), d.setSliceMaxFailedTimes(1); }, drask::SLICE_DOWNLOAD_FAILED,
       "download failed 28("},
      {"option refused by libcurl is named, set-up goes on", [](Resource&) {}, [](Drask& d) { d.setMinSpeed(-5, 1); },
       drask::SUCCESSED,
       "curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, slice_manager_->options()->min_speed) failed, return: 43.\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a message left by an earlier row could satisfy the check of the current one.
    msgs_.Clear();
    Resource r;
    r.body = body;
    c.setup(r);
    std::string path = "/f" + std::to_string(n++);
    server_.Set(path, r);
    Drask d;
    // Every download that succeeds also passes a hash taken while its slices were written,
    // dropped and fetched again.
    d.setHash(HashType::kMd5, drask::detail::HashBytes(HashType::kMd5, body));
    c.options(d);
    // n was already raised when the path was built, so path /f0 goes with target f1, /f1 with f2,
    // and so on.
    std::string target = Target(Numbered("f", n));
    Result got = Download(d, path, target);
    EXPECT_EQ(got, c.expected) << drask::GetResultString(got);
    if (*c.message) {
      EXPECT_TRUE(msgs_.Has(c.message)) << msgs_.text();
    }
    if (got == drask::SUCCESSED) {
      // Comparing the whole content shows that retried, surplus or unranged bytes did not end up
      // in the wrong place.
      EXPECT_EQ(ReadFile(target), body);
    } else if (got == drask::SLICE_DOWNLOAD_FAILED) {
      // Nothing wrong reaches the target; what was received stays for a later resume.
      EXPECT_FALSE(fs::exists(target));
      EXPECT_TRUE(fs::exists(target + ".drask"));
      EXPECT_TRUE(fs::exists(target + ".efdindex"));
      std::string tmp = ReadFile(target + ".drask");
      // The index file is a magic text of 29 characters followed directly by JSON, so the parser
      // must start after the magic.
      auto index = nlohmann::json::parse(ReadFile(target + ".efdindex").substr(29));
      for (const auto& s : index["slices"]) {
        int64_t b = s["begin"], cap = s["capacity"];
        // begin is an offset in the whole file, and capacity counts the bytes from there that the
        // index vouches for. Bytes past that count may be anything, so only this part is compared.
        // substr throws if begin lies beyond the end of the temporary file.
        EXPECT_EQ(tmp.substr(b, cap), body.substr(b, cap));
      }
    }
  }
  // Retries are bounded: no range of the always-dropping server was asked for more than
  // three times, and the one that ran out of tries ended the download.
  std::map<std::string, int> per_range;
  // Each request for a slice repeats the same Range text, so counting equal texts gives the number
  // of tries for each slice.
  for (const auto& range : server_.GetRanges("/f1")) ++per_range[range];
  int most = 0;
  for (const auto& [range, times] : per_range) most = std::max(most, times);
  // An exact count: one first try and two retries. A lower maximum would mean that the engine gave
  // up early.
  EXPECT_EQ(most, 3);
  // The refused-range probe went out twice (one retry) and then gave up.
  EXPECT_EQ(server_.Count("HEAD", "/f8"), 2);
  // With HEAD refused the engine does not turn to GET on its own. The following row gets its file
  // only because it calls setFetchFileInfoHead(false).
  EXPECT_EQ(server_.Count("GET", "/f8"), 0);
}

// The chain is /a, then /b, then /store/file.bin. The first Location is a bare path and the second
// a full URL, so both forms have to be resolved.
TEST_F(DraskEngineTest, RedirectedDownloadFetchesSlicesFromTheFinalUrl) {
  Resource f;
  f.body = RandomBytes(250000, 9);
  server_.Set("/store/file.bin", f);
  Resource a;
  a.redirect_status = 302;
  a.location = "/b";
  server_.Set("/a", a);
  Resource b;
  b.redirect_status = 301;
  b.location = server_.Url("/store/file.bin");
  server_.Set("/b", b);
  Drask d;
  // A count fixes the number of slices whatever the thread number: four slices of 62500 bytes are
  // fetched by two threads, which gives the four ranges below.
  d.setSlicePolicy(SlicePolicy::kFixedCount, 4);
  d.setThreadNum(2);
  ASSERT_EQ(Download(d, "/a", Target()), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), f.body);
  EXPECT_EQ(server_.GetRanges("/store/file.bin").size(), 4u);
  // Slices go straight to the address that the probe ended at. Sending them to /a would repeat the
  // redirects for each slice.
  EXPECT_EQ(server_.Count("GET", "/a"), 0);
  EXPECT_TRUE(msgs_.Has("Redirect URL: " + server_.Url("/store/file.bin") + ".\n"));
}

TEST_F(DraskEngineTest, EmptyAndUnknownSizeFiles) {
  // A resource left at its defaults has an empty body. The engine must still create the target,
  // although there is no byte to fetch.
  Resource empty;
  server_.Set("/empty", empty);
  Drask d;
  ASSERT_EQ(Download(d, "/empty", Target("e.bin")), drask::SUCCESSED);
  EXPECT_TRUE(fs::exists(Target("e.bin")));
  EXPECT_EQ(fs::file_size(Target("e.bin")), 0u);
  EXPECT_FALSE(fs::exists(Target("e.bin") + ".drask"));
  EXPECT_FALSE(fs::exists(Target("e.bin") + ".efdindex"));

  Resource unknown;
  unknown.body = RandomBytes(100000, 5);
  unknown.no_length = true;
  // Five pieces of 20000 bytes with 150 ms between them keep the transfer going long enough for a
  // progress report to arrive.
  unknown.chunk = 20000;
  unknown.delay_ms = 150;
  server_.Set("/u", unknown);
  // Atomic because the progress functor may run on another thread than the test.
  std::atomic<int64_t> total{0};
  std::atomic<int> reports{0};
  Drask u;
  u.setVerboseFunctor(msgs_.Functor());
  auto f = u.start(server_.Url("/u"), Target("u.bin"), nullptr, [&](int64_t t, int64_t) {
    total = t;
    ++reports;
  });
  // With neither a size nor a hash the engine cannot tell a complete body from a cut one. It says
  // so in the result and leaves the bytes in the temporary file instead of moving them to the
  // target.
  EXPECT_EQ(f.get(), drask::NOT_CLEARLY_RESULT);
  EXPECT_GT(reports.load(), 0);
  // A total of -1 is how the progress functor learns that the size is unknown.
  EXPECT_EQ(total.load(), -1);
  EXPECT_FALSE(fs::exists(Target("u.bin")));
  EXPECT_EQ(ReadFile(Target("u.bin") + ".drask"), unknown.body);

  // A hash confirms a file of unknown size.
  Drask h;
  h.setHash(HashType::kMd5, drask::detail::HashBytes(HashType::kMd5, unknown.body));
  // The target is the same as before, so the temporary file of the earlier run is still there. The
  // exact comparison below shows that its bytes were not kept in front of the new ones.
  ASSERT_EQ(Download(h, "/u", Target("u.bin")), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(Target("u.bin")), unknown.body);
}

TEST_F(DraskEngineTest, HashChecks) {
  const std::string digits = "123456789";
  Resource r;
  r.body = digits;
  server_.Set("/d", r);
  struct Case {
    HashType type;
    std::string value;
    HashPolicy policy;
    Result expected;
  };
  // A value outside the named types. setHash gives no result to check, so the refusal shows only
  // as the result of the download.
  const HashType kUnknownType = static_cast<HashType>(7);
  const Case cases[] = {
      // standard CRC-32 check value, capitals
      {HashType::kCrc32, "CBF43926", HashPolicy::kAlways, drask::SUCCESSED},
      {HashType::kMd5, drask::detail::HashBytes(HashType::kMd5, digits), HashPolicy::kAlways, drask::SUCCESSED},
      {HashType::kSha1, Upper(drask::detail::HashBytes(HashType::kSha1, digits)), HashPolicy::kAlways,
       drask::SUCCESSED},
      {HashType::kSha256, drask::detail::HashBytes(HashType::kSha256, digits), HashPolicy::kAlways, drask::SUCCESSED},
      {HashType::kMd5, std::string(32, '0'), HashPolicy::kAlways, drask::HASH_VERIFY_NOT_PASS},
      // known size: this policy computes nothing
      {HashType::kMd5, std::string(32, '0'), HashPolicy::kUnknownSizeOnly, drask::SUCCESSED},
      {HashType::kMd5, std::string(32, '0'), HashPolicy::kNever, drask::SUCCESSED},
      {kUnknownType, "00", HashPolicy::kAlways, drask::CALCULATE_HASH_FAILED},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The trace takes the value of n at this point, so raising n further down does not change the
    // number printed on a failure.
    SCOPED_TRACE(n);
    Drask d;
    d.setHash(c.type, c.value);
    ASSERT_EQ(d.setHashPolicy(c.policy), drask::SUCCESSED);
    std::string target = Target(Numbered("h", n++));
    EXPECT_EQ(Download(d, "/d", target), c.expected);
    // Exactly one of the two files exists afterwards: the target after a success, the temporary
    // file after a failed check.
    EXPECT_EQ(fs::exists(target), c.expected == drask::SUCCESSED);
    EXPECT_EQ(fs::exists(target + ".drask"), c.expected != drask::SUCCESSED);
  }
}

// The digest of the finished file reaches the caller, taken while the slices were written
// (or read again when the file was complete from an earlier run), and only for a file
// that is moved into place.
TEST_F(DraskEngineTest, DigestOfTheFinishedFileReachesTheCaller) {
  // 700000 bytes in slices of 100000 makes seven slices for three threads, so slices can finish
  // out of order while the digest must still be that of the file read from front to back.
  const std::string body = RandomBytes(700000, 9);
  Resource r;
  r.body = body;
  server_.Set("/d", r);
  Resource empty;
  server_.Set("/empty", empty);
  struct Case {
    const char* name;
    const char* path;
    HashType type;
    std::string expected_value;  // hash_value to check ("" = none)
    Result result;
    std::string digest;  // "" = the functor is not called
  };
  const std::string md5 = drask::detail::HashBytes(HashType::kMd5, body);
  const std::string sha = drask::detail::HashBytes(HashType::kSha256, body);
  const Case cases[] = {
      {"md5, nothing checked", "/d", HashType::kMd5, "", drask::SUCCESSED, md5},
      {"sha256, checked too", "/d", HashType::kSha256, Upper(sha), drask::SUCCESSED, sha},
      {"crc32, nothing checked", "/d", HashType::kCrc32, "", drask::SUCCESSED,
       drask::detail::HashBytes(HashType::kCrc32, body)},
      {"wrong expected value", "/d", HashType::kMd5, std::string(32, '0'), drask::HASH_VERIFY_NOT_PASS, ""},
      {"empty file", "/empty", HashType::kMd5, "", drask::SUCCESSED, drask::detail::HashBytes(HashType::kMd5, "")},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drask d;
    ASSERT_EQ(d.setThreadNum(3), drask::SUCCESSED);
    ASSERT_EQ(d.setSlicePolicy(SlicePolicy::kFixedSize, 100000), drask::SUCCESSED);
    d.setDiskCacheSize(64 * 1024);
    d.setHash(c.type, c.expected_value);
    std::mutex mu;
    // A list rather than a single string, so that a functor called twice would show.
    std::vector<std::string> digests;
    d.setDigestFunctor([&](const std::string& digest) {
      std::lock_guard<std::mutex> g(mu);
      digests.push_back(digest);
    });
    const std::string target = Target(Numbered("d", n++));
    EXPECT_EQ(Download(d, c.path, target), c.result);
    std::lock_guard<std::mutex> g(mu);
    // Expects one digest or none. In the sha256 row the expected value was given in capitals, yet
    // the digest arrives in the form HashBytes returns and does not echo what the caller passed.
    EXPECT_EQ(digests, c.digest.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.digest});
  }

  // A file left complete but unchecked by an earlier run is read again for its digest.
  Drask first;
  // A hash that does not match is a simple way to leave a complete temporary file and its index
  // behind.
  first.setHash(HashType::kMd5, std::string(32, '0'));
  const std::string target = Target("again.bin");
  ASSERT_EQ(Download(first, "/d", target), drask::HASH_VERIFY_NOT_PASS);
  const size_t fetched = server_.GetRanges("/d").size();
  Drask second;
  std::string digest;
  // This engine gets no setHash call, and the digest still has to equal the MD5 of the body, so
  // MD5 is the type used when none is chosen.
  second.setDigestFunctor([&](const std::string& d) { digest = d; });
  ASSERT_EQ(Download(second, "/d", target), drask::SUCCESSED);
  EXPECT_EQ(digest, md5);
  EXPECT_EQ(server_.GetRanges("/d").size(), fetched);  // nothing fetched by the second run
}

// Three engines run one after the other on the same target. The first two carry a wrong hash and
// the third the right one, so the bytes kept by the first run are judged anew each time.
TEST_F(DraskEngineTest, WrongHashKeepsFilesAndIsNotForgottenOnRerun) {
  Resource r;
  r.body = RandomBytes(200000, 11);
  server_.Set("/w", r);
  {
    Drask d;
    d.setHash(HashType::kMd5, std::string(32, 'a'));
    EXPECT_EQ(Download(d, "/w", Target()), drask::HASH_VERIFY_NOT_PASS);
  }
  EXPECT_TRUE(fs::exists(Target() + ".drask"));
  EXPECT_TRUE(fs::exists(Target() + ".efdindex"));
  // Taken after the first run and compared at the end, so it covers both reruns: neither may send
  // a GET.
  int gets = server_.Count("GET", "/w");
  {
    // Every slice is on disk: the rerun fetches nothing, and still checks.
    Drask d;
    d.setHash(HashType::kMd5, std::string(32, 'a'));
    EXPECT_EQ(Download(d, "/w", Target()), drask::HASH_VERIFY_NOT_PASS);
    EXPECT_TRUE(msgs_.Has("All of slices have been downloaded.\n"));
  }
  {
    Drask d;
    d.setHash(HashType::kMd5, drask::detail::HashBytes(HashType::kMd5, r.body));
    // The kept bytes were right all along and only the expected hash was wrong, so the right hash
    // is enough to finish without a new transfer.
    EXPECT_EQ(Download(d, "/w", Target()), drask::SUCCESSED);
  }
  EXPECT_EQ(server_.Count("GET", "/w"), gets);
  EXPECT_EQ(ReadFile(Target()), r.body);
}

TEST_F(DraskEngineTest, ContentMd5AsFinalCheck) {
  Resource r;
  r.body = RandomBytes(5000, 2);
  // The server's value is given as hex here and as base64 further down. The engine has to accept
  // both spellings of the same digest.
  r.content_md5 = drask::detail::HashBytes(HashType::kMd5, r.body);
  server_.Set("/hex", r);
  r.content_md5 = "1B2M2Y8AsgTpgAmY7PhCfg==";  // base64 of the MD5 of nothing: wrong here
  server_.Set("/wrong", r);
  // One engine runs all three downloads in turn, so the failed check in the middle must not affect
  // the one after it. No setHash call is made: the verdict rests on the server's value.
  Drask d;
  d.setContentMd5Check(true);
  EXPECT_EQ(Download(d, "/hex", Target("x1")), drask::SUCCESSED);
  EXPECT_EQ(Download(d, "/wrong", Target("x2")), drask::HASH_VERIFY_NOT_PASS);
  Resource b64;
  b64.body = "x";
  b64.content_md5 = "ndTkYSaMgDT1yFZOFVxnpg==";  // base64 MD5 of "x"
  server_.Set("/b64", b64);
  EXPECT_EQ(Download(d, "/b64", Target("x3")), drask::SUCCESSED);
}

TEST_F(DraskEngineTest, RenameOntoADirectoryFailsAndKeepsTheDownload) {
  Resource r;
  r.body = RandomBytes(10000);
  server_.Set("/r", r);
  // Creates a directory at the target path with another one inside it. A file cannot be renamed
  // onto a directory, so the last step fails after the whole transfer has succeeded.
  fs::create_directories(Target() + "/occupied");
  Drask d;
  EXPECT_EQ(Download(d, "/r", Target()), drask::RENAME_TMP_FILE_FAILED);
  EXPECT_TRUE(msgs_.Has("Rename file failed, GLE: "));
  // The finished bytes must outlive the failed rename, so that the caller can clear the path and
  // run again.
  EXPECT_EQ(ReadFile(Target() + ".drask"), r.body);
  EXPECT_TRUE(fs::exists(Target() + ".efdindex"));
}

// --- resume index -----------------------------------------------------------------------------

struct IndexCase {
  const char* name;
  // Edits the index JSON text (after the magic) or the whole file.
  std::function<std::string(const std::string& magic, nlohmann::json j, const std::string& tmp)> make;
  // Whether slice 1 is taken from disk. The test judges this by the ranges that the server was
  // asked for.
  bool resumed;
  const char* message;
};

TEST_F(DraskEngineTest, ResumeIndexIsTakenOverOnlyWhenItFits) {
  const std::string body = RandomBytes(400000, 21);
  Resource r;
  r.body = body;
  // The index below says ABC and one row says zzz. The content MD5 check is not switched on in
  // this test, so neither difference may prevent a resume.
  r.content_md5 = "abc";
  server_.Set("/i", r);
  const std::string magic = "DRASK:EASY-FILE-DOWNLOAD(2.0)";
  // Each row receives its own copy of a valid index and changes one thing, so a refusal can be
  // traced to that one change.
  const IndexCase cases[] = {
      {"valid", [](const std::string& m, nlohmann::json j, const std::string&) { return m + j.dump(); }, true,
       "Load exist slice success.\n"},
      {"other version",
       [](const std::string&, nlohmann::json j, const std::string&) {
         // The same length as the valid magic, with only the version digit different, so the text
         // itself has to be compared and not just its length.
         return "DRASK:EASY-FILE-DOWNLOAD(1.0)" + j.dump();
       },
       false, ""},
      {"too short", [](const std::string&, nlohmann::json, const std::string&) { return std::string("DRASK:EASY"); },
       false, ""},
      {"no capacity",
       [](const std::string& m, nlohmann::json j, const std::string&) {
         // The array counts from zero, so this is the second slice, the one whose index field is
         // 2.
         j["slices"][1].erase("capacity");
         return m + j.dump();
       },
       false, "Load exist slice exception: "},
      {"not json", [](const std::string& m, nlohmann::json, const std::string&) { return m + "{oops"; }, false,
       "Load exist slice exception: "},
      {"size changed",
       [](const std::string& m, nlohmann::json j, const std::string&) {
         j["file_size"] = 123;
         return m + j.dump();
       },
       false, "File size has changed, tmp file expired: 123 -> 400000.\n"},
      {"content md5 changed, check off",
       [](const std::string& m, nlohmann::json j, const std::string&) {
         j["content_md5"] = "zzz";
         return m + j.dump();
       },
       true, "Load exist slice success.\n"},
      {"other url",
       [](const std::string& m, nlohmann::json j, const std::string&) {
         j["url"] = "http://127.0.0.1:1/other";
         return m + j.dump();
       },
       false, ""},
      {"other redirect url",
       [](const std::string& m, nlohmann::json j, const std::string&) {
         j["redirect_url"] = "http://127.0.0.1:1/other";
         return m + j.dump();
       },
       false, ""},
      {"temporary file elsewhere",
       [](const std::string& m, nlohmann::json j, const std::string& tmp) {
         // That path holds a complete and correct body, so a resume from it would look tempting.
         // The engine must stay with its own temporary file.
         j["target_tmp_file_path"] = tmp + ".elsewhere";
         return m + j.dump();
       },
       false, ""},
      {"capacity beyond its slice",
       [](const std::string& m, nlohmann::json j, const std::string&) {
         // Slice 1 runs from 0 to 199999 and so holds 200000 bytes. A capacity of 250000 would
         // claim bytes that belong to slice 2.
         j["slices"][0]["capacity"] = 250000;
         return m + j.dump();
       },
       false, "Load exist slice exception: "},
      {"slices overlap",
       [](const std::string& m, nlohmann::json j, const std::string&) {
         // Offset 100 lies inside slice 1, which ends at 199999, so the two slices would both own
         // the bytes from there on.
         j["slices"][1]["begin"] = 100;
         return m + j.dump();
       },
       false, "Load exist slice exception: "},
      {"expired",
       [](const std::string& m, nlohmann::json j, const std::string&) {
         // Read as seconds since 1970 this is far older than the 3600 seconds allowed below, while
         // the other rows carry the present time.
         j["update_time"] = 1000;
         return m + j.dump();
       },
       false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = Target(Numbered("r", n++));
    std::string tmp = target + ".drask";
    // Slice 1 is on disk; slice 2 holds junk that no capacity covers.
    std::string content = body.substr(0, 200000) + std::string(200000, 'J');
    // If slice 2 were wrongly counted as present, the junk would reach the target and the
    // comparison with body would fail.
    WriteFile(tmp, content);
    WriteFile(tmp + ".elsewhere", body);
    // end is inclusive: 0 to 199999 is 200000 bytes, and a capacity of 200000 therefore means that
    // the slice is complete.
    nlohmann::json j = {{"update_time", static_cast<int64_t>(time(nullptr))},
                        {"file_size", 400000},
                        {"content_md5", "ABC"},
                        {"url", server_.Url("/i")},
                        {"redirect_url", server_.Url("/i")},
                        {"target_tmp_file_path", tmp},
                        {"slices",
                         {{{"index", 1}, {"begin", 0}, {"end", 199999}, {"capacity", 200000}},
                          {{"index", 2}, {"begin", 200000}, {"end", 399999}, {"capacity", 0}}}}};
    WriteFile(target + ".efdindex", c.make(magic, j, tmp));
    Drask d;
    // The same slice size as in the index, so a fresh start asks for two ranges and a resume for
    // one.
    d.setSlicePolicy(SlicePolicy::kFixedSize, 200000);
    d.setTmpFileExpiredTime(3600);
    // Messages of this row only, so that a text logged for an earlier row cannot satisfy the check
    // below.
    Messages own;
    d.setVerboseFunctor(own.Functor());
    // All rows share /i and the server's list keeps growing. The ranges from this position on
    // belong to the current row.
    size_t before = server_.GetRanges("/i").size();
    ASSERT_EQ(d.start(server_.Url("/i"), target).get(), drask::SUCCESSED) << own.text();
    EXPECT_EQ(ReadFile(target), body);
    auto ranges = server_.GetRanges("/i");
    std::vector<std::string> asked(ranges.begin() + static_cast<long>(before), ranges.end());
    if (c.resumed) {
      // Only the missing second half is fetched. Asking for the first half as well would mean that
      // the index was ignored.
      EXPECT_EQ(asked, std::vector<std::string>{"bytes=200000-399999"});
    } else {
      EXPECT_EQ(asked.size(), 2u);
    }
    if (*c.message) {
      EXPECT_NE(own.text().find(c.message), std::string::npos) << own.text();
    }
    // The decoy file must be left as it was, even in the row whose index names it.
    EXPECT_EQ(ReadFile(tmp + ".elsewhere"), body);
  }

  // The temporary file is gone while the index remains: a fresh start.
  std::string target = Target("gone");
  // The index claims that all 400000 bytes are present, but no temporary file was written for this
  // target. The final comparison passes only if the engine fetches the body instead of believing
  // the index.
  nlohmann::json j = {{"update_time", 0},
                      {"file_size", 400000},
                      {"content_md5", ""},
                      {"url", server_.Url("/i")},
                      {"redirect_url", server_.Url("/i")},
                      {"target_tmp_file_path", target + ".drask"},
                      {"slices", {{{"index", 1}, {"begin", 0}, {"end", 399999}, {"capacity", 400000}}}}};
  WriteFile(target + ".efdindex", magic + j.dump());
  Drask d;
  EXPECT_EQ(d.start(server_.Url("/i"), target).get(), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(target), body);
}

TEST_F(DraskEngineTest, IndexWrittenByTheEngineHasTheDocumentedLayout) {
  Resource r;
  r.body = RandomBytes(300000, 4);
  // Each slice takes five seconds, so the first progress report (after 500 ms) comes while
  // every slice still runs: the stops below find them all partial.
  r.chunk = 1000;
  r.delay_ms = 50;
  server_.Set("/s", r);
  Drask d;
  d.setSlicePolicy(SlicePolicy::kFixedSize, 100000);
  // Under this policy a slice cut short by a stop keeps the bytes it already has, which the checks
  // on capacity below rely on.
  d.setSliceCachePolicy(drask::SliceCachePolicy::kDiscardFailed);
  d.setThreadNum(3);
  ProgressSeen seen;
  auto f = d.start(server_.Url("/s"), Target(), nullptr, seen.Functor());
  // Stopping before any byte has been reported could leave nothing to keep, and the check on kept
  // would then fail.
  ASSERT_TRUE(seen.WaitForBytes(1));
  d.stop();
  EXPECT_EQ(f.get(), drask::CANCELED);
  std::string raw = ReadFile(Target() + ".efdindex");
  // An assertion and not an expectation, because the substr and the parse that follow need text
  // after the 29 characters of magic.
  ASSERT_GT(raw.size(), 29u);
  EXPECT_EQ(raw.substr(0, 29), "DRASK:EASY-FILE-DOWNLOAD(2.0)");
  std::string text = raw.substr(29);
  EXPECT_EQ(text.find(' '), std::string::npos);
  // rfind with position 0 looks only at the start, so this means "begins with". nlohmann::json
  // writes keys in alphabetical order, which puts content_md5 first here and begin before capacity
  // in each slice.
  EXPECT_EQ(text.rfind("{\"content_md5\":", 0), 0u);
  auto j = nlohmann::json::parse(text);
  EXPECT_EQ(j["file_size"], 300000);
  EXPECT_EQ(j["url"], server_.Url("/s"));
  EXPECT_EQ(j["target_tmp_file_path"], Target() + ".drask");
  EXPECT_NE(text.find("{\"begin\":0,\"capacity\":"), std::string::npos);
  // Partial ranges survive a stop under cache policy 1, and they are really on disk.
  std::string tmp = ReadFile(Target() + ".drask");
  int64_t kept = 0;
  for (const auto& s : j["slices"]) {
    int64_t b = s["begin"], cap = s["capacity"];
    kept += cap;
    EXPECT_EQ(tmp.substr(b, cap), r.body.substr(b, cap));
  }
  // Without this the loop would pass even if each capacity were 0, since empty strings compare
  // equal.
  EXPECT_GT(kept, 0);

  // Policy 0 drops what the running slices had.
  Drask z;
  // No cache policy is set on this engine, so it shows the default behaviour.
  z.setSlicePolicy(SlicePolicy::kFixedSize, 100000);
  z.setThreadNum(3);
  ProgressSeen seen_z;
  auto g = z.start(server_.Url("/s"), Target("z"), nullptr, seen_z.Functor());
  ASSERT_TRUE(seen_z.WaitForBytes(1));
  z.stop();
  EXPECT_EQ(g.get(), drask::CANCELED);
  auto jz = nlohmann::json::parse(ReadFile(Target("z") + ".efdindex").substr(29));
  for (const auto& s : jz["slices"]) EXPECT_EQ(s["capacity"], 0);

  // And the stopped download resumes to the right file.
  Drask again;
  r.chunk = 0;
  r.delay_ms = 0;
  // The body is unchanged and only the pacing is removed, so the size and the address still fit
  // the index left by the first stop.
  server_.Set("/s", r);
  again.setSlicePolicy(SlicePolicy::kFixedSize, 100000);
  EXPECT_EQ(again.start(server_.Url("/s"), Target()).get(), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), r.body);
}

// --- the facade ------------------------------------------------------------------------------

TEST_F(DraskEngineTest, StartRejectsBadArgumentsThroughBothChannels) {
  const std::string dir = dir_.path().string();
  struct Case {
    std::string url;
    std::string target;
    Result expected;
  };
  // The refused targets end in a slash or backslash, contain one of ? * : |, name a parent
  // directory, or are empty. The first row has a good path, so its result can only come from the
  // empty URL.
  const Case cases[] = {
      {"", dir + "/a", drask::INVALID_URL},
      {"http://x/", dir + "/", drask::INVALID_TARGET_FILE_PATH},
      {"http://x/", dir + "\\", drask::INVALID_TARGET_FILE_PATH},
      {"http://x/", dir + "/a?.bin", drask::INVALID_TARGET_FILE_PATH},
      {"http://x/", dir + "/a*b", drask::INVALID_TARGET_FILE_PATH},
      {"http://x/", dir + "/c:d", drask::INVALID_TARGET_FILE_PATH},
      {"http://x/", dir + "/a|b", drask::INVALID_TARGET_FILE_PATH},
      {"http://x/", dir + "/..", drask::INVALID_TARGET_FILE_PATH},
      {"http://x/", "", drask::INVALID_TARGET_FILE_PATH},
  };
  for (const auto& c : cases) {
    Drask d;
    // A promise also counts the calls: a second set_value would throw. If the callback did not run
    // at all, the get below would block.
    std::promise<Result> via;
    auto f = d.start(c.url, c.target, [&via](Result r) { via.set_value(r); });
    EXPECT_EQ(f.get(), c.expected) << c.target;
    EXPECT_EQ(via.get_future().get(), c.expected) << c.target;
    EXPECT_EQ(d.state(), State::kIdle);
  }
}

// A plain TEST without the fixture, because setters need neither a server nor a directory.
TEST(DraskSetters, PolicySettersTakeOnlyTheNamedValues) {
  struct Case {
    const char* name;
    std::function<Result(Drask&)> set;
    Result expected;
    // Looks at the stored options after the call. For a refused value it expects the default,
    // which shows that a bad call leaves no half-made change behind.
    std::function<bool(const drask::Options&)> stored;
  };
  // The rows named "unnamed" cast 3 and -1 to the enum types. C++ lets such values through, so the
  // setters have to check them at run time.
  const Case cases[] = {
      {"fixed size", [](Drask& d) { return d.setSlicePolicy(SlicePolicy::kFixedSize, 4096); }, drask::SUCCESSED,
       [](const drask::Options& o) {
         return o.slice_policy == SlicePolicy::kFixedSize && o.slice_policy_value == 4096;
       }},
      {"fixed count", [](Drask& d) { return d.setSlicePolicy(SlicePolicy::kFixedCount, 3); }, drask::SUCCESSED,
       [](const drask::Options& o) { return o.slice_policy == SlicePolicy::kFixedCount && o.slice_policy_value == 3; }},
      {"size of zero", [](Drask& d) { return d.setSlicePolicy(SlicePolicy::kFixedSize, 0); },
       drask::INVALID_SLICE_POLICY, [](const drask::Options& o) { return o.slice_policy == SlicePolicy::kAutomatic; }},
      {"unnamed slice policy", [](Drask& d) { return d.setSlicePolicy(static_cast<SlicePolicy>(3), 5); },
       drask::INVALID_SLICE_POLICY, [](const drask::Options& o) { return o.slice_policy == SlicePolicy::kAutomatic; }},
      {"hash never", [](Drask& d) { return d.setHashPolicy(HashPolicy::kNever); }, drask::SUCCESSED,
       [](const drask::Options& o) { return o.hash_policy == HashPolicy::kNever; }},
      {"unnamed hash policy", [](Drask& d) { return d.setHashPolicy(static_cast<HashPolicy>(-1)); },
       drask::INVALID_HASH_POLICY, [](const drask::Options& o) { return o.hash_policy == HashPolicy::kAlways; }},
  };
  for (const auto& c : cases) {
    // A new engine for each row, because the refused rows are compared with the defaults.
    Drask d;
    EXPECT_EQ(c.set(d), c.expected) << c.name;
    EXPECT_TRUE(c.stored(d.options())) << c.name;
  }
}

TEST_F(DraskEngineTest, StartTrimsTheUrlAndMakesThePathAbsolute) {
  Resource r;
  r.body = "abc";
  server_.Set("/t", r);
  fs::create_directories(dir_.path() / "sub");
  fs::path old = fs::current_path();
  // The working directory belongs to the whole process. It is put back after the download has
  // ended and before the first check.
  fs::current_path(dir_.path());
  Drask d;
  // The literal holds a single backslash. Read as a separator it gives sub/x/../t.bin, which
  // shortens to sub/t.bin. The directory x does not exist, so the path has to be shortened as text
  // and not by walking it.
  auto f = d.start("  " + server_.Url("/t") + "  ", "sub\\x/../t.bin");
  Result res = f.get();
  fs::current_path(old);
  EXPECT_EQ(res, drask::SUCCESSED);
  EXPECT_EQ(d.options().url, server_.Url("/t"));
  EXPECT_EQ(d.options().target_file_path, (dir_.path() / "sub" / "t.bin").string());
  EXPECT_EQ(ReadFile(dir_.path() / "sub" / "t.bin"), "abc");
}

TEST_F(DraskEngineTest, SecondStartWhileRunningIsRefused) {
  Resource r;
  r.body = RandomBytes(60000);
  // The pacing holds the transfer open while the refused calls below are made.
  r.chunk = 10000;
  r.delay_ms = 100;
  server_.Set("/slow", r);
  Drask d;
  auto first = d.start(server_.Url("/slow"), Target());
  ASSERT_TRUE(WaitFor([&] { return d.state() == State::kDownloading; }));
  // The refused start hands back a future that is ready at once, so this get does not wait for the
  // first download.
  EXPECT_EQ(d.start(server_.Url("/slow"), Target("other")).get(), drask::ALREADY_DOWNLOADING);
  EXPECT_EQ(d.setThreadNum(2), drask::ALREADY_DOWNLOADING);
  // The range is checked before the running state: 0 and 101 are called invalid even now, while
  // the valid value 2 is refused only because a download is running.
  EXPECT_EQ(d.setThreadNum(0), drask::INVALID_THREAD_NUM);
  EXPECT_EQ(d.setThreadNum(101), drask::INVALID_THREAD_NUM);
  EXPECT_EQ(first.get(), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), r.body);
  EXPECT_FALSE(fs::exists(Target("other") + ".drask"));
  // 100 is the highest number accepted, and after the first download has ended the setter works
  // again.
  EXPECT_EQ(d.setThreadNum(100), drask::SUCCESSED);
}

TEST_F(DraskEngineTest, PauseResumeStopAndStartAgain) {
  Resource r;
  r.body = RandomBytes(200000, 8);
  r.chunk = 5000;
  r.delay_ms = 30;
  server_.Set("/p", r);
  Drask d;
  std::atomic<int64_t> done{0};
  std::atomic<int> speed_reports{0};
  d.setVerboseFunctor(msgs_.Functor());
  auto f = d.start(
      server_.Url("/p"), Target(), nullptr, [&](int64_t, int64_t c) { done = c; }, [&](int64_t) { ++speed_reports; });
  // Waits for the transfer itself, so that the pause does not fall into the size probe.
  ASSERT_TRUE(WaitFor([&] { return msgs_.Has("Start downloading.\n"); }));
  d.pause();
  EXPECT_EQ(d.state(), State::kPaused);
  // A second pause changes nothing and does not act as a toggle.
  d.pause();
  EXPECT_EQ(d.state(), State::kPaused);
  d.resume();
  EXPECT_EQ(d.state(), State::kDownloading);
  ASSERT_TRUE(WaitFor([&] { return done.load() > 0 && speed_reports.load() > 0; }));
  d.stop();
  // stop does not wait for the worker: the state is idle at once, while the first future is
  // collected only after the next start.
  EXPECT_EQ(d.state(), State::kIdle);
  // A start right after stop is accepted and runs once the old worker is done.
  r.chunk = 0;
  r.delay_ms = 0;
  server_.Set("/p", r);
  // Both runs share one target, so the new one must not touch the temporary file until the old
  // worker has let go of it.
  auto g = d.start(server_.Url("/p"), Target());
  EXPECT_EQ(f.get(), drask::CANCELED);
  EXPECT_EQ(g.get(), drask::SUCCESSED);
  EXPECT_EQ(ReadFile(Target()), r.body);
}

TEST_F(DraskEngineTest, StopDuringProbeAndDestroyWhileRunning) {
  // A server that accepts but never answers: only a stop ends the probe.
  int port = FreePort();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  // No accept call follows. The kernel completes the handshake for connections in the backlog, so
  // the engine connects, sends its request and waits for an answer.
  listen(fd, 4);
  // Declared outside both blocks, so that the result can still be read after the engine is gone.
  std::shared_future<Result> f;
  {
    Drask d;
    f = d.start("http://127.0.0.1:" + std::to_string(port) + "/hang", Target());
    ASSERT_TRUE(WaitFor([&] { return d.state() == State::kDownloading; }));
    // The state is already kDownloading during the probe. The pause gives the probe time to
    // connect, so the stop meets a request that is waiting for its reply.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    d.stop();
    EXPECT_EQ(f.get(), drask::CANCELED);
  }
  Resource r;
  r.body = RandomBytes(100000);
  r.chunk = 1000;
  r.delay_ms = 50;
  server_.Set("/long", r);
  // Starts as a success so that only a callback run can turn it into CANCELED. A plain variable is
  // enough because the destructor returns after the worker is done.
  Result seen = drask::SUCCESSED;
  {
    Drask d;
    f = d.start(server_.Url("/long"), Target("long"), [&seen](Result res) { seen = res; });
    // The temporary file shows that the engine is past the probe, so this part covers destruction
    // in the middle of a transfer.
    ASSERT_TRUE(WaitFor([&] { return fs::exists(Target("long") + ".drask"); }));
  }  // the destructor stops and waits
  EXPECT_EQ(seen, drask::CANCELED);
  EXPECT_EQ(f.get(), drask::CANCELED);
  close(fd);
}

// The result callback may destroy its engine: nothing waits on itself, and the process's job
// runner still joins the worker.
TEST_F(DraskEngineTest, DestroyedFromItsResultCallback) {
  Resource r;
  r.body = RandomBytes(50000, 9);
  server_.Set("/cb", r);
  // A raw pointer because the callback itself deletes the engine. A local object or an owning
  // pointer in the test would delete it a second time.
  auto* d = new Drask;
  std::promise<Result> seen;
  // The pointer is captured by value and is not used again after the delete. The promise belongs
  // to the test, so it can still be set when the engine no longer exists.
  auto f = d->start(server_.Url("/cb"), Target(), [d, &seen](Result res) {
    delete d;
    seen.set_value(res);
  });
  EXPECT_EQ(seen.get_future().get(), drask::SUCCESSED);
  // The future must keep its result although the engine that issued it has been destroyed.
  EXPECT_EQ(f.get(), drask::SUCCESSED);
  // With the engine gone its destructor cannot be relied on to wait for the worker, so the test
  // waits through the process-wide runner, for at most a minute.
  EXPECT_TRUE(base::JobRunner::Process().Wait({}, base::DeadlineIn(std::chrono::minutes(1))));
  EXPECT_TRUE(base::JobRunner::Process().Running().empty());
  EXPECT_EQ(ReadFile(Target()), r.body);
}

}  // namespace
}  // namespace drasktest
