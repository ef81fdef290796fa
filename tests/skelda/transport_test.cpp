// The transport against real loopback peers: the report server, a peer that records each
// body and answers as told, and a closed port.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "base/clock.h"
#include "helpers.h"
#include "report_server.h"
#include "skelda/skelda_request.h"
#include "skelda/storage.h"
#include "skelda/transport_mgr.h"
#include "skelda/utils/log/log.h"
#include "skelda/utils/skeldautils.h"
#include "skelda/wire/wire_format.h"
#include "support/temp_prefix.h"
#include "test_keys.h"

using namespace skelda;
using skeldatest::Sqlite;
using skeldatest::WaitFor;

namespace {

// On the wire: kAccept is an encoded result 0, kRefuse an encoded -1, kEmpty a close without a
// byte, kGarbage 40 letters that are no frame.
enum class Answer { kAccept, kRefuse, kEmpty, kGarbage };

// Accepts connections, decodes each request and answers as configured.
class RecordingPeer {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
  // socket is listening before the thread starts, so a client may connect as soon as the
  // constructor returns.
  explicit RecordingPeer(Answer answer, int delay_ms = 0) : answer_(answer), delay_ms_(delay_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  // The shutdown wakes an accept that is still blocked; without it the join could wait for ever.
  // Loop joins its connection threads before it ends, so none of them outlives the members it
  // uses.
  ~RecordingPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  // Returns a copy made under the lock, because tests poll this while connection threads are still
  // appending.
  std::vector<wire::Params> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  int max_concurrent() const { return max_concurrent_; }

 private:
  // Each connection gets its own thread; served one after another, overlapping uploads could never
  // be seen by max_concurrent().
  void Loop() {
    std::vector<std::thread> conns;
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      conns.emplace_back([this, c] { Serve(c); });
    }
    for (auto& t : conns) t.join();
  }
  void Serve(int c) {
    int now = ++concurrent_;
    int seen = max_concurrent_;
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // this thread has stored its count or another has stored one at least as high.
    while (now > seen && !max_concurrent_.compare_exchange_weak(seen, now)) {
    }
    std::string in;
    char buf[4096];
    // The request is read up to end of stream, not by its length prefix, so the answer goes out
    // only after the client has shut down its sending side.
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) in.append(buf, static_cast<size_t>(n));
    // A request that does not decode is not recorded and gets an empty answer, whatever answer_
    // says; a test waiting on bodies() then times out.
    auto req = wire::DecodeRequest(in, skeldatest::Keys().private_text);
    // The pause falls while this connection is still counted, which makes simultaneous uploads
    // overlap long enough to be measured.
    if (delay_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
    std::string out;
    if (req) {
      // Bodies are recorded before the answer is sent, so a client that has its answer can rely on
      // the body being visible in bodies().
      std::lock_guard lock(mutex_);
      for (auto& e : req->events) bodies_.push_back(e.params);
      if (answer_ == Answer::kAccept) out = wire::EncodeResponse(0, req->aes_key);
      if (answer_ == Answer::kRefuse) out = wire::EncodeResponse(-1, req->aes_key);
      if (answer_ == Answer::kGarbage) out = std::string(40, 'z');
    }
    // Counted down before the send: once the client has its answer it may open the next
    // connection, and counting both would push the maximum above the real number of uploads.
    --concurrent_;
    ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  Answer answer_;
  int delay_ms_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<wire::Params> bodies_;
  std::atomic<int> concurrent_{0};
  std::atomic<int> max_concurrent_{0};
};

// Binds a port the kernel picks and closes it again without ever listening, so a connection to it
// is refused at once instead of timing out.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Gives each test its own store and log directory and a base configuration. A test adjusts
// config_, calls Point for its peer, and only then starts its transport.
class TransportTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    // Called for its side effect: the peers decode with the private half of this pair, so the
    // client must find the public half in the environment.
    skeldatest::Keys();
    log::SetDirectory(logdir_.path());
    log::SetEnabled(true);
    config_.app_key = "TRANSPORTKEY";
    config_.db_dir = dir_.path().string();
    config_.stop_wait_ms = 3000;
  }
  void Point(uint16_t port) { ::setenv("TAVRINS_REPORT_ADDR", ("127.0.0.1:" + std::to_string(port)).c_str(), 1); }
  // Hands over a finished request through Append, bypassing Queue and any preparer. The index i
  // also forms the log_id, so event 2 carries "L2"; report_count starts at "0", as for an event
  // never tried.
  void Report(TransportMgr& t, const std::string& code, int i = 0) {
    auto r =
        t.MakeRequest(code, {{"report_count", "0"}, {"index", std::to_string(i)}, {"log_id", "L" + std::to_string(i)}});
    r->set_creation_time(base::WallMs());
    t.Append(r);
  }
  // Worked out anew from config_ at each call, so a test that changes db_dir in a loop queries the
  // store of the current case.
  std::filesystem::path Db() const { return RequestStorage::DatabasePath(config_.db_dir, config_); }
  // Flushes first, since lines may still be buffered when a test looks for them.
  std::string Log() {
    log::FlushForTest();
    return skeldatest::Run("cat '" + (logdir_.path() / "skelda_report.log").string() + "'");
  }

  // The log has a directory of its own, so a test can require dir_ to stay empty while logging is
  // on.
  testsupport::TempDir dir_, logdir_;
  SkeldaConfig config_;
};

}  // namespace

TEST_F(TransportTest, DeliveredEventsLeaveTheStore) {
  testsupport::TempDir state;
  auto server = services::StartReportServer(
      {state.path(), "127.0.0.1", 0, false, skeldatest::Keys().private_pem, skeldatest::Keys().public_pem});
  ASSERT_TRUE(server);
  Point(server->port());
  TransportMgr t;
  t.Start(config_);
  ASSERT_TRUE(t.has_storage());
  for (int i = 0; i < 3; ++i) Report(t, "delivered", i);
  // The server's count is awaited first: an empty table by itself could also mean that the events
  // had not been written yet.
  ASSERT_TRUE(WaitFor([&] { return server->events_stored() == 3; }));
  ASSERT_TRUE(WaitFor([&] { return Sqlite(Db(), "SELECT count(*) FROM skelda_events") == "0"; }));
  t.Stop();
  std::string log = Log();
  EXPECT_NE(log.find("Run_Request, event_code=delivered"), std::string::npos);
  EXPECT_NE(log.find("Request_Succeed, event_code=delivered"), std::string::npos);
  std::ifstream in(server->events_path());
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) ++lines;
  EXPECT_EQ(lines, 3);
}

// Only a decoded refusal counts as a failed attempt. An empty or unreadable answer counts as
// delivered, so the row is deleted after a single send.
TEST_F(TransportTest, AnswersDecideDeliveryOrThreeAttempts) {
  struct Case {
    Answer answer;
    bool delivered;
  } cases[] = {{Answer::kRefuse, false}, {Answer::kEmpty, true}, {Answer::kGarbage, true}};
  for (const auto& c : cases) {
    // A fresh directory for each case: the row parked by the refused case would otherwise be found
    // by the later ones.
    testsupport::TempDir dir;
    config_.db_dir = dir.path().string();
    RecordingPeer peer(c.answer);
    Point(peer.port());
    TransportMgr t;
    t.Start(config_);
    Report(t, "answer_case");
    if (c.delivered) {
      // Both conditions are needed, since the table is also empty before the event is first
      // recorded.
      ASSERT_TRUE(WaitFor(
          [&] { return Sqlite(Db(), "SELECT count(*) FROM skelda_events") == "0" && peer.bodies().size() == 1; }));
    } else {
      ASSERT_TRUE(
          WaitFor([&] { return Sqlite(Db(), "SELECT report_count || '|' || running FROM skelda_events") == "3|0"; }));
      auto bodies = peer.bodies();
      ASSERT_EQ(bodies.size(), 3u);
      // Each body carries the number of attempts before it: "0", "1" and "2", while the row ends
      // at 3 after the last failure.
      for (size_t i = 0; i < 3; ++i) EXPECT_EQ(bodies[i].at("report_count"), std::to_string(i));
    }
    t.Stop();
  }
}

TEST_F(TransportTest, UnreachableServerParksAfterThreeAttempts) {
  Point(ClosedPort());
  TransportMgr t;
  t.Start(config_);
  Report(t, "unreachable");
  ASSERT_TRUE(
      WaitFor([&] { return Sqlite(Db(), "SELECT report_count || '|' || running FROM skelda_events") == "3|0"; }));
  // The count is held twice, in its own column and inside the stored event. A later send takes its
  // parameters from the stored event, so both must have reached 3.
  EXPECT_NE(Sqlite(Db(), "SELECT CAST(event_content AS TEXT) FROM skelda_events").find("\"report_count\":\"3\""),
            std::string::npos);
  t.Stop();
  EXPECT_NE(Log().find("DoRequest_Failed, event_code=unreachable"), std::string::npos);
}

// With transport 2 the attempts fail on the client side. The peer would accept anything it got, so
// its empty list shows that the failures did not come from an answer.
TEST_F(TransportTest, OtherTransportsFailEveryAttempt) {
  RecordingPeer peer(Answer::kAccept);
  Point(peer.port());
  config_.transport = 2;
  TransportMgr t;
  t.Start(config_);
  Report(t, "http_transport");
  ASSERT_TRUE(
      WaitFor([&] { return Sqlite(Db(), "SELECT report_count || '|' || running FROM skelda_events") == "3|0"; }));
  t.Stop();
  EXPECT_TRUE(peer.bodies().empty());
  EXPECT_NE(Log().find("DoRequest_Failed, event_code=http_transport"), std::string::npos);
}

TEST_F(TransportTest, WithoutStoreNothingIsWrittenAndFailuresAreDropped) {
  Point(ClosedPort());
  config_.use_db = 0;
  TransportMgr t;
  t.Start(config_);
  EXPECT_FALSE(t.has_storage());
  Report(t, "memory_only");
  // There is no table to query without a store, so the log is polled for the final failure.
  ASSERT_TRUE(WaitFor([&] {
    return Log().find("Request_Failed, event_code=memory_only, log_id=L0, event_time=") != std::string::npos &&
           Log().find("report_count=3") != std::string::npos;
  }));
  t.Stop();
  // Not even an empty database file may appear in the directory when use_db is 0.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// The debug log names the transport's source file by its base name.
TEST_F(TransportTest, StoreThatCannotOpenIsLoggedFromTheTransport) {
  Point(ClosedPort());
  // A regular file stands where the store's directory should be, so creating the database below it
  // fails whatever rights the test runs with.
  std::ofstream(dir_.path() / "not_a_dir") << "x";
  config_.db_dir = (dir_.path() / "not_a_dir").string();
  TransportMgr t;
  t.Start(config_);
  EXPECT_FALSE(t.has_storage());
  t.Stop();
  const std::string log = Log();
  EXPECT_NE(log.find("[Error][transport_mgr.cpp:TransportMgr::InitDB@:"), std::string::npos) << log;
  EXPECT_NE(log.find("] Storage init failed"), std::string::npos) << log;
  // The failure is logged twice, by the store itself and by the transport that tried to open it.
  EXPECT_NE(log.find("[Error][storage.cpp:Init@:"), std::string::npos) << log;
}

TEST_F(TransportTest, NeverMoreInFlightThanUploadThreads) {
  // Each answer is held back 50 ms, so 12 quick events compete for the upload threads instead of
  // finishing one by one.
  RecordingPeer peer(Answer::kAccept, 50);
  Point(peer.port());
  TransportMgr t;
  t.Start(config_);
  for (int i = 0; i < 12; ++i) Report(t, "burst", i);
  ASSERT_TRUE(WaitFor([&] { return peer.bodies().size() == 12; }));
  t.Stop();
  // The limit is checked from both ends: by the transport's own counter and by the connections the
  // peer saw open together.
  EXPECT_LE(t.max_in_flight_seen(), t.pool_size());
  EXPECT_LE(static_cast<size_t>(peer.max_concurrent()), t.pool_size());
}

TEST_F(TransportTest, ParkedEventsAreSentOnceTheServerIsBack) {
  uint16_t port = ClosedPort();
  Point(port);
  TransportMgr t;
  // The store is read again every 200 ms rather than every five seconds: the same steps.
  t.set_load_interval(std::chrono::milliseconds(200));
  t.Start(config_);
  for (int i = 0; i < 3; ++i) Report(t, "comeback", i);
  // All three events must have used up their attempts before the server starts; otherwise an
  // ordinary retry could deliver one and the reload of parked rows would go untested.
  ASSERT_TRUE(WaitFor([&] {
    return Sqlite(Db(), "SELECT count(*) FROM skelda_events WHERE running = 0 AND report_count = 3") == "3";
  }));
  testsupport::TempDir state;
  auto server = services::StartReportServer(
      {state.path(), "127.0.0.1", port, false, skeldatest::Keys().private_pem, skeldatest::Keys().public_pem});
  ASSERT_TRUE(server);
  ASSERT_TRUE(WaitFor([&] { return server->events_stored() == 3; }, 60));
  ASSERT_TRUE(WaitFor([&] { return Sqlite(Db(), "SELECT count(*) FROM skelda_events") == "0"; }));
  t.Stop();
}

namespace {

// A peer that reads the request, then answers as a hostile or broken server would.
class SlowAnswerPeer {
 public:
  // `bytes` of answer, one `chunk` every `gap_ms`, then the connection is closed.
  SlowAnswerPeer(size_t bytes, size_t chunk, int gap_ms) : bytes_(bytes), chunk_(chunk), gap_ms_(gap_ms) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Serves a single connection, so each upload needs a new peer. It reads to end of stream
    // first, then sends without looking at the request.
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      std::string piece(chunk_, 'z');
      // stop_ is checked before each piece, and a failed send ends the loop, so a client that gave
      // up early does not keep the thread for the whole answer.
      for (size_t sent = 0; sent < bytes_ && !stop_; sent += chunk_) {
        if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms_));
      }
      ::close(c);
    });
  }
  // The shutdown covers a peer nobody connected to, stop_ one that is still sending; in the
  // trickle case the join then waits for little more than one 100 ms gap.
  ~SlowAnswerPeer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  size_t bytes_, chunk_;
  int gap_ms_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// An answer that never ends, or one longer than any answer frame, fails the attempt
// instead of holding the upload thread (and the process exit) for as long as the peer likes.
TEST_F(TransportTest, AnswersAreBoundedInSizeAndTime) {
  // One case for each limit: 600 single bytes stay small but take 60 seconds, while ten pieces of
  // 7 KiB arrive quickly but are too many.
  struct Case {
    const char* name;
    size_t bytes, chunk;
    int gap_ms;
  } cases[] = {
      // One byte every 100 ms for a minute.
      {"trickle", 600, 1, 100},
      // 70 KiB at once.
      {"oversized", 70 * 1024, 7 * 1024, 0},
  };
  auto stopping = std::make_shared<std::atomic<bool>>(false);  // exit-time time-outs
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SlowAnswerPeer peer(c.bytes, c.chunk, c.gap_ms);
    TcpUploader uploader(stopping);
    std::string answer;
    EXPECT_FALSE(uploader.Upload("127.0.0.1", peer.port(), "request", answer));
    // The check tolerates up to 512 bytes beyond kMaxAnswer, yet still fails if the uploader keeps
    // on collecting without a bound.
    EXPECT_LE(answer.size(), TcpUploader::kMaxAnswer + 512);
  }
  // A short answer still arrives whole.
  SlowAnswerPeer small(40, 1, 5);
  TcpUploader uploader(stopping);
  std::string answer;
  EXPECT_TRUE(uploader.Upload("127.0.0.1", small.port(), "request", answer));
  EXPECT_EQ(answer, std::string(40, 'z'));
}

// An event too big for one frame is sent with its longest values shortened, and the debug
// log says so.
TEST_F(TransportTest, OversizedEventIsShortenedToOneFrame) {
  RecordingPeer peer(Answer::kAccept);
  Point(peer.port());
  TransportMgr t;
  t.Start(config_);
  // Random bytes as hex hardly compress: 240,000 characters cannot fit 65,535 bytes.
  std::string page;
  // A fixed seed gives the same page on each run. A hex digit carries 4 bits, so 240,000 digits
  // hold about 120,000 bytes of content, far above the frame limit.
  uint32_t x = 12345;
  for (int i = 0; i < 120000; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after a few steps and
    // would compress well.
    page += fmt::format("{:02x}", (x >> 16) & 0xFF);
  }
  auto r = t.MakeRequest("cgi_monitor", {{"report_count", "0"},
                                         {"error_page", page},
                                         {"url", "https://x/y"},
                                         {"log_id", "BIG"},
                                         {"note", std::string(300, 'n')}});
  // The shortening is already done when MakeRequest returns: the body is checked before Append,
  // and an empty one would mean that the encoding failed.
  EXPECT_FALSE(r->body().empty());
  EXPECT_LE(r->body().size(), wire::kMaxFrame);
  r->set_creation_time(base::WallMs());
  t.Append(r);
  ASSERT_TRUE(WaitFor([&] { return peer.bodies().size() == 1; }));
  t.Stop();
  const wire::Params sent = peer.bodies()[0];
  EXPECT_EQ(sent.at("url"), "https://x/y");
  // The 300-character note must survive whole, as cutting the much longer page is enough to make
  // the event fit.
  EXPECT_EQ(sent.at("note"), std::string(300, 'n'));
  ASSERT_LT(sent.at("error_page").size(), page.size());
  // Guards against cutting far more than needed, which would also fit the frame but lose the page.
  EXPECT_GT(sent.at("error_page").size(), 1000u);
  EXPECT_EQ(page.rfind(sent.at("error_page"), 0), 0u);  // a prefix of the original
  EXPECT_NE(Log().find("event cgi_monitor too big for one frame: value error_page shortened from 240000"),
            std::string::npos);
}

namespace {

// A preparer that holds the main thread inside its first batch until released, and marks
// every event it prepared.
class HeldPreparer {
 public:
  // The returned function keeps a pointer to this object, so the preparer must outlive the
  // transport; tests declare it first.
  TransportMgr::Preparer fn() {
    return [this](std::vector<PendingEvent>& events) {
      std::unique_lock lock(mutex_);
      ++batches_;
      cv_.notify_all();
      // The wait gives up the mutex, so WaitHeld and Release can take it while the main thread
      // stays in this call. released_ is never reset, so later batches pass straight through.
      cv_.wait(lock, [&] { return released_; });
      for (auto& e : events) {
        e.params["prepared"] = "1";
        e.params["seq"] = std::to_string(e.seq);
      }
    };
  }
  // Waits until the main thread is inside a batch.
  bool WaitHeld() {
    // The predicate also covers a batch that began before this call. The 30-second cap turns a
    // main thread that never arrives into a failed assertion instead of a hang.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return batches_ > 0; });
  }
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int batches_ = 0;
  bool released_ = false;
};

// Built for Queue, which is given a separate callback for numbering. The values are positional, so
// their order must follow the fields of PendingEvent.
PendingEvent Event(const std::string& code, int i) {
  return {code, {{"report_count", "0"}, {"index", std::to_string(i)}}, 0, base::WallMs(), 0};
}

}  // namespace

// What a caller hands over wakes the main thread: it reaches the store at once, not after
// the main thread's idle sleep (an hour here).
TEST_F(TransportTest, HandedOverEventsWakeTheMainThread) {
  struct Case {
    const char* name;
    bool queued;  // Queue, else Append of a made request
  } cases[] = {{"queued event", true}, {"made request", false}};
  Point(ClosedPort());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    config_.db_dir = dir.path().string();
    TransportMgr t;
    // With an idle sleep of an hour, a missed wake-up cannot be hidden by the next regular turn;
    // it shows as a timed-out wait.
    t.set_tuning(std::chrono::hours(1), TransportMgr::kFullWait);
    t.Start(config_);
    // The first turn found nothing and sleeps.
    ASSERT_TRUE(WaitFor([&] { return Sqlite(Db(), "SELECT count(*) FROM skelda_events") == "0"; }));
    if (c.queued) {
      EXPECT_TRUE(t.Queue(Event("woken", 0), [] { return int64_t{0}; }));
    } else {
      Report(t, "woken");
    }
    EXPECT_TRUE(
        WaitFor([&] { return Sqlite(Db(), "SELECT count(*) FROM skelda_events WHERE event_code = 'woken'") == "1"; }));
    t.Stop();
  }
}

// Events still queued when the transport stops are prepared and recorded, waiting in the
// store (running 0) for the next start.
TEST_F(TransportTest, EventsQueuedAtStopReachTheStore) {
  Point(ClosedPort());
  // Stop is given no time to wait for uploads, so what the test finds depends on the recording
  // alone.
  config_.stop_wait_ms = 0;
  HeldPreparer preparer;
  TransportMgr t;
  t.Start(config_, preparer.fn());
  // A plain integer is enough, as all Queue calls here come from the test's own thread.
  int64_t seq = 0;
  auto next = [&seq] { return seq++; };
  ASSERT_TRUE(t.Queue(Event("at_stop", 0), next));
  // From here event 0 is in the held batch, so the next five stay in the queue until the release.
  ASSERT_TRUE(preparer.WaitHeld());
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(t.Queue(Event("at_stop", i), next));
  // Stop needs a thread of its own: it cannot finish while the main thread is held, and the
  // release below has to come from here.
  std::thread stopper([&] { t.Stop(); });
  // Releasing before the stop has begun would let events 1 to 5 go through as an ordinary batch.
  ASSERT_TRUE(WaitFor([&] { return t.stopping(); }));
  preparer.Release();
  stopper.join();
  // Each line is running:index:prepared. Event 0 was taken before the stop and is marked running
  // (1:0:1); the five found at the stop wait with running 0, and the trailing 1 shows that they
  // too were prepared.
  EXPECT_EQ(Sqlite(Db(),
                   "SELECT running || ':' || json_extract(CAST(event_content AS TEXT), '$.index') || ':' || "
                   "json_extract(CAST(event_content AS TEXT), '$.prepared') FROM skelda_events ORDER BY id"),
            "1:0:1\n0:1:1\n0:2:1\n0:3:1\n0:4:1\n0:5:1");
}

// A full queue: the caller waits for the main thread to take it, or, once its wait is over,
// the event is dropped without taking a number; nothing queued before is lost.
TEST_F(TransportTest, FullQueueWaitsForTheMainThreadThenDrops) {
  struct Case {
    const char* name;
    std::chrono::milliseconds full_wait;
    bool accepted;
  } cases[] = {{"no wait: dropped", std::chrono::milliseconds(0), false},
               {"waits for room", std::chrono::hours(1), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    config_.db_dir = dir.path().string();
    testsupport::TempDir state;
    auto server = services::StartReportServer(
        {state.path(), "127.0.0.1", 0, false, skeldatest::Keys().private_pem, skeldatest::Keys().public_pem});
    ASSERT_TRUE(server);
    Point(server->port());
    HeldPreparer preparer;
    TransportMgr t;
    constexpr size_t kMax = 16;
    t.set_tuning(TransportMgr::kIdleWait, c.full_wait, kMax);
    t.Start(config_, preparer.fn());
    // Atomic here, because the late event is queued from a second thread.
    std::atomic<int64_t> seq{0};
    auto next = [&seq] { return seq.fetch_add(1); };
    ASSERT_TRUE(t.Queue(Event("full", 0), next));
    ASSERT_TRUE(preparer.WaitHeld());
    // Event 0 is already out of the queue, in the held batch, so 16 more fill it exactly.
    for (size_t i = 1; i <= kMax; ++i) ASSERT_TRUE(t.Queue(Event("full", static_cast<int>(i)), next));
    bool accepted = false;
    std::thread late([&] { accepted = t.Queue(Event("late", 0), next); });
    // Joining before the release shows that the drop needs nothing from the main thread. In the
    // other case the same join would block, since only the release makes room.
    if (!c.accepted) late.join();  // returns at once, before the main thread moves
    preparer.Release();
    if (c.accepted) late.join();
    // accepted is a plain bool and may be read here only because late has been joined in either
    // case.
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(t.dropped(), c.accepted ? 0u : 1u);
    const size_t expected = kMax + 1 + (c.accepted ? 1 : 0);
    ASSERT_TRUE(WaitFor([&] { return server->events_stored() == expected; }, 120));
    t.Stop();
    // Numbers only for the accepted events, none skipped.
    std::set<int64_t> seqs;
    std::ifstream in(server->events_path());
    for (std::string line; std::getline(in, line);)
      seqs.insert(std::stoll(nlohmann::json::parse(line)["seq"].get<std::string>()));
    // Numbers start at 0, so 17 events must give 17 distinct values with 16 as the largest (18 and
    // 17 when the late one is accepted). A number used up by the dropped event would leave a gap
    // or raise the maximum.
    EXPECT_EQ(seqs.size(), expected);
    EXPECT_EQ(*seqs.rbegin(), static_cast<int64_t>(expected) - 1);
  }
}
