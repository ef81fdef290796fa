/*
 * Checks how an installer reports its state to other processes and how it takes app states,
 * controls and stop queries from them. The message forms and matching rules are tested as plain
 * function calls. The other tests use the process-wide IPC context, mostly with a separate peer
 * program as sender or listener. Where messages come in, a recording front end is created before
 * the endpoint starts listening, and the test then waits on that front end, because a sender's
 * exit does not show that its message has been handled.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config_db/config_db.h"
#include "installer/task/install_interface.h"
#include "ipc/child_process.h"
#include "ipc/ipc.h"
#include "logger/logger.h"
#include "support/files.h"
#include "support/temp_prefix.h"

using namespace installer;

using nlohmann::json;
using testsupport::ChildProcess;
using namespace std::chrono_literals;

namespace {

std::string Peer() { return (testsupport::BinDir() / "ipc_peer").string(); }
// Elevated and plain processes are separate variants of an endpoint, so the peer is told to use
// this process's own.
std::string Flag() { return ipc::IsProcessElevated() ? "1" : "0"; }

// Keeps what the IPC side delivers so a test can wait for it. Deliveries and the test body run on
// different threads, so both lists are touched only under the mutex.
class RecordingSink : public IInstallNotify {
 public:
  explicit RecordingSink(NotifyIdentity id) : IInstallNotify(std::move(id)) {}
  // Detaches while the lists, the mutex and the overrides still exist; once the base destructor
  // runs, they are gone.
  ~RecordingSink() override { DetachIpc(); }

  void OnInstallStatus(const InstallStatus&) override {}
  void HandleInstallStatus(const InstallStatus&) override {}
  void HandleAppInstallState(const InstallerAppInstallState&) override {}
  void OnAppInstallState(const InstallerAppInstallState& s) override {
    std::lock_guard lock(mutex_);
    states_.push_back(s);
    cv_.notify_all();
  }
  void OnUserInstallCtrl(const InstallCtrl& c) override {
    std::lock_guard lock(mutex_);
    ctrls_.push_back(c);
    cv_.notify_all();
  }
  // Also finds a state that came before the call, since the predicate is tested before sleeping.
  // Each wake scans the whole list and the last match wins, so the newest state for the id is
  // returned, or nullopt after 15 seconds.
  std::optional<InstallerAppInstallState> WaitState(const std::string& app_id) {
    std::unique_lock lock(mutex_);
    std::optional<InstallerAppInstallState> found;
    cv_.wait_for(lock, 15s, [&] {
      for (auto& s : states_) {
        if (s.app_id == app_id) found = s;
      }
      return found.has_value();
    });
    return found;
  }
  // Returns a copy, so the caller can index it without the lock while more controls arrive.
  std::vector<InstallCtrl> ctrls() {
    std::lock_guard lock(mutex_);
    return ctrls_;
  }
  size_t state_count() {
    std::lock_guard lock(mutex_);
    return states_.size();
  }
  // Counts the controls since construction, not since the call; false after 15 seconds with fewer
  // than n.
  bool WaitCtrls(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 15s, [&] { return ctrls_.size() >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<InstallerAppInstallState> states_;
  std::vector<InstallCtrl> ctrls_;
};

class InstallNotifyTest : public testsupport::PrefixTest {
 protected:
  // The context outlives each test, so handlers left registered would reach into the next one. The
  // endpoint stops first, then they are removed.
  void TearDown() override {
    auto& ctx = ipc::IpcContext::Instance();
    ctx.Stop();
    ctx.msg_handler().Remove(50001);
    ctx.msg_handler().Remove(50002);
    ctx.query_responser().Remove(50001);
  }
  // Returns only when the endpoint listens, so a peer started next finds it. A timeout is a fatal
  // failure but leaves just this helper, not the calling test.
  void StartEndpoint(int type) {
    ipc::IpcContext::Instance().Init(type);
    ASSERT_TRUE(ipc::IpcContext::Instance().WaitListening(10s));
  }
  // Exit code 0 covers the sending only: a message the receiver cannot parse gives 0 too.
  int PeerSend(int to, int msg_id, const json& data) {
    return testsupport::RunProgram({Peer(), "send", std::to_string(to), std::to_string(msg_id), data.dump(),
                                    "--elevated", Flag(), "--type", "10001"})
        .exit_code;
  }
  // Returns the peer's printed line, "ANSWER " with the JSON, or "NONE" when no answer came within
  // the timeout.
  std::string PeerQuery(const json& query, int timeout_ms) {
    return testsupport::RunProgram(
               {Peer(), "query", "10011", "50001", query.dump(), std::to_string(timeout_ms), "--elevated", Flag()})
        .output;
  }
};

}  // namespace

// The dumped text is compared, so field types count as well as values. A percent of 0 is sent as
// an empty string and 12.5 as "12.500000"; for the SDK the package name is built from the source,
// "kwz" giving "com.pckwzsdk.install.kwz".
TEST(InstallStateNoticeTest, FormAsSent) {
  struct Case {
    const char* status;
    bool sdk;
    float percent;
    const char* completed;
    const char* total;
    const char* expected;
  };
  const Case cases[] = {
      {"INIT", false, 0, "", "",
       R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,"gameType":0,)"
       R"("installing_market":true,"notify_source":2,"percent":"","pkgname":"com.game","source":"kwz","status":"INIT","totalLength":""})"},
      {"active", true, 12.5f, "1024", "4096",
       R"({"actualPkgname":"","completedLength":"1024","downloadSpeed":"","engineProgress":false,"gameType":0,)"
       R"("installing_market":true,"notify_source":2,"percent":"12.500000","pkgname":"com.pckwzsdk.install.kwz",)"
       R"("source":"kwz","status":"active","totalLength":"4096"})"},
  };
  for (const auto& c : cases) {
    json j = MakeInstallStateNotice(c.status, c.sdk, "kwz", "com.game", c.percent, c.completed, c.total);
    EXPECT_EQ(j.dump(), c.expected);
    // Reading the notice back and writing it again must lose no field.
    EXPECT_EQ(json(j.get<InstallStateNotice>()), j);
  }
}

TEST(InstallMessagesTest, ParsingRules) {
  // "progress" must be a string, "is_installing_engine" is required.
  const char* bad_states[] = {
      R"({"app_id":"a","state":"app_downloading","progress":0.5,"is_installing_engine":false})",
      R"({"app_id":"a","state":"app_downloading","progress":"0.5"})",
      R"({"app_id":"a","state":"s","progress":"0","is_installing_engine":false,"app_type":"1"})",
  };
  // The third text satisfies both rules and fails on app_type, which may be absent but not a
  // string.
  for (const char* text : bad_states) {
    EXPECT_ANY_THROW(json::parse(text).get<InstallerAppInstallState>()) << text;
  }
  auto s = json::parse(R"({"app_id":"a","state":"app_installing","progress":"0.25","is_installing_engine":true,)"
                       R"("engine_name":"e"})")
               .get<InstallerAppInstallState>();
  EXPECT_EQ(s.progress, "0.25");
  EXPECT_TRUE(s.is_installing_engine);
  EXPECT_EQ(s.engine_name, "e");
  EXPECT_FALSE(s.app_type);

  // Only code is required. Missing texts become empty strings, which the acceptance rule then
  // compares like other values.
  auto c = json::parse(R"({"code":1})").get<InstallCtrl>();
  EXPECT_EQ(c.code, 1);
  EXPECT_EQ(c.app_id, "");
  EXPECT_EQ(c.source, "");
  EXPECT_ANY_THROW(json::parse(R"({"app_id":"x"})").get<InstallCtrl>());
  EXPECT_ANY_THROW(json::parse(R"({"code":"2"})").get<InstallCtrl>());
}

TEST(InstallCtrlRuleTest, AppIdAndSourceMustMatch) {
  struct Case {
    const char* app_id;
    const char* source;
    bool accepted;
  };
  const Case cases[] = {
      {"com.game", "kwz", true}, {"com.game", "other", false}, {"com.other", "kwz", false},
      {"com.game", "", false},   {"", "kwz", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsInstallCtrlAccepted({1, c.app_id, c.source}, "com.game", "kwz"), c.accepted)
        << c.app_id << "/" << c.source;
  }
  // Empty is no wildcard: it matches only an installer whose own values are empty.
  EXPECT_TRUE(IsInstallCtrlAccepted({2, "", ""}, "", ""));
}

// A missing channel equals only another missing one; against 2000 it fails on either side.
TEST(StopDownloadRuleTest, ChannelComparison) {
  EXPECT_TRUE(StopDownloadQueryMatches(std::nullopt, std::nullopt));
  EXPECT_TRUE(StopDownloadQueryMatches(2000, 2000u));
  EXPECT_FALSE(StopDownloadQueryMatches(2000, 2001u));
  EXPECT_FALSE(StopDownloadQueryMatches(std::nullopt, 2000u));
  EXPECT_FALSE(StopDownloadQueryMatches(2000, std::nullopt));
}

TEST_F(InstallNotifyTest, SdkProcessReceivesNoticesInOrderOnBothVariantsAfterTheyAreRecorded) {
  ChildProcess elevated, plain;
  ASSERT_TRUE(elevated.Start({Peer(), "listen", "20001", "--elevated", "1"}));
  ASSERT_TRUE(plain.Start({Peer(), "listen", "20001", "--elevated", "0"}));
  // Both listeners must be up before the first notice, or they could miss "INIT" and the order
  // check would fail.
  ASSERT_TRUE(elevated.WaitForLine("READY"));
  ASSERT_TRUE(plain.WaitForLine("READY"));

  const char* order[] = {"INIT", "active", "paused", "active", "complete", "BeginInstall", "Installing", "Installed"};
  float percent = 0;
  // The first notice has percent 0 and empty lengths; each later one adds 10, so the eighth
  // carries 70.
  for (const char* status : order) {
    SendInstallState(status, true, "kwz", "com.game", percent, percent ? "10" : "", percent ? "100" : "");
    percent += 10;
  }
  for (ChildProcess* peer : {&elevated, &plain}) {
    for (const char* status : order) {
      auto line = peer->ReadLine();
      ASSERT_TRUE(line);
      ASSERT_EQ(line->rfind("PACKET ", 0), 0u) << *line;
      // Skips the seven characters of "PACKET " to reach the JSON.
      json p = json::parse(line->substr(7));
      EXPECT_EQ(p["msg_id"], 80001);
      EXPECT_EQ(p["to"], 20001);
      EXPECT_EQ(p["data"]["status"], status);
      EXPECT_EQ(p["data"]["pkgname"], "com.pckwzsdk.install.kwz");
    }
  }
  // Eight notices leave one row: each replaces the last for its package, here the SDK name rather
  // than com.game.
  auto r = testsupport::RunProgram(
      {"/usr/bin/sqlite3", (DatabaseDir() / "install_states.db").string(),
       "select package_name, json_extract(install_state, '$.status'), json_extract(install_state, '$.percent') "
       "from install_states"});
  EXPECT_EQ(r.output, "com.pckwzsdk.install.kwz|Installed|70.000000\n");
}

TEST_F(InstallNotifyTest, StateIsRecordedEvenWithoutListener) {
  SendInstallState("error", false, "", "com.game");
  // Read at once without waiting, so the row must be written before SendInstallState returns.
  SqliteDatabase db = InstallStatesDatabase();
  SQLite::Statement st(*db.handle(), "select install_state from install_states where package_name='com.game'");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(json::parse(st.getColumn(0).getString())["status"], "error");
}

TEST_F(InstallNotifyTest, AppStatesAndControlsFromAnotherProcessReachTheFrontEnd) {
  logger::Logger::Instance().Start("tavrins_install");
  RecordingSink sink({InstallAction::kDownloadAndInstall, "com.game", "kwz", 2000});
  StartEndpoint(10008);

  // A number where text is required is rejected with the parse-error line.
  ASSERT_EQ(
      PeerSend(
          10008, 50001,
          json{{"app_id", "bad"}, {"state", "app_downloading"}, {"progress", 0.5}, {"is_installing_engine", false}}),
      0);
  ASSERT_EQ(
      PeerSend(
          10008, 50001,
          json{{"app_id", "good"}, {"state", "app_downloading"}, {"progress", "0.5"}, {"is_installing_engine", false}}),
      0);
  auto got = sink.WaitState("good");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->progress, "0.5");

  ASSERT_EQ(PeerSend(10008, 50002, json{{"code", 1}, {"app_id", "com.game"}, {"source", "kwz"}}), 0);
  ASSERT_TRUE(sink.WaitCtrls(1));
  EXPECT_EQ(sink.ctrls()[0].code, 1);
  EXPECT_EQ(sink.ctrls()[0].source, "kwz");

  // Gives the rejected state, sent first, time to show up wrongly; the count must stay at the one
  // good state.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.state_count(), 1u);
  auto log_path = logger::Logger::Instance().path();
  logger::Logger::Instance().Stop();
  const std::string text = testsupport::ReadFile(log_path);
  EXPECT_NE(text.find("[operator ()]: Json parse error, please check InstallerAppInstallState, "), std::string::npos)
      << text;
}

TEST_F(InstallNotifyTest, StopQueryStopsAMatchingDownloader) {
  struct Case {
    std::optional<uint64_t> own_channel;
    json query;
    bool stops;
  };
  const Case cases[] = {
      {2000u, json{{"channel_id", 2000}}, true},
      {2000u, json{{"channel_id", 2001}}, false},
      {2000u, json::object(), false},
      {std::nullopt, json::object(), true},
      {std::nullopt, json{{"channel_id", 2000}}, false},
  };
  for (const auto& c : cases) {
    RecordingSink sink({InstallAction::kDownloadOnly, "com.game", "kwz", c.own_channel});
    StartEndpoint(10011);
    // Every query is answered with null, stopping or not.
    EXPECT_EQ(PeerQuery(c.query, 10000), "ANSWER null\n") << c.query.dump();
    // The query carries at most a channel, so the control gets code 2 and the sink's own app id
    // and source.
    if (c.stops) {
      ASSERT_TRUE(sink.WaitCtrls(1));
      auto ctrl = sink.ctrls()[0];
      EXPECT_EQ(ctrl.code, 2);
      EXPECT_EQ(ctrl.app_id, "com.game");
      EXPECT_EQ(ctrl.source, "kwz");
    } else {
      EXPECT_TRUE(sink.ctrls().empty()) << c.query.dump();
    }
    // Ends the endpoint while this round's sink is alive, so the next round starts with a new
    // pair.
    ipc::IpcContext::Instance().Stop();
  }
}

TEST_F(InstallNotifyTest, AnInstallerThatIsNoDownloaderAnswersNoStopQuery) {
  // The channel matches, so only the action differs from the first stopping case above. The short
  // timeout limits the wait for an answer that must not come.
  RecordingSink sink({InstallAction::kDownloadAndInstall, "com.game", "kwz", 2000u});
  StartEndpoint(10011);
  EXPECT_EQ(PeerQuery(json{{"channel_id", 2000}}, 500), "NONE\n");
  EXPECT_TRUE(sink.ctrls().empty());
}
