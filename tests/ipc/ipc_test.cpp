#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "ipc/child_process.h"
#include "ipc/ipc.h"
#include "support/temp_prefix.h"

using nlohmann::json;
using testsupport::ChildProcess;
using namespace std::chrono_literals;

namespace {

std::string Peer() { return (testsupport::BinDir() / "ipc_peer").string(); }

// Collects packets delivered to message handlers of this process.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<ipc::IpcPacketPtr> packets;

  ipc::MsgHandler Handler() {
    return [this](ipc::IpcPacketPtr p) {
      std::lock_guard lock(mutex);
      packets.push_back(std::move(p));
      cv.notify_all();
      return true;
    };
  }
  // Waits until a packet satisfying `pred` arrived.
  template <typename Pred>
  ipc::IpcPacketPtr WaitFor(Pred pred, std::chrono::milliseconds timeout = 15s) {
    std::unique_lock lock(mutex);
    ipc::IpcPacketPtr found;
    cv.wait_for(lock, timeout, [&] {
      for (auto& p : packets) {
        if (pred(*p)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t CountMsg(int msg_id) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (auto& p : packets) n += p->msg_id == msg_id;
    return n;
  }
};

class IpcTest : public testsupport::PrefixTest {
 protected:
  void TearDown() override {
    auto& ctx = ipc::IpcContext::Instance();
    ctx.Stop();
    for (int id : {1, 2, 3, 50001, 50002}) {
      ctx.msg_handler().Remove(id);
      ctx.query_responser().Remove(id);
    }
  }
  // This process becomes an endpoint of `type` with an inbox for message ids 1..3.
  void Listen(int type) {
    for (int id : {1, 2, 3}) ASSERT_TRUE(ipc::RegisterMsgHandler(id, inbox_.Handler()));
    ipc::IpcContext::Instance().Init(type);
    ASSERT_TRUE(ipc::IpcContext::Instance().WaitListening(10s));
  }
  Inbox inbox_;
};

}  // namespace

TEST(ClientTypeNameTest, NamesAndUnknownValues) {
  const std::pair<int, const char*> cases[] = {
      {0, "UNKNOWN"},        {10001, "AppStore"},  {10007, "UNKNOWN"},        {10008, "Installer"},
      {10011, "InstallerDownloader"}, {20001, "PckwzSdk"}, {50001, "PruxSdk"}, {70001, "Netbar"},
      {12345, "UNKNOWN"},    {-1, "UNKNOWN"},
  };
  for (auto [value, name] : cases) EXPECT_EQ(ipc::ClientTypeName(value), name) << value;
}

TEST(IpcPacketTest, WireFormIsSortedJsonWithTrailingNul) {
  ipc::IpcPacket p;
  p.from = 10008;
  p.to = 20001;
  p.msg_id = 80001;
  p.data = {{"b", 1}, {"a", "x"}};
  p.to_process_id = 0;
  std::string wire = ipc::SerializePacket(p);
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back(), '\0');
  EXPECT_EQ(wire.substr(0, wire.size() - 1),
            R"({"data":{"a":"x","b":1},"from":10008,"msg_id":80001,"to":20001,"to_process_id":0})");

  auto back = ipc::ParsePacket(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data, p.data);
  EXPECT_EQ(back->to_process_id, 0);
  EXPECT_FALSE(back->uac.has_value());
  EXPECT_FALSE(back->response_channel.has_value());
}

TEST(IpcPacketTest, MalformedBuffersAreRejected) {
  const char* cases[] = {
      "",
      "not json",
      R"({"from":1,"to":2,"msg_id":3})",                         // no data
      R"({"to":2,"msg_id":3,"data":{}})",                         // no from
      R"({"from":"1","to":2,"msg_id":3,"data":{}})",              // wrong type
      R"({"from":1,"to":2,"msg_id":3,"data":{},"uac":"yes"})",    // optional of wrong type
      R"([1,2,3])",
      // numbers another process may send that fit no int: refused, never converted
      R"({"from":1,"to":3.3e62,"msg_id":3,"data":{}})",
      R"({"from":1,"to":2,"msg_id":4294967296,"data":{}})",
      R"({"from":-1e300,"to":2,"msg_id":3,"data":{}})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"to_process_id":1e300})",
      R"({"from":1,"to":2,"msg_id":3,"data":{},"from_process_id":18446744073709551615})",
  };
  for (const char* text : cases) EXPECT_FALSE(ipc::ParsePacket(text)) << text;
  // Text after the terminating NUL is not part of the packet.
  std::string with_tail = std::string(R"({"from":1,"to":2,"msg_id":3,"data":null})") + '\0' + "garbage";
  EXPECT_TRUE(ipc::ParsePacket(with_tail));
}

TEST(IpcPacketTest, GuidIsUpperCaseHex) {
  std::string g = ipc::NewGuidString();
  ASSERT_EQ(g.size(), 36u);
  for (size_t i = 0; i < g.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(g[i], '-');
    } else {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(g[i])) || (g[i] >= 'A' && g[i] <= 'F')) << g;
    }
  }
  EXPECT_NE(g, ipc::NewGuidString());
}

TEST(IpcFilterTest, DropRules) {
  const int64_t me = 4242;
  struct Case {
    int to;
    std::optional<int64_t> to_pid, from_pid;
    std::optional<bool> self;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {10008, 0, 1, {}, std::nullopt},
      {10008, me, 1, {}, std::nullopt},
      {10001, 0, 1, {}, "Target client not matched."},
      {10008, std::nullopt, 1, {}, "Target pid not matched."},
      {10008, 7, 1, {}, "Target pid not matched."},
      {10008, 0, me, {}, "Skip self ipc message."},
      {10008, 0, me, false, "Skip self ipc message."},
      {10008, 0, me, true, std::nullopt},
      {10008, 0, std::nullopt, {}, std::nullopt},
      // The target check comes first.
      {10001, std::nullopt, me, {}, "Target client not matched."},
  };
  for (const auto& c : cases) {
    ipc::IpcPacket p;
    p.to = c.to;
    p.to_process_id = c.to_pid;
    p.from_process_id = c.from_pid;
    p.handle_self_ipc = c.self;
    EXPECT_EQ(ipc::FilterReason(p, 10008, me), c.reason) << nlohmann::json(p).dump();
  }
}

TEST_F(IpcTest, SecondRegistrationKeepsTheFirstHandler) {
  int which = 0;
  ASSERT_TRUE(ipc::RegisterMsgHandler(3, [&](ipc::IpcPacketPtr) { return (which = 1) != 0; }));
  EXPECT_FALSE(ipc::RegisterMsgHandler(3, [&](ipc::IpcPacketPtr) { return (which = 2) != 0; }));
  ASSERT_TRUE(ipc::RegisterQueryHandler(3, [](const json&) { return json(1); }));
  EXPECT_FALSE(ipc::RegisterQueryHandler(3, [](const json&) { return json(2); }));

  ipc::IpcContext::Instance().Init(10008);
  ASSERT_TRUE(ipc::IpcContext::Instance().WaitListening(10s));
  Inbox done;
  ASSERT_TRUE(ipc::RegisterMsgHandler(1, done.Handler()));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(10008, 3, nullptr, true), ipc::IsProcessElevated()));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(10008, 1, nullptr, true), ipc::IsProcessElevated()));
  ASSERT_TRUE(done.WaitFor([](const ipc::IpcPacket&) { return true; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(which, 1);
}

// Handlers run as counted jobs: Stop waits for the ones still running up to its deadline, says
// whether any was left, and once it has returned no packet starts another.
TEST_F(IpcTest, StopWaitsForRunningHandlersUntilItsDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, finished = 0;
  bool release = false;
  ASSERT_TRUE(ipc::RegisterMsgHandler(50001, [&](ipc::IpcPacketPtr) {
    std::unique_lock lock(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++finished;
    cv.notify_all();
    return true;
  }));
  auto& ctx = ipc::IpcContext::Instance();
  const bool flag = ipc::IsProcessElevated();
  auto wait_entered = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return entered == n; });
  };

  // A handler that outlives the deadline is reported, not abandoned silently.
  ctx.Init(10008);
  ASSERT_TRUE(ctx.WaitListening(10s));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(10008, 50001, nullptr, true), flag));
  ASSERT_TRUE(wait_entered(1));
  EXPECT_FALSE(ctx.Stop(50ms));
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(10008, 50001, nullptr, true), flag));
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return finished == 1; }));
    release = false;
  }

  // One released while Stop waits has ended when Stop returns.
  ctx.Init(10008);
  ASSERT_TRUE(ctx.WaitListening(10s));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(10008, 50001, nullptr, true), flag));
  ASSERT_TRUE(wait_entered(2));
  std::thread releaser([&] {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  const bool stopped = ctx.Stop(60s);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(finished, 2);
  }
  releaser.join();
  EXPECT_TRUE(stopped);
  std::lock_guard lock(mu);
  EXPECT_EQ(entered, 2);
}

TEST_F(IpcTest, SendingToAChannelNobodyListensOnFails) {
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(20001, 80001, json::object()), true));
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(20001, 80001, json::object()), false));
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(12345, 1, json::object()), false));
}

TEST_F(IpcTest, SelfMessagesNeedHandleSelfIpc) {
  Listen(10008);
  bool flag = ipc::IsProcessElevated();
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(10008, 2, "dropped", false), flag));
  ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(10008, 1, "kept", true), flag));
  ASSERT_TRUE(inbox_.WaitFor([](const ipc::IpcPacket& p) { return p.msg_id == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox_.CountMsg(2), 0u);
}

TEST_F(IpcTest, UnknownOwnTypeDoesNotReceive) {
  ipc::IpcContext::Instance().Init(10007);
  EXPECT_FALSE(ipc::IpcContext::Instance().WaitListening(3s));
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(10007, 1, nullptr, true), ipc::IsProcessElevated()));
}

TEST_F(IpcTest, AnotherProcessReceivesPacketsInOrderOnTheNamedVariant) {
  ChildProcess sdk;
  ASSERT_TRUE(sdk.Start({Peer(), "listen", "20001", "--elevated", "1"}));
  ASSERT_TRUE(sdk.WaitForLine("READY"));
  // Only the elevated variant has a listener.
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(20001, 80001, json::object()), false));
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(ipc::SendPacket(ipc::MakePacket(20001, 80001, json{{"n", i}}), true)) << i;
  }
  for (int i = 0; i < 30; ++i) {
    auto line = sdk.ReadLine();
    ASSERT_TRUE(line) << i;
    ASSERT_EQ(line->rfind("PACKET ", 0), 0u) << *line;
    auto p = json::parse(line->substr(7));
    EXPECT_EQ(p["data"]["n"], i);
    EXPECT_EQ(p["msg_id"], 80001);
    EXPECT_EQ(p["from_process_id"], getpid());
    EXPECT_EQ(p["to_process_id"], 0);
    EXPECT_EQ(p["handle_self_ipc"], false);
    EXPECT_EQ(p["uac"], ipc::IsProcessElevated());
    EXPECT_EQ(p["unique_id"].get<std::string>().size(), 36u);
  }
}

TEST_F(IpcTest, PacketsFromAnotherProcessReachHandlersAndJunkIsSurvived) {
  Listen(10008);
  std::string flag = ipc::IsProcessElevated() ? "1" : "0";
  auto send = [&](std::vector<std::string> args) {
    args.insert(args.begin(), Peer());
    args.insert(args.end(), {"--elevated", flag});
    return testsupport::RunProgram(args).exit_code;
  };
  EXPECT_EQ(send({"raw", "Installer", "this is no json"}), 0);
  EXPECT_EQ(send({"raw", "Installer", "--size", std::to_string(ipc::kMaxPacketBytes + 100)}), 0);
  // Addressed to the installer but without "to_process_id".
  EXPECT_EQ(send({"raw", "Installer", R"({"from":1,"to":10008,"msg_id":2,"data":"no pid"})"}), 0);
  EXPECT_EQ(send({"send", "10008", "1", R"({"hello":"world"})", "--type", "20001"}), 0);

  auto got = inbox_.WaitFor([](const ipc::IpcPacket& p) { return p.msg_id == 1; });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, json({{"hello", "world"}}));
  EXPECT_EQ(got->from, 20001);
  EXPECT_NE(got->from_process_id.value_or(0), getpid());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox_.CountMsg(2), 0u);
}

TEST_F(IpcTest, OversizedAndUntrustedDatagramsAreDroppedByTheChannel) {
  ipc::Channel channel;
  ASSERT_TRUE(channel.Connect("PckwzSdk", true, ipc::Channel::Mode::kReceiver));
  // A second receiver cannot take the same name.
  ipc::Channel twin;
  EXPECT_FALSE(twin.Connect("PckwzSdk", true, ipc::Channel::Mode::kReceiver));

  auto raw = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {Peer(), "raw", "PckwzSdk", "--elevated", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::RunProgram(args).exit_code;
  };
  ASSERT_EQ(raw({"--size", std::to_string(ipc::kMaxPacketBytes + 1)}), 0);
  bool as_root = geteuid() == 0;
  if (as_root) {
    // Another user cannot reach the socket at all; a datagram that claims to come from
    // another user must not be taken either.
    EXPECT_NE(raw({"from-nobody", "--uid", "65534"}), 0);
    ASSERT_EQ(raw({"from-nobody", "--cred-uid", "65534"}), 0);
  }
  ASSERT_EQ(raw({"sentinel"}), 0);
  EXPECT_EQ(channel.Receive(10s), "sentinel");
  EXPECT_EQ(channel.Receive(100ms), "");
  // The sender refuses what the receiver would drop.
  ipc::Channel sender;
  ASSERT_TRUE(sender.Connect("PckwzSdk", true, ipc::Channel::Mode::kSender));
  EXPECT_FALSE(sender.Send(std::string(ipc::kMaxPacketBytes + 1, 'y')));
  EXPECT_TRUE(sender.Send(std::string(ipc::kMaxPacketBytes, 'y')));
  EXPECT_EQ(channel.Receive(10s).size(), ipc::kMaxPacketBytes);
}

TEST_F(IpcTest, AnotherUserCannotInjectAPacket) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
  Listen(10008);
  auto send = [&](int msg_id, std::vector<std::string> extra) {
    std::vector<std::string> args = {Peer(), "send", "10008", std::to_string(msg_id), "{}", "--elevated", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return testsupport::RunProgram(args).exit_code;
  };
  EXPECT_NE(send(2, {"--uid", "65534"}), 0);  // the channel cannot even be reached
  ASSERT_EQ(send(1, {}), 0);
  ASSERT_TRUE(inbox_.WaitFor([](const ipc::IpcPacket& p) { return p.msg_id == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(inbox_.CountMsg(2), 0u);
}

TEST_F(IpcTest, QueryIsAnsweredByAnotherProcess) {
  ChildProcess downloader;
  ASSERT_TRUE(downloader.Start({Peer(), "respond", "10011", "50001", R"({"stopped":true})"}));
  ASSERT_TRUE(downloader.WaitForLine("READY"));
  auto answer = ipc::IpcQuerier::Query(10011, ipc::QueryId::kStopDownload, json{{"channel_id", 77}}, 5000,
                                       ipc::IsProcessElevated())
                    .get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, json({{"stopped", true}}));
  EXPECT_EQ(downloader.ReadLine(), std::optional<std::string>(R"(QUERY {"channel_id":77})"));
}

TEST_F(IpcTest, QueryWithoutListenerFailsAtOnce) {
  // Waiting out this time-out would exceed the test's own limit.
  auto answer = ipc::IpcQuerier::Query(10011, ipc::QueryId::kStopDownload, json::object(), 3600000, true).get();
  EXPECT_FALSE(answer);
}

TEST_F(IpcTest, QueryUnansweredOrAnsweredLateYieldsNothing) {
  // The responder knows no handler for query 7, and answers query 50001 only after 0.8 s,
  // well past the 300 ms the first queries wait.
  ChildProcess downloader;
  ASSERT_TRUE(downloader.Start({Peer(), "respond", "10011", "50001", "\"late\"", "800"}));
  ASSERT_TRUE(downloader.WaitForLine("READY"));
  bool flag = ipc::IsProcessElevated();
  EXPECT_FALSE(ipc::IpcQuerier::Query(10011, static_cast<ipc::QueryId>(7), json::object(), 300, flag).get());
  EXPECT_FALSE(ipc::IpcQuerier::Query(10011, ipc::QueryId::kStopDownload, json::object(), 300, flag).get());
  // With enough time the same query is answered.
  auto answer = ipc::IpcQuerier::Query(10011, ipc::QueryId::kStopDownload, json::object(), 10000, flag).get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "late");
}

TEST_F(IpcTest, ThisProcessAnswersQueriesFromAnotherProcess) {
  ASSERT_TRUE(ipc::RegisterQueryHandler(50001, [](const json& q) { return json{{"echo", q}}; }));
  Listen(10011);
  auto result = testsupport::RunProgram({Peer(), "query", "10011", "50001", R"({"channel_id":5})", "10000"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, "ANSWER {\"echo\":{\"channel_id\":5}}\n");
  // A query envelope that cannot be read gets no answer.
  auto bad = testsupport::RunProgram({Peer(), "query", "10011", "50002", "{}", "500"});
  EXPECT_EQ(bad.output, "NONE\n");
}

// Another local user can neither take the installer's channel name before it listens, nor
// listen where the installer sends: the channels live in a folder private to the prefix's
// owner. The prefix is opened to others so that only that folder stands in the way.
TEST_F(IpcTest, AnotherUserCanNeitherBindFirstNorListen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
  namespace fs = std::filesystem;
  fs::permissions(prefix_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  for (fs::path p = prefix_.path().parent_path(); p != p.root_path(); p = p.parent_path()) {
    ASSERT_TRUE((fs::status(p).permissions() & fs::perms::others_exec) != fs::perms::none) << p;
  }
  // Binding first: the other user's receiver cannot be set up, ours can.
  auto squat = testsupport::RunProgram({Peer(), "listen", "10008", "--uid", "65534", "--elevated", "1"}, 5s);
  EXPECT_EQ(squat.exit_code, 4) << squat.output;
  ChildProcess other;
  ASSERT_TRUE(other.Start({Peer(), "listen", "20001", "--uid", "65534", "--elevated", "0"}));
  Listen(10008);
  // The other user reaches neither our channel nor gets what we send to its client type.
  EXPECT_NE(testsupport::RunProgram({Peer(), "send", "10008", "1", "{}", "--uid", "65534", "--elevated", "1"})
                .exit_code,
            0);
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(20001, 80001, json{{"secret", 1}}), false));
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(20001, 80001, json{{"secret", 1}}), true));
  other.Kill();
  EXPECT_EQ(other.ReadLine(1s), std::nullopt);
}

// With a prefix anyone may write to, another user can make the channels' folder first;
// it is then refused, never used: nothing we send reaches that user's listener.
TEST_F(IpcTest, ChannelFolderMadeByAnotherUserIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch a child to another user";
  std::filesystem::permissions(prefix_.path(), std::filesystem::perms::all);
  auto other = testsupport::RunProgram({Peer(), "listen", "20001", "--uid", "65534", "--elevated", "0"}, 5s);
  EXPECT_EQ(other.exit_code, 4) << other.output;
  ASSERT_TRUE(std::filesystem::is_directory(prefix_.path() / "ipc"));  // made by the other user
  EXPECT_FALSE(ipc::SendPacket(ipc::MakePacket(20001, 80001, json{{"secret", 1}}), false));
  // Refused for us too: the name cannot be served from a folder someone else controls.
  ipc::Channel ours;
  EXPECT_FALSE(ours.Connect("Installer", true, ipc::Channel::Mode::kReceiver));
}

// Stale sockets and locks of a receiver that died do not keep the name, and a closed
// receiver leaves no files behind.
TEST_F(IpcTest, NameOfAReceiverThatDiedCanBeTakenAgain) {
  ChildProcess first;
  ASSERT_TRUE(first.Start({Peer(), "listen", "20001", "--elevated", "1"}));
  ASSERT_TRUE(first.WaitForLine("READY"));
  ipc::Channel twin;
  EXPECT_FALSE(twin.Connect("PckwzSdk", true, ipc::Channel::Mode::kReceiver));
  first.Kill();
  first.Wait();
  EXPECT_TRUE(std::filesystem::exists(ipc::ChannelSocketPath("PckwzSdk", true)));
  ASSERT_TRUE(twin.Connect("PckwzSdk", true, ipc::Channel::Mode::kReceiver));
  ipc::Channel sender;
  ASSERT_TRUE(sender.Connect("PckwzSdk", true, ipc::Channel::Mode::kSender));
  ASSERT_TRUE(sender.Send("again"));
  EXPECT_EQ(twin.Receive(10s), "again");
  twin.Disconnect();
  EXPECT_FALSE(std::filesystem::exists(ipc::ChannelSocketPath("PckwzSdk", true)));
  EXPECT_FALSE(sender.Send("gone"));
}

// The stop-download query reaches a downloader whichever variant of its channel it listens
// on (the installer and the downloader need not run with the same elevation).
TEST_F(IpcTest, StopDownloadQueryReachesTheDownloaderOnEitherVariant) {
  for (bool variant : {true, false}) {
    SCOPED_TRACE(variant);
    ipc::Channel downloader;
    ASSERT_TRUE(downloader.Connect("InstallerDownloader", variant, ipc::Channel::Mode::kReceiver));
    auto future = ipc::QueryStopDownload(json{{"channel_id", 5}}, 10000);
    auto packet = ipc::ParsePacket(downloader.Receive(10s));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->msg_id, ipc::kMsgQuery);
    EXPECT_EQ(packet->to, 10011);
    EXPECT_EQ(packet->data, json({{"query_id", 50001}, {"data", {{"channel_id", 5}}}}));
    ASSERT_TRUE(packet->response_channel);
    ipc::Channel reply;
    ASSERT_TRUE(reply.Connect(*packet->response_channel, packet->uac.value_or(true), ipc::Channel::Mode::kSender));
    ASSERT_TRUE(reply.Send(std::string(R"({"stopped":true})") + '\0'));
    auto answer = future.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, json({{"stopped", true}}));
  }
}

TEST(IpcPacketTest, QueryEnvelopeNeedsAnIntegerId) {
  for (const char* text : {R"({"query_id":1e300,"data":{}})", R"({"query_id":2.5e9,"data":{}})",
                           R"({"query_id":4294967297,"data":{}})"}) {
    EXPECT_ANY_THROW(json::parse(text).get<ipc::QueryEnvelope>()) << text;
  }
  EXPECT_EQ(json::parse(R"({"query_id":50001,"data":1})").get<ipc::QueryEnvelope>().query_id, 50001);
}
