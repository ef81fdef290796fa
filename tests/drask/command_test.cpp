// The drask command against nginx and the fault server, as a real child process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "drask/fault_server.h"
#include "drask/hasher.h"
#include "drask/helpers.h"
#include "support/temp_prefix.h"

namespace drasktest {
namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  std::string err_path;
};

Child Spawn(const std::vector<std::string>& args, const std::string& err_path) {
  Child c;
  c.err_path = err_path;
  c.pid = fork();
  if (c.pid == 0) {
    FILE* e = fopen(err_path.c_str(), "w");
    if (e) dup2(fileno(e), 2);
    FILE* devnull = fopen("/dev/null", "r+");
    if (devnull) {
      dup2(fileno(devnull), 0);
      dup2(fileno(devnull), 1);
    }
    std::vector<char*> argv;
    std::string bin = (testsupport::BinDir() / "drask").string();
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  return c;
}

struct Exit {
  int code = -1;
  int signal = 0;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::string err;
};

Exit Wait(const Child& c, std::chrono::steady_clock::time_point started) {
  Exit e;
  int status = 0;
  rusage ru{};
  wait4(c.pid, &status, 0, &ru);
  e.wall_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (WIFEXITED(status)) e.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  e.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                  static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  e.err = ReadFile(c.err_path);
  return e;
}

Exit RunDrask(const std::vector<std::string>& args, const std::string& err_path) {
  auto t = std::chrono::steady_clock::now();
  return Wait(Spawn(args, err_path), t);
}

// Sum of capacities in an index, checking that every claimed byte is really in the temp file.
int64_t CheckIndexAgainst(const std::string& target, const std::string& body) {
  std::string raw = ReadFile(target + ".efdindex");
  EXPECT_GT(raw.size(), 29u);
  if (raw.size() <= 29) return 0;
  auto j = nlohmann::json::parse(raw.substr(29));
  std::string tmp = ReadFile(target + ".drask");
  EXPECT_EQ(tmp.size(), body.size());
  int64_t claimed = 0;
  for (const auto& s : j["slices"]) {
    int64_t b = s["begin"], cap = s["capacity"];
    claimed += cap;
    EXPECT_TRUE(tmp.compare(b, cap, body, b, cap) == 0) << "slice at " << b << " claims " << cap;
  }
  return claimed;
}

bool WaitFor(const std::function<bool()>& cond, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class DraskCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(testsupport::BinDir() / "drask")) << "build the drask command first";
    // nginx's worker runs as an unprivileged user: it must be able to enter the temp dir.
    fs::permissions(dir_.path(), fs::perms(0755));
    nginx_ = std::make_unique<Nginx>((dir_.path() / "nginx").string());
    ASSERT_TRUE(nginx_->ok()) << ReadFile(dir_.path() / "nginx/logs/error.log");
  }
  std::string Publish(const std::string& name, size_t size, unsigned seed) {
    std::string body = RandomBytes(size, seed);
    WriteFile(nginx_->root() + "/" + name, body);
    return body;
  }
  std::string Out(const std::string& name) { return (dir_.path() / "out" / name).string(); }
  std::string Err() { return (dir_.path() / "stderr.txt").string(); }

  testsupport::TempDir dir_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(DraskCommandTest, LargeFileWithRightAndWrongHash) {
  // Three slices, more than one connection, and a file of more than one 16 MiB read.
  std::string body = Publish("big.bin", 24 << 20, 1);
  std::string md5 = drask::detail::HashBytes(drask::HashType::kMd5, body);
  Exit ok = RunDrask({nginx_->Url("big.bin"), "-o", Out("out.bin"), "-n", "4", "--hash", "md5:" + md5}, Err());
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.err, "");  // nothing on a pipe unless asked
  EXPECT_TRUE(ReadFile(Out("out.bin")) == body);

  // Synced or not, a file that fails its check stays beside its index.
  for (const char* sync : {"", "--no-sync"}) {
    SCOPED_TRACE(sync);
    const std::string target = Out(std::string("bad") + sync + ".bin");
    std::vector<std::string> args = {nginx_->Url("big.bin"),       "-o", target, "-n", "4", "--hash",
                                     "md5:" + std::string(32, 'f')};
    if (*sync) args.push_back(sync);
    Exit bad = RunDrask(args, Err());
    EXPECT_EQ(bad.code, 29);
    EXPECT_NE(bad.err.find("HASH_VERIFY_NOT_PASS"), std::string::npos);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(target + ".drask"));
    EXPECT_TRUE(fs::exists(target + ".efdindex"));
    // Fixing the hash finishes from what is on disk without fetching again.
    nginx_->ClearLog();
    Exit fixed = RunDrask({nginx_->Url("big.bin"), "-o", target, "--hash", "md5:" + md5}, Err());
    EXPECT_EQ(fixed.code, 0) << fixed.err;
    EXPECT_EQ(nginx_->BytesSent("big.bin"), 0);
    EXPECT_TRUE(ReadFile(target) == body);
  }
}

// The ranges an index leaves to fetch: [first missing byte, last byte] of each slice.
std::vector<std::pair<int64_t, int64_t>> Uncovered(const std::string& target) {
  std::vector<std::pair<int64_t, int64_t>> out;
  auto j = nlohmann::json::parse(ReadFile(target + ".efdindex").substr(29));
  for (const auto& s : j["slices"]) {
    int64_t b = s["begin"], e = s["end"], cap = s["capacity"];
    if (b + cap <= e) out.emplace_back(b + cap, e);
  }
  return out;
}

// Bytes an index claims and the number of its slices; zeros while there is no readable index.
std::pair<int64_t, size_t> IndexClaims(const std::string& target) {
  std::string raw = ReadFile(target + ".efdindex");
  if (raw.size() <= 29) return {0, 0};
  try {
    auto j = nlohmann::json::parse(raw.substr(29));
    int64_t claimed = 0;
    for (const auto& s : j["slices"]) claimed += s["capacity"].get<int64_t>();
    return {claimed, j["slices"].size()};
  } catch (const nlohmann::json::exception&) {
    return {0, 0};
  }
}

// Four connections at 1 MiB/s each share one 8 MiB slice by splitting it. Killed at a chosen
// point, the rerun fetches exactly the bytes the index does not cover: on one connection
// byte for byte; on four (which split the ranges again) every request lies inside them.
TEST_F(DraskCommandTest, KilledHalfWayResumesFromTheIndex) {
  struct Case {
    const char* name;
    double kill_at;  // part of the file the index claims when the process is killed
    const char* resume_threads;
  };
  const Case cases[] = {
      {"early, resumed on one connection", 0.15, "1"},
      {"late, resumed on four connections", 0.55, "4"},
  };
  const size_t size = 8 << 20;
  std::string body = Publish("kill.bin", size, 2);
  const std::string md5 = drask::detail::HashBytes(drask::HashType::kMd5, body);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = Out("kill" + std::to_string(n++) + ".bin");
    auto started = std::chrono::steady_clock::now();
    Child child = Spawn({nginx_->Url("kill.bin"), "-o", target, "-n", "4", "--header", "X-Slow: 1", "--index-interval",
                         "100", "-v", "-q"},
                        Err());
    bool reached = WaitFor(
        [&] {
          auto [claimed, slices] = IndexClaims(target);
          return slices > 1 && claimed >= static_cast<int64_t>(c.kill_at * static_cast<double>(size));
        },
        60);
    kill(child.pid, SIGKILL);
    Exit killed = Wait(child, started);
    ASSERT_TRUE(reached) << killed.err;
    EXPECT_EQ(killed.signal, SIGKILL);
    EXPECT_NE(killed.err.find(" split: "), std::string::npos) << killed.err;
    ASSERT_FALSE(fs::exists(target));
    int64_t claimed = CheckIndexAgainst(target, body);
    EXPECT_GT(claimed, 0);
    EXPECT_LT(claimed, static_cast<int64_t>(size));
    auto uncovered = Uncovered(target);

    nginx_->ClearLog();
    Exit again =
        RunDrask({nginx_->Url("kill.bin"), "-o", target, "-n", c.resume_threads, "--hash", "md5:" + md5}, Err());
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(ReadFile(target) == body);
    auto log = nginx_->Log("kill.bin");
    ASSERT_FALSE(log.empty());
    for (const auto& sent : log) {
      if (sent.range.empty() && sent.bytes == 0) continue;  // the probe
      long long from = -1, to = -1;
      ASSERT_EQ(sscanf(sent.range.c_str(), "bytes=%lld-%lld", &from, &to), 2) << sent.range;
      bool inside = false;
      for (const auto& [b, e] : uncovered) inside = inside || (b <= from && to <= e);
      EXPECT_TRUE(inside) << "asked again for covered bytes: " << sent.range;
    }
    if (std::string(c.resume_threads) == "1") {
      EXPECT_EQ(nginx_->BytesSentOnceLogged("kill.bin", static_cast<int64_t>(size) - claimed),
                static_cast<int64_t>(size) - claimed);
    } else {
      // A range given away ends its connection early; the server may have sent a little more.
      EXPECT_GE(nginx_->BytesSentOnceLogged("kill.bin", static_cast<int64_t>(size) - claimed),
                static_cast<int64_t>(size) - claimed);
    }
  }
}

TEST_F(DraskCommandTest, InterruptKeepsPartialDataAndThrottlingDoesNotSpin) {
  // At 1 MiB/s the download is far from its end when it is interrupted.
  std::string body = Publish("int.bin", 4 << 20, 3);
  std::string target = Out("int.bin");
  auto started = std::chrono::steady_clock::now();
  Child c = Spawn({nginx_->Url("int.bin"), "-o", target, "-n", "1", "--max-speed", std::to_string(1 << 20),
                   "--index-interval", "100"},
                  Err());
  // Interrupted once half a second's worth is on disk.
  bool reached = WaitFor([&] { return IndexClaims(target).first >= (512 << 10); }, 60);
  kill(c.pid, SIGINT);
  Exit e = Wait(c, started);
  ASSERT_TRUE(reached) << e.err;
  EXPECT_EQ(e.code, 12) << e.err;
  EXPECT_NE(e.err.find("CANCELED"), std::string::npos);
  // A throttled transfer sleeps: its CPU time is a small part of its run time.
  EXPECT_LT(e.cpu_seconds, 0.5 * e.wall_seconds) << e.cpu_seconds << " s of CPU in " << e.wall_seconds << " s";
  int64_t claimed = CheckIndexAgainst(target, body);
  EXPECT_GT(claimed, 0);
  EXPECT_LT(claimed, static_cast<int64_t>(body.size()));

  nginx_->ClearLog();
  // One connection: more would split the range, and a range given away may cost a few
  // bytes more than the index leaves (the kill test covers that).
  Exit again = RunDrask({nginx_->Url("int.bin"), "-o", target, "-n", "1"}, Err());
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_TRUE(ReadFile(target) == body);
  EXPECT_EQ(nginx_->BytesSentOnceLogged("int.bin", static_cast<int64_t>(body.size()) - claimed),
            static_cast<int64_t>(body.size()) - claimed);
}

TEST(DraskCommandLine, ArgumentsExitCodesAndHeaders) {
  ASSERT_TRUE(fs::exists(testsupport::BinDir() / "drask"));
  testsupport::TempDir dir;
  FaultServer server;
  Resource r;
  r.body = RandomBytes(50000);
  server.Set("/f", r);
  const std::string err = (dir.path() / "err").string();
  const std::string out = (dir.path() / "o.bin").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string in_stderr;
  };
  const Case cases[] = {
      {{}, 64, "usage"},
      {{server.Url("/f")}, 64, "usage"},
      {{server.Url("/f"), "-o", out, "-n", "0"}, 64, "-n"},
      {{server.Url("/f"), "-o", out, "--hash", "md4:00"}, 64, "--hash"},
      {{server.Url("/f"), "-o", out, "--header", "NoColon"}, 64, "--header"},
      {{server.Url("/f"), "-o", out, "--bogus"}, 64, "unknown option"},
      {{"http://127.0.0.1:" + std::to_string(FreePort()) + "/x", "-o", out}, 31, "FETCH_FILE_INFO_FAILED"},
      {{server.Url("/f"), "-o", dir.path().string() + "/bad?name"}, 4, "INVALID_TARGET_FILE_PATH"},
      {{server.Url("/f"), "-o", out, "--header", "X-Client: drask-test", "--progress"}, 0, "100.00%"},
  };
  for (const auto& c : cases) {
    Exit e = RunDrask(c.args, err);
    EXPECT_EQ(e.code, c.code) << e.err;
    EXPECT_NE(e.err.find(c.in_stderr), std::string::npos) << e.err;
  }
  EXPECT_TRUE(ReadFile(out) == r.body);
  auto reqs = server.requests();
  ASSERT_FALSE(reqs.empty());
  for (auto& q : reqs) EXPECT_EQ(q.headers["x-client"], "drask-test");
}

}  // namespace
}  // namespace drasktest
