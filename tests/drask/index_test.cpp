// The resume index (.efdindex): its bytes for given slice states, what the engine takes over
// from it, and what it refuses.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "drask/file_ops.h"
#include "drask/helpers.h"
#include "drask/slice_manager.h"
#include "support/temp_prefix.h"

namespace drasktest {
namespace {

using drask::Result;
using drask::detail::Slice;
using drask::detail::SliceManager;

// The text that stands before the JSON in an index file. Expected() and the hand-made indexes
// below both start with it.
constexpr char kMagic[] = "DRASK:EASY-FILE-DOWNLOAD(2.0)";
// The two addresses differ so that a mix-up of url and redirect_url in the index shows.
const std::string kUrl = "http://127.0.0.1:1/f";
const std::string kRedirect = "http://127.0.0.1:1/g";

// begin and end are inclusive and capacity counts the bytes already on disk, not the slice's size:
// {1, 0, 99, 40} is a 100-byte slice with 40 bytes done. An end of -1 means open-ended.
struct SliceState {
  int32_t index;
  int64_t begin;
  int64_t end;
  int64_t capacity;
};

// A download's options and temporary file in a folder of its own.
class IndexFixture : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so an option changed in one, such as
  // tmp_file_expired_time, does not reach the next.
  IndexFixture() {
    target_ = (dir_.path() / "t.bin").string();
    options_.url = kUrl;
    options_.target_file_path = target_;
  }

  // These suffixes repeat the names the engine derives from the target path; the tests find its
  // files through them.
  std::string Tmp() const { return target_ + ".drask"; }
  std::string IndexPath() const { return target_ + ".efdindex"; }

  // A manager with a temporary file of `file_size` bytes and the slices given.
  std::unique_ptr<SliceManager> Manager(int64_t file_size, const std::vector<SliceState>& slices) {
    auto m = std::make_unique<SliceManager>(&options_, kRedirect, &stop_);
    // The same checksum text stands in Expected() and in the LoadExistSlice call of
    // IndexIsReadBack, so change all three together.
    m->SetFileInfo(file_size, "0123abcd");
    EXPECT_EQ(m->GenerateSlices(true), drask::SUCCESSED);
    // GenerateSlices is called for its setup only. Its own division is thrown away so that each
    // test has exactly the slices it lists.
    m->slices().clear();
    for (const auto& s : slices) {
      // The slice is given a plain pointer to its manager, so do not keep a slice after the
      // manager is gone.
      m->slices().push_back(std::make_shared<Slice>(m.get(), s.index, s.begin, s.end, s.capacity));
    }
    return m;
  }

  // The index text with its time stamp fixed, so it can be compared whole.
  static std::string WithoutTime(const std::string& text) {
    // Only a stamp made of digits is replaced. A missing or oddly written one stays as it is and
    // makes the comparison fail.
    return std::regex_replace(text, std::regex("\"update_time\":[0-9]+"), "\"update_time\":0");
  }

  // The comparison is by exact text, so keys stand in alphabetical order, as nlohmann::json writes
  // them, and without spaces. A field added to the index must be added here at its sorted place.
  std::string Expected(int64_t file_size, const std::string& slices) const {
    return std::string(kMagic) + "{\"content_md5\":\"0123abcd\",\"file_size\":" + std::to_string(file_size) +
           ",\"redirect_url\":\"" + kRedirect + "\",\"slices\":" + slices + ",\"target_tmp_file_path\":\"" + Tmp() +
           "\",\"update_time\":0,\"url\":\"" + kUrl + "\"}";
  }

  testsupport::TempDir dir_;
  std::string target_;
  drask::Options options_;
  drask::detail::StopEvent stop_;
};

// Checks each state twice, as the text built in memory and as the file written from it, so a
// difference between the two shows as well.
TEST_F(IndexFixture, WrittenIndexForSliceStates) {
  struct Case {
    const char* name;
    int64_t file_size;
    std::vector<SliceState> slices;
    const char* slices_json;
  };
  // The middle slice of the second case is complete: 100 to 199 is 100 bytes, and its capacity is
  // 100. It must stay in the index. In the last case the unknown size and the open end are both
  // written as -1.
  const Case cases[] = {
      {"one slice, part on disk", 100, {{1, 0, 99, 40}}, R"([{"begin":0,"capacity":40,"end":99,"index":1}])"},
      {"three slices, the middle one done",
       300,
       {{1, 0, 99, 0}, {2, 100, 199, 100}, {3, 200, 299, 7}},
       R"([{"begin":0,"capacity":0,"end":99,"index":1},{"begin":100,"capacity":100,"end":199,"index":2},)"
       R"({"begin":200,"capacity":7,"end":299,"index":3}])"},
      {"unknown size: one open-ended slice",
       -1,
       {{0, 0, -1, 5000}},
       R"([{"begin":0,"capacity":5000,"end":-1,"index":0}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manager(c.file_size, c.slices);
    const std::string text = m->IndexText();
    EXPECT_TRUE(std::regex_search(text, std::regex("\"update_time\":[0-9]+,"))) << text;
    EXPECT_EQ(WithoutTime(text), Expected(c.file_size, c.slices_json));
    ASSERT_TRUE(m->FlushIndexFile());
    EXPECT_EQ(WithoutTime(ReadFile(IndexPath())), Expected(c.file_size, c.slices_json));
  }
}

// Bytes still in a slice's cache may be lost: the index claims them only once they are on disk.
TEST_F(IndexFixture, CachedBytesAreClaimedOnlyWhenWritten) {
  // If the index claimed bytes that were only in memory, a resume after a crash would skip them
  // and leave a hole in the file. So 300 bytes are received here, and capacity has to stay 0 until
  // FlushCache and be 300 after it.
  auto m = Manager(1000, {{1, 0, 999, 0}});
  Slice& s = *m->slices()[0];
  CURLM* multi = curl_multi_init();
  ASSERT_NE(multi, nullptr);
  ASSERT_EQ(s.Start(multi, 4096, -1), drask::SUCCESSED);
  // The test never drives the multi handle; it calls Write directly in place of data arriving from
  // the network.
  const std::string data(300, 'a');
  ASSERT_TRUE(s.Write(data.data(), 300));
  EXPECT_EQ(s.received(), 300);
  const std::string cached = Expected(1000, R"([{"begin":0,"capacity":0,"end":999,"index":1}])");
  EXPECT_EQ(WithoutTime(m->IndexText()), cached);
  ASSERT_TRUE(s.FlushCache());
  EXPECT_EQ(WithoutTime(m->IndexText()), Expected(1000, R"([{"begin":0,"capacity":300,"end":999,"index":1}])"));
  // Only the first 300 bytes are compared, because the temporary file was set up for the full
  // 1000.
  EXPECT_EQ(ReadFile(Tmp()).substr(0, 300), data);
  // The slice has to leave the multi handle before that is cleaned up, as libcurl asks for
  // transfers to be removed first.
  s.Stop(multi);
  curl_multi_cleanup(multi);
}

TEST_F(IndexFixture, IndexIsReadBack) {
  // Each list covers 0 to 99 without a gap, as loading demands. They include an untouched slice, a
  // finished one, a slice of a single byte (10 to 10) and numbering that starts at 4, which must
  // come back unchanged.
  const std::vector<std::vector<SliceState>> cases = {
      {{1, 0, 99, 0}},
      {{1, 0, 99, 100}},
      {{1, 0, 49, 50}, {2, 50, 99, 3}},
      {{4, 0, 9, 1}, {5, 10, 10, 0}, {6, 11, 99, 89}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto written = Manager(100, cases[i]);
    ASSERT_TRUE(written->FlushIndexFile());
    // The writing manager is destroyed first, so the reading one gets its state from the files
    // alone.
    written.reset();
    SliceManager read(&options_, kRedirect, &stop_);
    ASSERT_EQ(read.LoadExistSlice(100, "0123abcd"), drask::SUCCESSED);
    ASSERT_EQ(read.slices().size(), cases[i].size());
    int64_t completed = 0;
    for (size_t k = 0; k < cases[i].size(); ++k) {
      const Slice& s = *read.slices()[k];
      EXPECT_EQ(s.index(), cases[i][k].index);
      EXPECT_EQ(s.begin(), cases[i][k].begin);
      EXPECT_EQ(s.end(), cases[i][k].end);
      EXPECT_EQ(s.capacity(), cases[i][k].capacity);
      completed += cases[i][k].capacity;
    }
    // The total is the sum of the capacities; for the last list that is 1 + 0 + 89 = 90.
    EXPECT_EQ(read.CompletedBytes(), completed);
    ASSERT_NE(read.target_file(), nullptr);
    EXPECT_EQ(read.target_file()->path(), Tmp());
  }
}

// Each case takes a valid index, makes one change and names the exact result expected. The control
// case shows that the unchanged index is accepted, so a refusal comes from the change.
TEST_F(IndexFixture, MalformedIndexesAreRefused) {
  using Json = nlohmann::json;
  // capacity is a Json value rather than an integer so that one case can pass the text "5".
  const auto slice = [](int64_t index, int64_t begin, int64_t end, Json capacity) {
    return Json{{"index", index}, {"begin", begin}, {"end", end}, {"capacity", capacity}};
  };
  struct Case {
    const char* name;
    std::function<void(Json&)> change;  // applied to a valid index of a 100-byte file
    const char* magic;                  // nullptr: the right one
    Result expected;
  };
  const Case cases[] = {
      {"valid (control)", [](Json&) {}, nullptr, drask::SUCCESSED},
      {"another version's magic", [](Json&) {}, "DRASK:EASY-FILE-DOWNLOAD(1.0)", drask::INVALID_INDEX_FORMAT},
      {"no magic", [](Json&) {}, "", drask::INVALID_INDEX_FORMAT},
      {"no slices", [](Json& j) { j.erase("slices"); }, nullptr, drask::INVALID_INDEX_FORMAT},
      {"empty slice list", [](Json& j) { j["slices"] = Json::array(); }, nullptr, drask::INVALID_INDEX_FORMAT},
      {"gap between slices",
       [&](Json& j) {
         // Byte 50 belongs to neither slice, so a download resumed from this index would never
         // fetch it.
         j["slices"] = {slice(1, 0, 49, 0), slice(2, 51, 99, 0)};
       },
       nullptr, drask::INVALID_INDEX_FORMAT},
      {"overlapping slices",
       [&](Json& j) {
         // Bytes 40 to 49 belong to both slices and would be counted twice.
         j["slices"] = {slice(1, 0, 49, 0), slice(2, 40, 99, 0)};
       },
       nullptr, drask::INVALID_INDEX_FORMAT},
      {"slices short of the end", [&](Json& j) { j["slices"] = {slice(1, 0, 98, 0)}; }, nullptr,
       drask::INVALID_INDEX_FORMAT},
      {"slice past the end", [&](Json& j) { j["slices"] = {slice(1, 0, 100, 0)}; }, nullptr,
       drask::INVALID_INDEX_FORMAT},
      {"open-ended slice", [&](Json& j) { j["slices"] = {slice(0, 0, -1, 10)}; }, nullptr, drask::INVALID_INDEX_FORMAT},
      {"capacity beyond the range", [&](Json& j) { j["slices"] = {slice(1, 0, 99, 101)}; }, nullptr,
       drask::INVALID_INDEX_FORMAT},
      {"negative capacity", [&](Json& j) { j["slices"] = {slice(1, 0, 99, -1)}; }, nullptr,
       drask::INVALID_INDEX_FORMAT},
      {"capacity as text", [&](Json& j) { j["slices"] = {slice(1, 0, 99, "5")}; }, nullptr,
       drask::INVALID_INDEX_FORMAT},
      {"url missing", [](Json& j) { j.erase("url"); }, nullptr, drask::INVALID_INDEX_FORMAT},
      {"another file size", [](Json& j) { j["file_size"] = 101; }, nullptr, drask::TMP_FILE_EXPIRED},
      {"too old", [](Json& j) { j["update_time"] = 0; }, nullptr, drask::TMP_FILE_EXPIRED},
      {"another temporary file", [&](Json& j) { j["target_tmp_file_path"] = target_ + ".other"; }, nullptr,
       drask::TMP_FILE_CANNOT_RW},
      {"another url", [](Json& j) { j["url"] = "http://127.0.0.1:1/x"; }, nullptr, drask::URL_DIFFERENT},
      {"another redirect", [](Json& j) { j["redirect_url"] = "http://127.0.0.1:1/y"; }, nullptr,
       drask::REDIRECT_URL_DIFFERENT},
  };
  // The temporary file named by the index has to exist at its full 100 bytes, or the control case
  // could not stand for a resumable download.
  ASSERT_TRUE(drask::detail::CreateFixedSizeFile(Tmp(), 100));
  // This file exists and has the right size, so the case that points to it is refused for its path
  // and not because the file is missing.
  WriteFile(target_ + ".other", std::string(100, 'x'));
  // With this limit a stamp of the current time is fresh, while the 0 of the "too old" case is far
  // past it.
  options_.tmp_file_expired_time = 3600;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = {{"update_time", static_cast<int64_t>(std::time(nullptr))},
              {"file_size", 100},
              {"content_md5", ""},
              {"url", kUrl},
              {"redirect_url", kRedirect},
              {"target_tmp_file_path", Tmp()},
              {"slices", {slice(1, 0, 49, 10), slice(2, 50, 99, 0)}}};
    c.change(j);
    // A null magic selects the right one, while "" is not null and so writes the JSON with nothing
    // before it.
    WriteFile(IndexPath(), std::string(c.magic ? c.magic : kMagic) + j.dump());
    SliceManager m(&options_, kRedirect, &stop_);
    const Result r = m.LoadExistSlice(100, "");
    EXPECT_EQ(r, c.expected) << drask::GetResultString(r);
    // A refused index must leave no slices behind, or a caller could go on with a partly read
    // list.
    if (c.expected != drask::SUCCESSED) {
      EXPECT_TRUE(m.slices().empty());
    }
  }
  // Not JSON after the magic, and no index at all.
  WriteFile(IndexPath(), std::string(kMagic) + "{\"file_size\":100,");
  SliceManager truncated(&options_, kRedirect, &stop_);
  EXPECT_EQ(truncated.LoadExistSlice(100, ""), drask::INVALID_INDEX_FORMAT);
  // A missing index has its own result, which lets a caller tell a first download from a damaged
  // index.
  std::filesystem::remove(IndexPath());
  SliceManager none(&options_, kRedirect, &stop_);
  EXPECT_EQ(none.LoadExistSlice(100, ""), drask::OPEN_INDEX_FILE_FAILED);
}

}  // namespace
}  // namespace drasktest
