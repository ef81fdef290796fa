// The client's final parameters, its counter file, and whole runs of a reporting program
// against the report server.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/file.h"
#include "helpers.h"
#include "platform/prefix.h"
#include "report_server.h"
#include "skelda/device_id.h"
#include "skelda/skelda_client.h"
#include "skelda/utils/ini_file.h"
#include "skelda/utils/skeldautils.h"
#include "support/temp_prefix.h"
#include "test_keys.h"

using namespace skelda;
namespace fs = std::filesystem;

namespace {

// True when `s` has the shape of `pattern`: 'h' = upper-case hex digit, 'x' = lower-case,
// any other character stands for itself.
bool Shaped(const std::string& s, const std::string& pattern) {
  // Equal lengths keep pattern[i] in range in the loop below, and they also turn away a string
  // that only begins with the right shape.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], p = pattern[i];
    bool digit = c >= '0' && c <= '9';
    // 'h' and 'x' always mean a digit class, so a pattern cannot ask for those two letters
    // literally. With "hh-x", "A3-f" passes and "a3-f" fails at the first character, because 'h'
    // takes no lower-case letters.
    if (p == 'h' ? !(digit || (c >= 'A' && c <= 'F')) : p == 'x' ? !(digit || (c >= 'a' && c <= 'f')) : c != p)
      return false;
  }
  return true;
}

// The using-declaration makes PrepareParams public here, so the tests can read the final parameter
// map directly, without a server or a sent event.
struct TestClient : SkeldaClient {
  using SkeldaClient::PrepareParams;
};

class ClientTest : public testsupport::PrefixTest {
 protected:
  // A POSIX shared memory object outlives the process that made it, so the block is removed by
  // name after each test. The result is ignored because a test need not have created the block.
  void TearDown() override { ::shm_unlink(KVMacID::SharedBlockName().c_str()); }
};

}  // namespace

TEST_F(ClientTest, StandardFieldsAndTheirOrderOfPrecedence) {
  // "guid" is set here and again in the event's own parameters below, to show which of the two
  // wins.
  SkeldaClient::set_common_params({{"guid", "common-guid"}, {"biz_id", "Tavrins"}});
  SkeldaClient::set_common_param_getters(
      {{"exp_id", [] { return std::string("7"); }}, {"from_getter", [] { return std::string("g"); }}});
  const std::string& id = SkeldaClient::SkeldaDeviceId();
  EXPECT_TRUE(Shaped(id, std::string(32, 'x'))) << id;
  EXPECT_EQ(SkeldaClient::common_params().at("A3"), id);

  // Three of the event's own values clash with another source: guid with the common parameters,
  // event_code with the first argument and exp_id with a getter. The event loses each time, and
  // just "own", which nobody else sets, comes through unchanged.
  auto p0 = TestClient::PrepareParams(
      "dt_clck", {{"guid", "mine"}, {"event_code", "fake"}, {"exp_id", "ctx"}, {"own", "x"}}, 1712345678901);
  auto p1 = TestClient::PrepareParams("dt_clck", {}, 1712345678902);
  EXPECT_EQ(p0.at("guid"), "common-guid");
  EXPECT_EQ(p0.at("event_code"), "dt_clck");
  EXPECT_EQ(p0.at("exp_id"), "7");
  EXPECT_EQ(p0.at("own"), "x");
  EXPECT_EQ(p0.at("from_getter"), "g");
  // The time argument, in milliseconds, appears as the same decimal text in both event_time and
  // A34.
  EXPECT_EQ(p0.at("event_time"), "1712345678901");
  EXPECT_EQ(p0.at("A34"), "1712345678901");
  // The expected 0 and 1 depend on these being the first two numbers the counter gives, so a
  // PrepareParams call added above p0 would shift both.
  EXPECT_EQ(p0.at("seq"), "0");
  EXPECT_EQ(p1.at("seq"), "1");
  EXPECT_NE(p0.at("log_id"), p1.at("log_id"));
  EXPECT_TRUE(Shaped(p0.at("log_id"), "hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh")) << p0.at("log_id");
  EXPECT_EQ(p0.at("A3"), id);
  EXPECT_EQ(p0.at("A50"), id);
  EXPECT_EQ(p0.at("platform"), "win");
  EXPECT_EQ(p0.at("log_version"), "1.1.2.3");
  EXPECT_EQ(p0.at("report_count"), "0");
  EXPECT_EQ(p0.at("A99"), "Y");
  EXPECT_EQ(p0.at("A67"), utils::ExeFileName());
  // This test writes no timestamp file, so A88 has to be present but empty; the next test supplies
  // one.
  EXPECT_EQ(p0.at("A88"), "");
  // Only the step between the two calls is checked, since the starting value comes from the
  // counter file. The next test fixes that value.
  EXPECT_EQ(std::stoll(p1.at("A100")), std::stoll(p0.at("A100")) + 1);
}

TEST_F(ClientTest, LogNumberContinuesAcrossRunsAndTimestampIsRead) {
  fs::path counter = utils::ConfigIniPath("SkeldaConfig", SkeldaClient::config().app_key);
  fs::path stamp = utils::ConfigIniPath("DtConfig", SkeldaClient::config().app_key);
  {
    // Both streams are temporaries that close at the end of their statement, so the text is on
    // disk before PrepareParams reads it. The counter's section is named after the executable
    // file, while the timestamp sits in the fixed section seq_time.
    std::ofstream(stamp) << "[seq_time]\r\ntimestamp=1700000000\r\n";
    std::ofstream(counter) << "[" << utils::ExeFileName() << "]\r\nlogid=41\r\n";
  }
  auto p = TestClient::PrepareParams("e", {}, 1);
  // The file holds the last number used, not the next one: 41 is read and 42 is given out.
  EXPECT_EQ(p.at("A100"), "42");
  EXPECT_EQ(p.at("A88"), "1700000000");
  // A new run reads the file the last one flushed.
  utils::IniCache::Instance().Clear();
  // Clearing the cache forces a new read of the file. The result can be 43 only if 42 had been
  // written; a number kept just in memory would be lost, and 41 would lead to 42 again.
  EXPECT_EQ(TestClient::PrepareParams("e", {}, 2).at("A100"), "43");
  // An unreadable file becomes an empty string, so it fails this search instead of throwing.
  EXPECT_NE(base::ReadWholeFile(counter).value_or("").find("logid=43"), std::string::npos);
}

TEST_F(ClientTest, ValuesAreRepairedToUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // already UTF-8
      {"\xD6\xD0\xCE\xC4", "\xE4\xB8\xAD\xE6\x96\x87"},          // the same text in GBK
      {"\xFF\xFF\xFF", "Invalid UTF-8 String"},
  };
  for (const auto& c : cases) {
    // Each input is tried twice, first on the repair function alone and then as an event
    // parameter, which shows that PrepareParams applies the same repair to the values it is given.
    EXPECT_EQ(utils::RepairUtf8(c.in), c.out);
    EXPECT_EQ(TestClient::PrepareParams("e", {{"v", c.in}}, 1).at("v"), c.out);
  }
}

namespace {

// Runs the helper from a copy of it in its own directory (the log goes beside it).
struct HelperRun {
  // The tests look for the log and the database in these directories after the helper has ended,
  // so the HelperRun object must stay alive until those checks are done.
  testsupport::TempDir bin, db;
  fs::path exe;
  std::string out;
  // After the constructor this holds the wait status from std::system, which is 0 only when the
  // command ran and the helper returned 0.
  int status = -1;
  HelperRun(const std::string& app_key, bool debug, int count) {
    exe = bin.path() / "skelda_helper";
    // The shared block's name is derived from the executable's path as well as the prefix, so a
    // copy in a fresh directory gets a block of its own. The constructor unlinks that block once
    // the output has been read.
    fs::copy_file(skeldatest::HelperPath(), exe);
    // std::system returns only when the helper has exited, so its log and output file are complete
    // by then. The helper inherits this process's environment, so variables it needs must be set
    // before a HelperRun is built.
    status =
        std::system((exe.string() + " report " + app_key + " " + (debug ? "1" : "0") + " " + std::to_string(count) +
                     " '" + db.path().string() + "' > '" + (bin.path() / "out.txt").string() + "'")
                        .c_str());
    // Run strips the trailing newline, which leaves the bare device id that the helper printed,
    // ready to compare with A3 and A50.
    out = skeldatest::Run("cat '" + (bin.path() / "out.txt").string() + "'");
    ::shm_unlink(KVMacID::SharedBlockNameFor(platform::Prefix(), exe).c_str());
  }
};

// Expects one JSON document per line. A malformed line makes parse throw and so fails the calling
// test, while a missing file gives an empty vector.
std::vector<nlohmann::json> Lines(const fs::path& p) {
  std::vector<nlohmann::json> v;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) v.push_back(nlohmann::json::parse(line));
  return v;
}

}  // namespace

// Every debug log line names the source file by its base name, the function and the line:
// "2026-01-02 03:04:05:678 [tid=12][Info][skelda_client.cpp:InitSDK@:78] message".
TEST_F(ClientTest, DebugLogLinesNameTheirSourceFileAndFunction) {
  ::setenv("TAVRINS_REPORT_ADDR", "127.0.0.1:1", 1);  // nobody answers: the failure path logs too
  HelperRun run("K3DB5LYX4JNO7HMT", true, 1);
  ::unsetenv("TAVRINS_REPORT_ADDR");
  // The helper must end with 0 even though its event could not be delivered.
  ASSERT_EQ(run.status, 0);
  std::ifstream in(run.bin.path() / "skelda_report.log");
  // The groups are level, file, function and message. The file group admits neither '/' nor ':',
  // so a full path fails the match, while the function group runs up to '@' and may hold colons,
  // as in Skelda::Logger::Start.
  const std::regex shape(
      R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3} \[tid=\d+\]\[(Info|Warn|Error)\]\[([^:/\]]+):([^@]+)@:\d+\] (.*)$)");
  std::vector<std::string> sites, messages;
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    sites.push_back(m[2].str() + ":" + m[3].str());
    messages.push_back(m[4]);
  }
  // Guards front() and back() below, and asks for separate first and last lines.
  ASSERT_GE(sites.size(), 2u);
  EXPECT_EQ(sites.front(), "log.cpp:Skelda::Logger::Start");
  EXPECT_EQ(messages.front(), "Start...");
  EXPECT_EQ(sites.back(), "log.cpp:Skelda::Logger::Stop");
  // The pattern consumes one space after the bracket, so the space that begins this message is a
  // second one in the log line.
  EXPECT_EQ(messages.back(), " End...");
  // Lines between the first and the last may come in different orders, so only the presence of
  // these sites is checked.
  const std::set<std::string> seen(sites.begin(), sites.end());
  for (const char* site : {"storage.cpp:UpdateRequestState", "skelda_client.cpp:InitSDK",
                           "skelda_client.cpp:set_common_params", "skeldautils.cpp:LogRequest"}) {
    EXPECT_TRUE(seen.count(site)) << site;
  }
}

TEST_F(ClientTest, ReportedEventsReachTheServerWithTheirStandardFields) {
  testsupport::TempDir state;
  auto server = services::StartReportServer(
      {state.path(), "127.0.0.1", 0, false, skeldatest::Keys().private_pem, skeldatest::Keys().public_pem});
  ASSERT_TRUE(server);
  for (const auto& line : server->EnvLines()) {
    // Splits at the first '=' only, so a value that contains the sign stays whole: "NAME=ab=="
    // gives "NAME" and "ab==".
    auto eq = line.find('=');
    ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  struct Case {
    bool debug;
    // Both runs pass the same app key, but in debug mode the database file is expected to carry a
    // different key in its name.
    std::string db_key;
  } cases[] = {{false, "K3DB5LYX4JNO7HMT"}, {true, "ZQWMXRTPLHK00309"}};
  // One server serves both runs and keeps its events, so the expected total grows from 3 to 6.
  size_t expected = 0;
  for (const auto& c : cases) {
    HelperRun run("K3DB5LYX4JNO7HMT", c.debug, 3);
    ASSERT_EQ(run.status, 0);
    expected += 3;
    ASSERT_TRUE(skeldatest::WaitFor([&] { return server->events_stored() == expected; }));
    EXPECT_EQ(fs::exists(run.bin.path() / "skelda_report.log"), c.debug);
    EXPECT_TRUE(fs::exists(run.db.path() / ("sk_" + c.db_key + "_0e.db")));
    if (c.debug) {
      std::string log = skeldatest::Run("cat '" + (run.bin.path() / "skelda_report.log").string() + "'");
      EXPECT_NE(log.find("Start..."), std::string::npos);
      EXPECT_NE(log.find("sdk init debug:true"), std::string::npos);
      EXPECT_NE(log.find("Run_Request, event_code=helper_event"), std::string::npos);
      EXPECT_NE(log.find("Request_Succeed"), std::string::npos);
    }
    auto lines = Lines(server->events_path());
    ASSERT_EQ(lines.size(), expected);
    std::set<std::string> seqs, log_ids;
    // Takes only the lines of the current run: indexes 0 to 2 in the first round and 3 to 5 in the
    // second. This works because each round waits for its events to be stored before the next run
    // starts.
    for (size_t i = expected - 3; i < expected; ++i) {
      const auto& j = lines[i];
      EXPECT_EQ(j["event_code"], "helper_event");
      EXPECT_EQ(j["A3"], run.out);
      EXPECT_EQ(j["A50"], run.out);
      EXPECT_EQ(j["biz_id"], "Tavrins");
      EXPECT_EQ(j["platform"], "win");
      seqs.insert(j["seq"].get<std::string>());
      log_ids.insert(j["log_id"].get<std::string>());
    }
    // Each helper process counts from 0 again. Comparing sets ignores the order of arrival, and a
    // repeated number would still show, because the set would then have fewer than three members.
    EXPECT_EQ(seqs, (std::set<std::string>{"0", "1", "2"}));
    EXPECT_EQ(log_ids.size(), 3u);
  }
}

// Callers on several threads: each caller's events carry increasing "seq", the numbers are
// 0..n-1 without a gap, and "A100" follows "seq" one by one (both given in one order).
TEST_F(ClientTest, SeqAndLogNumberFollowTheOrderOfConcurrentCalls) {
  testsupport::TempDir state, db;
  auto server = services::StartReportServer(
      {state.path(), "127.0.0.1", 0, false, skeldatest::Keys().private_pem, skeldatest::Keys().public_pem});
  ASSERT_TRUE(server);
  for (const auto& line : server->EnvLines()) {
    auto eq = line.find('=');
    ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
  }
  // Here the client runs inside the test process, not in a helper, so that several threads can
  // call the same instance.
  SkeldaConfig c;
  c.app_key = "K3DB5LYX4JNO7HMT";
  c.db_dir = db.path().string();
  SkeldaClient::InitSDK(c);
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    callers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        SkeldaClient::Report("concurrent", {{"caller", std::to_string(t)}, {"i", std::to_string(i)}});
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_TRUE(skeldatest::WaitFor([&] { return server->events_stored() == kThreads * kEach; }, 120));
  // The client is stopped only after the server has stored all 160 events, so stopping cannot cut
  // off a delivery.
  SkeldaClient::UninitSDK();
  // Keys are numbers because as text "10" would sort before "9". A repeated seq would overwrite
  // its entry, so the size check below also finds duplicates.
  std::map<int64_t, nlohmann::json> by_seq;
  for (const auto& j : Lines(server->events_path())) by_seq[std::stoll(j["seq"].get<std::string>())] = j;
  ASSERT_EQ(by_seq.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(by_seq.begin()->first, 0);
  // With 160 distinct whole numbers, a smallest of 0 and a largest of 159 leave no room for a gap.
  EXPECT_EQ(by_seq.rbegin()->first, kThreads * kEach - 1);
  std::map<std::string, int> last_i;
  int64_t last_a100 = -1;
  for (const auto& [seq, j] : by_seq) {
    const std::string caller = j["caller"];
    const int i = std::stoi(j["i"].get<std::string>());
    // A caller's first event has nothing to be compared with. After that, walking in seq order,
    // its i must rise by exactly one: if caller 2 last showed i=4, its next event must show 5,
    // however many events of other callers lie between.
    if (last_i.count(caller)) {
      EXPECT_EQ(i, last_i[caller] + 1) << "caller " << caller << " seq " << seq;
    }
    last_i[caller] = i;
    const int64_t a100 = std::stoll(j["A100"].get<std::string>());
    // -1 means that no A100 has been seen yet. The first value may be anything, since just the
    // steps between neighbours matter.
    if (last_a100 >= 0) {
      EXPECT_EQ(a100, last_a100 + 1) << "seq " << seq;
    }
    last_a100 = a100;
  }
}
