/*
 * Runs the tavrins-services program as a child process, and the same server inside the test
 * process, and checks what the installer's own client code and curl get from it. A ServicesProcess
 * returns from its constructor once the child has written its env file or has ended. The addresses
 * and the CA path travel through that file: Env() reads them, and ApplyEnv() puts them in this
 * process's environment before the installer's functions are called. The fixture clears them again
 * after a test, so no test talks to the server of an earlier one.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api_server.h"
#include "base/hash.h"
#include "drask/fault_server.h"
#include "http/http_client.h"
#include "installer/config/global_config.h"
#include "installer/tool/app_detail.h"
#include "installer/tool/client_update_fetcher.h"
#include "support/files.h"
#include "support/services_env.h"
#include "support/temp_prefix.h"

using namespace installer;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testsupport::ReadFile;

// Runs a shell command line and returns its standard output.
std::string Capture(const std::string& command) {
  // Standard error and the exit status are not returned, and a failed popen gives the same empty
  // string as a command with no output. Callers therefore compare the text itself.
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The tavrins-services program as a child process on its own state directory.
class ServicesProcess {
 public:
  // Port 0 lets the kernel pick a free port, so several instances can run at once. The chosen port
  // is known only from the env file.
  explicit ServicesProcess(const fs::path& state, std::vector<std::string> extra = {}) : state_(state) {
    // A second start on the same state folder would otherwise find the old env file, and the wait
    // below would end at once with the old ports.
    fs::remove(state / "env");
    std::vector<std::string> args = {(testsupport::BinDir() / "tavrins-services").string(), "--state", state.string(),
                                     "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      // The log lies beside the state folder, not in it: state "/t/s" logs to "/t/s.log". The
      // held-file test prints it when the start fails.
      std::freopen((state.string() + ".log").c_str(), "w", stdout);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv failed. _exit skips the exit handlers and stdio buffers that the
      // child copied from the test process; 127 is the shell's status for a command that can't be
      // run.
      _exit(127);
    }
    // The env file appears (renamed into place) once everything listens.
    for (int i = 0; i < 6000 && !fs::exists(state / "env") && Alive(); ++i) {
      // 6000 turns of 5 ms give the child about 30 seconds. A child that ends early, for example
      // over a bad option, stops the wait through Alive().
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ServicesProcess() {
    // A status of 0 or more means the child was already reaped. Its pid may belong to another
    // process by then, so it must not be signalled.
    if (pid_ > 0 && exit_status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  int exit_status() const { return exit_status_; }
  void Signal(int sig) { kill(pid_, sig); }
  bool Alive() {
    int status = 0;
    // A child can be reaped only once, so after that the stored status answers.
    if (exit_status_ >= 0) return false;
    // With WNOHANG waitpid gives 0 while the child runs and its pid once it has ended, so this
    // call also reaps it.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // Follows the shell's convention: a normal exit keeps its code, and a death by signal gives
      // 128 plus the number, so SIGKILL (9) reads as 137.
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    return true;
  }
  // Sends a signal and waits for the exit status.
  int Stop(int sig) {
    // Needs a child that has not been reaped yet, so call it once and not after Alive() returned
    // false. The wait has no time limit.
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_status_;
  }
  // NAME -> value of the env file's export lines.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> out;
    std::istringstream in(ReadFile(state_ / "env"));
    std::string line;
    while (std::getline(in, line)) {
      // Lines that are not exports are skipped.
      if (line.rfind("export ", 0) != 0) continue;
      const size_t eq = line.find('=');
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'') value = value.substr(1, value.size() - 2);
      // "export " is 7 characters long. For export A='x' the equals sign is at 8, so the name is
      // substr(7, 1), "A", and the value 'x' has lost its outer quotes above.
      out[line.substr(7, eq - 7)] = value;
    }
    return out;
  }
  void ApplyEnv() const {
    // The last argument makes setenv replace a value left by an earlier ServicesProcess in the
    // same test.
    for (const auto& [k, v] : Env()) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  fs::path state_;
  pid_t pid_ = -1;
  // Stays -1 until the child has been reaped; Alive(), Stop() and the destructor rely on that.
  int exit_status_ = -1;
};

// Gives each test a temporary folder for server state and downloads. A ServicesProcess is a local
// of the test body, so its child is gone before dir_ is destroyed.
class ServicesTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    // curl reads these variables and would send the requests for the local server to a proxy.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(n);
    }
  }
  void TearDown() override {
    // setenv changes the whole test process, so without this a later test would inherit the
    // address of a server that has ended.
    for (const char* n : {"TAVRINS_API_URL", "TAVRINS_API_TEST_URL", "TAVRINS_CA_BUNDLE"}) unsetenv(n);
  }
  testsupport::TempDir dir_;
};

TEST_F(ServicesTest, ServesTheCatalogToTheInstallerOverVerifiedHttps) {
  const fs::path state = dir_.path() / "s";
  ServicesProcess services(state);
  ASSERT_TRUE(services.Alive());
  auto env = services.Env();
  // Checked with count() first, because env[...] would quietly insert an empty value for a missing
  // name.
  ASSERT_EQ(env.count("TAVRINS_API_URL"), 1u);
  ASSERT_EQ(env.count("TAVRINS_CA_BUNDLE"), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  EXPECT_EQ(env["TAVRINS_API_URL"].rfind("https://127.0.0.1:", 0), 0u);
  EXPECT_EQ(env["TAVRINS_API_TEST_URL"].rfind("https://localhost:", 0), 0u);

  // A plain curl that trusts only the test CA gets "code" 0.
  const std::string answer = Capture(fmt::format("curl -sS --cacert '{}' -X POST -d '{{}}' '{}/v3/pckwz_client_update'",
                                                 env["TAVRINS_CA_BUNDLE"], env["TAVRINS_API_URL"]));
  // The false argument makes a bad answer a discarded value instead of an exception, so the next
  // check fails and prints the text.
  json j = json::parse(answer, nullptr, false);
  ASSERT_TRUE(j.is_object()) << answer;
  EXPECT_EQ(j["code"], 0);

  // Without the CA the server is not trusted.
  EXPECT_EQ(
      Capture(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' -X POST -d '{{}}' '{}/v3/pckwz_client_update'",
                          env["TAVRINS_API_URL"])),
      "000");

  services.ApplyEnv();
  std::optional<ClientUpdateInfo> info = RequestClientUpdateInfo().info;
  ASSERT_TRUE(info.has_value());
  // The expected values come from the manifest in the state folder, not from constants here.
  // Entries are compared by index, so the server has to keep their order.
  const json manifest = json::parse(ReadFile(state / "catalog" / "client_update.json"));
  ASSERT_EQ(info->components.size(), manifest["components"].size());
  for (size_t i = 0; i < info->components.size(); ++i) {
    const Component& c = info->components[i];
    EXPECT_EQ(c.name, manifest["components"][i]["name"]);
    EXPECT_EQ(static_cast<int>(c.type), manifest["components"][i]["type"]);
    // Each archive downloads whole and matches the announced size and MD5.
    const fs::path file = dir_.path() / fmt::format("c{}.7z", i);
    http::HttpResponse r = http::HttpDownload(c.url, file);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(fs::file_size(file), c.size);
    EXPECT_EQ(base::FileMd5Upper(file).value_or(""), c.md5);
    // Its Setup.exe is there for the installer to run.
    EXPECT_NE(Capture(fmt::format("7zz l '{}'", file.string())).find("Setup.exe"), std::string::npos);
  }

  // Ranges and HEAD on the archives.
  const std::string url = info->components[0].url;
  // Both ends of a range count: bytes 2 to 11 are 11 - 2 + 1 = 10 bytes, answered with 206.
  EXPECT_EQ(
      Capture(fmt::format("curl -s --cacert '{}' -r 2-11 -o /dev/null -w '%{{http_code}} %{{size_download}}' '{}'",
                          env["TAVRINS_CA_BUNDLE"], url)),
      "206 10");
  const std::string head = Capture(fmt::format("curl -sI --cacert '{}' '{}'", env["TAVRINS_CA_BUNDLE"], url));
  EXPECT_NE(head.find(fmt::format("Content-Length: {}", info->components[0].size)), std::string::npos) << head;

  // The request the installer sent is on record with its environment.
  const std::string requests = ReadFile(state / "requests.jsonl");
  // The curl calls above posted only {}, so these keys must come from RequestClientUpdateInfo.
  EXPECT_NE(requests.find("\"env_info\""), std::string::npos);
  EXPECT_NE(requests.find("\"supply_channel\""), std::string::npos);

  EXPECT_EQ(services.Stop(SIGTERM), 0);
}

// --hold: the file is served up to its middle and stops there until SIGUSR1, which lets it
// (and every later request for it) end and leaves the services running. Other files and a
// range before the middle are not held.
TEST_F(ServicesTest, HeldFileStopsAtItsMiddleUntilReleased) {
  const fs::path state = dir_.path() / "state";
  // A catalog of its own: two files of a quarter megabyte.
  const fs::path catalog = state / "catalog";
  std::string bytes;
  // Numbers of eight digits, 00000000 to 00032767, make 32768 * 8 = 262144 bytes. No two blocks
  // are alike, so a lost or repeated piece shows in the final comparison.
  for (int i = 0; bytes.size() < 256 * 1024; ++i) bytes += fmt::format("{:08}", i);
  ASSERT_TRUE(testsupport::WriteFile(catalog / "held.bin", bytes));
  ASSERT_TRUE(testsupport::WriteFile(catalog / "other.bin", bytes));
  ServicesProcess services(state, {"--hold", "held.bin"});
  auto env = services.Env();
  ASSERT_FALSE(env["TAVRINS_API_URL"].empty()) << ReadFile(state.string() + ".log");
  // Gives the status and the byte count, for example "200 262144". The 120-second limit ends curl
  // even if the file is never released, so the thread below can always be joined.
  const auto get = [&](const std::string& file, const std::string& options, const fs::path& out) {
    // -N: each piece is in the output file as soon as it arrived.
    return Capture(
        fmt::format("curl -sN --max-time 120 --cacert '{}' {} -o '{}' -w '%{{http_code}} %{{size_download}}' "
                    "'{}/catalog/{}'",
                    env["TAVRINS_CA_BUNDLE"], options, out.string(), env["TAVRINS_API_URL"], file));
  };
  const uintmax_t size = bytes.size();
  EXPECT_EQ(get("other.bin", "", dir_.path() / "other"), fmt::format("200 {}", size));
  // Bytes 0 and 1 lie before the middle at 131072, so this request must end although the file is
  // held.
  EXPECT_EQ(get("held.bin", "-r 0-1", dir_.path() / "range"), "206 2");

  const fs::path held = dir_.path() / "held";
  std::atomic<bool> ended{false};
  std::string answer;
  // get() blocks until curl ends, so the held download needs its own thread. The main thread reads
  // answer only after join(); until then it looks only at the atomic flag and the file's size.
  std::thread whole([&] {
    answer = get("held.bin", "", held);
    ended = true;
  });
  const auto held_size = [&] {
    std::error_code ec;
    const uintmax_t n = fs::file_size(held, ec);
    // The file does not exist until curl has created it; that error counts as size 0, so the loop
    // keeps waiting.
    return ec ? 0 : n;
  };
  // Waits up to 6000 * 20 ms, or 120 seconds, the same as curl's own limit, and leaves early if
  // curl ends.
  for (int i = 0; i < 6000 && held_size() < size / 2 && !ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Exactly half, 131072 bytes: less would mean a stall before the middle, more that the hold did
  // not work.
  EXPECT_EQ(held_size(), size / 2);
  EXPECT_FALSE(ended) << "the held file ended before the release";
  services.Signal(SIGUSR1);
  whole.join();
  EXPECT_EQ(answer, fmt::format("200 {}", size));
  EXPECT_EQ(ReadFile(held), bytes);
  EXPECT_EQ(get("held.bin", "", dir_.path() / "again"), fmt::format("200 {}", size)) << "held again";
  EXPECT_TRUE(services.Alive()) << "SIGUSR1 stopped the services";
  EXPECT_EQ(services.Stop(SIGTERM), 0);
}

TEST_F(ServicesTest, RestartKeepsTheCaAndComponentsOptionReplacesTheList) {
  const fs::path state = dir_.path() / "s";
  std::string first_ca;
  {
    // The inner scope ends the first process before the second one starts on the same state
    // folder.
    ServicesProcess services(state);
    ASSERT_TRUE(services.Alive());
    first_ca = ReadFile(state / "tls" / "ca.pem");
    EXPECT_EQ(services.Stop(SIGINT), 0);
  }
  const fs::path manifest = dir_.path() / "components.json";
  // The temporary stream is closed at the end of the statement, so the manifest is complete before
  // the child reads it. The first component names only a catalog file, whose size the server must
  // supply; the second brings its own url, md5 and size, of which url and size are checked to pass
  // through unchanged.
  std::ofstream(manifest) << R"({"version":"6.0.0.0","exp_id":"e1","components":[
    {"type":4,"name":"LumoRuntime","version":"1.2","file":"files/Tavrins.7z"},
    {"type":0,"name":"Data","version":"1","url":"https://cdn.invalid/d.7z","md5":"00","size":5}]})";
  ServicesProcess services(state, {"--components", manifest.string()});
  ASSERT_TRUE(services.Alive());
  EXPECT_EQ(ReadFile(state / "tls" / "ca.pem"), first_ca);
  services.ApplyEnv();
  std::optional<ClientUpdateInfo> info = RequestClientUpdateInfo().info;
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->version, "6.0.0.0");
  EXPECT_EQ(info->exp_id, "e1");
  ASSERT_EQ(info->components.size(), 2u);
  EXPECT_EQ(info->components[0].name, "LumoRuntime");
  EXPECT_EQ(info->components[0].size, fs::file_size(state / "catalog" / "files" / "Tavrins.7z"));
  EXPECT_EQ(info->components[1].url, "https://cdn.invalid/d.7z");
  EXPECT_EQ(info->components[1].size, 5u);
}

// The component list sends the installer to another server of the catalog folder (nginx
// here), so archives can come from a fast server while the APIs stay on this one.
TEST_F(ServicesTest, ArchiveBaseUrlPointsTheComponentsAtAnotherServer) {
  const fs::path state = dir_.path() / "s";
  {
    ServicesProcess first(state);  // makes the default catalog
    ASSERT_TRUE(first.Alive());
    EXPECT_EQ(first.Stop(SIGTERM), 0);
  }
  // nginx's workers may run as another user.
  fs::permissions(dir_.path(), fs::perms(0755));
  const fs::path web = dir_.path() / "web";
  fs::create_directories(web);
  fs::create_directory_symlink(state / "catalog", web / "www");
  drasktest::Nginx nginx(web.string());
  ASSERT_TRUE(nginx.ok());
  // A trailing slash on the base gives no double slash.
  ServicesProcess services(state, {"--archive-base-url", nginx.Url("")});
  ASSERT_TRUE(services.Alive());
  services.ApplyEnv();
  std::optional<ClientUpdateInfo> info = RequestClientUpdateInfo().info;
  ASSERT_TRUE(info.has_value());
  ASSERT_FALSE(info->components.empty());
  for (size_t i = 0; i < info->components.size(); ++i) {
    const Component& c = info->components[i];
    // The archive addresses must come from nginx, while the component list was still requested
    // from the services.
    ASSERT_EQ(c.url.rfind(nginx.Url("files/"), 0), 0u) << c.url;
    const fs::path file = dir_.path() / fmt::format("n{}.7z", i);
    http::HttpResponse r = http::HttpDownload(c.url, file);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(fs::file_size(file), c.size);
    EXPECT_EQ(base::FileMd5Upper(file).value_or(""), c.md5);
    // nginx's own log must show the full archive size for this path, which proves the bytes came
    // from there. Cutting off the base leaves a path that starts with "files/".
    EXPECT_EQ(nginx.BytesSentOnceLogged(c.url.substr(nginx.Url("").size()), static_cast<int64_t>(c.size)),
              static_cast<int64_t>(c.size));
  }
  EXPECT_EQ(services.Stop(SIGTERM), 0);

  // Only an absolute http(s) URL with a host is taken.
  for (const char* bad : {"", "ftp://127.0.0.1/x", "http://", "https:///files", "http://a b/", "127.0.0.1:80"}) {
    // The constructor returns as soon as the child has exited, and Alive() has then stored the
    // status checked below.
    ServicesProcess refused(dir_.path() / "r", {"--archive-base-url", bad});
    EXPECT_FALSE(refused.Alive()) << bad;
    EXPECT_EQ(refused.exit_status(), 2) << bad;
  }
}

// The same server in process, for the upload, the other APIs and the limits.
class InProcessServicesTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    services::ApiServerOptions options;
    options.state_dir = dir_.path();
    // 1 << 20 is 1048576 bytes, small enough for a test to exceed with a 2 MiB body.
    options.max_body_bytes = 1 << 20;
    options.log_requests = false;
    std::string error;
    server_ = services::StartApiServer(options, &error);
    ASSERT_NE(server_, nullptr) << error;
    ASSERT_TRUE(services::WriteEnvFile(dir_.path(), server_->EnvLines()));
    testsupport::ExportServicesEnv(*server_);
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then server_ may be null.
    if (server_) server_->Stop();
    ServicesTest::TearDown();
  }
  std::unique_ptr<services::ApiServer> server_;
};

TEST_F(InProcessServicesTest, StoresUploadsInsideItsFolder) {
  const fs::path pkg = dir_.path() / "pkg.7z";
  static const char kBytes[] = "7z\xBC\xAF\x27\x1C\0 payload";
  // The bytes contain a NUL, where a plain conversion from char* would stop. The explicit length
  // keeps all 15 and leaves out only the literal's terminator.
  std::ofstream(pkg, std::ios::binary) << std::string(kBytes, sizeof kBytes - 1);
  struct Case {
    const char* remote;
    const char* stored;
  } cases[] = {
      {"tavrins/diagnosis/2026/12/13/abc/1.7z", "tavrins_diagnosis_2026_12_13_abc_1.7z"},
      {"../../escape.7z", ".._.._escape.7z"},
      {"..", "_.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remote);
    http::HttpResponse r =
        http::HttpUploadFile(http::ProductionApiBase() + "/upload/callback_log?remote_path=" + c.remote, pkg);
    EXPECT_EQ(r.http_code, 200);
    EXPECT_EQ(r.error_code, 0);
    // Each slash of the remote path becomes an underscore, which leaves one file name. ".." has no
    // slash to replace and would still name the parent folder, so it gets an underscore in front.
    EXPECT_EQ(ReadFile(dir_.path() / "uploads" / c.stored), ReadFile(pkg));
  }
  // From uploads, "../../escape.7z" would land beside dir_, so that is where a stray file is
  // looked for.
  EXPECT_FALSE(fs::exists(dir_.path().parent_path() / "escape.7z"));
}

TEST_F(InProcessServicesTest, RefusesOversizedAndMalformedBodies) {
  // 2 << 20 is 2097152 bytes, twice the limit set in SetUp.
  http::HttpResponse big =
      http::HttpPost(http::ProductionApiBase() + "/v3/pckwz_client_update", std::string(2 << 20, 'x'));
  EXPECT_EQ(big.http_code, 413);
  http::HttpResponse bad =
      http::HttpPost(http::ProductionApiBase() + "/uw_slu/pckwz_get_downloader_policy", "not json");
  EXPECT_EQ(bad.http_code, 400);
}

TEST_F(InProcessServicesTest, AnswersAppDetailAndRecall) {
  AppDetail d = GetAppDetail("com.tavrins.demo");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.app_name, "Tavrins Demo");
  EXPECT_EQ(d.icon, "") << "the built-in catalog has no picture to link to";
  fs::create_directories(dir_.path() / "catalog" / "icons");
  // Added while the server runs: the next answer must link the picture without a restart.
  std::ofstream(dir_.path() / "catalog" / "icons" / "demo.png", std::ios::binary) << "png";
  // Asked again past the installer's cache of answers.
  http::HttpResponse again = http::HttpPost(http::ProductionApiBase() + "/pc_kwz_client/pckwz_get_app_detail",
                                            R"({"pkg_name":"com.tavrins.demo"})");
  d = ParseAppDetailAnswer(again.body, "com.tavrins.demo");
  EXPECT_EQ(d.icon.rfind(http::ProductionApiBase(), 0), 0u) << d.icon;
  EXPECT_EQ(d.downloader_icon, d.icon);
  EXPECT_FALSE(GetAppDetail("com.unknown").ok);

  http::HttpResponse r = http::HttpPost(http::ProductionApiBase() + "/pckwzopen/pckwz_recall", "{}");
  ASSERT_EQ(r.http_code, 200);
  const json outer = json::parse(r.body);
  // The content field is a string that itself holds JSON, so it takes a second parse.
  const json inner = json::parse(outer["queue"][0]["items"][0]["fieldS"]["content"].get<std::string>());
  EXPECT_TRUE(inner[0]["kc_number"].is_number_integer());
  EXPECT_TRUE(inner[0]["kc_group_link"].is_string());

  r = http::HttpPost(http::ProductionApiBase() + "/uw_slu/pckwz_get_downloader_policy", "{}");
  EXPECT_EQ(json::parse(r.body)["msg"], "SUCCESS");
}

}  // namespace
