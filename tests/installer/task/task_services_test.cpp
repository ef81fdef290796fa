// The real install task against the real local services (in process): the component
// filter, the archive cache, the answer's version, the failure path, the engine's retries
// and fallback, a stall restart, pause, resume and stop, and the front-end's exit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include <string>
#include <thread>
#include <vector>

#include "api_server.h"
#include "base/hash.h"
#include "drask/file_ops.h"
#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/e2e/received_bytes.h"
#include "installer/frontend/install_wrapper.h"
#include "installer/task/install.h"
#include "installer/tool/client_update_fetcher.h"
#include "platform/registry.h"
#include "settings/settings_store.h"
#include "support/files.h"
#include "support/services_env.h"
#include "support/temp_prefix.h"

using namespace installer;
using nlohmann::json;
using platform::reg::Hive;
namespace fs = std::filesystem;

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Orvenic\\Tavrins";

struct Part {
  int type;
  std::string name;
  size_t size;
};

// Retry and stall pauses of no length, and file-landing rounds that do not sleep: the tests
// see the same steps without waiting them out.
TaskTuning Quick() {
  TaskTuning t;
  t.retry_pause = std::chrono::milliseconds(0);
  t.stall_resume_pause = std::chrono::milliseconds(0);
  t.landed_round = [] { std::this_thread::yield(); };
  return t;
}

class TaskServicesTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(n);
    settings::SettingsStore::Instance().Init("Tavrins");
    GlobalConfig& c = GlobalConfig::Mutable();
    RunOutcome::Instance().Reset();
    c.download_directory = prefix_.path() / "drive_c/TavrinsData/Component";
    c.data_dir = prefix_.path() / "drive_c/TavrinsData";
    c.install_dir = prefix_.path() / "drive_c/Program Files/Orvenic/Tavrins";
    c.install_action = InstallAction::kDownloadOnly;
    c.sdk_product.clear();
    c.engine_type = 0;
    c.client_type = ClientType::kUnknown;
    c.full_install = false;
    c.show_install_tips = false;
  }
  void TearDown() override {
    if (server_) server_->Stop();
    SetClientUpdateRetryWait({});
  }

  // The catalog: one file of random bytes per part, and the manifest.
  void Catalog(const std::vector<Part>& parts, const std::string& version = "5.1.0.7",
               const std::function<void(json&)>& edit = {}) {
    fs::create_directories(state_.path() / "catalog/files");
    json components = json::array();
    std::mt19937 random(7);
    for (const auto& p : parts) {
      std::string bytes(p.size, '\0');
      for (size_t at = 0; at < bytes.size(); at += 4) {  // a word per draw: bytewise is slow under ASan
        const uint32_t word = static_cast<uint32_t>(random());
        std::memcpy(bytes.data() + at, &word, std::min<size_t>(4, bytes.size() - at));
      }
      std::ofstream(state_.path() / "catalog/files" / (p.name + ".bin"), std::ios::binary) << bytes;
      components.push_back(
          {{"type", p.type}, {"name", p.name}, {"version", version}, {"file", "files/" + p.name + ".bin"}});
    }
    json manifest{{"version", version}, {"exp_id", "exp"}, {"components", components}};
    if (edit) edit(manifest);
    std::ofstream(state_.path() / "catalog/client_update.json") << manifest.dump(2);
  }
  void Serve(uint64_t throttle = 0, const std::string& fail_head = {}) {
    services::ApiServerOptions options;
    options.state_dir = state_.path();
    options.log_requests = false;
    options.throttle_bytes_per_second = throttle;
    options.fail_head_file = fail_head;
    std::string error;
    server_ = services::StartApiServer(options, &error);
    ASSERT_TRUE(server_) << error;
    testsupport::ExportServicesEnv(*server_);
  }
  fs::path Archive(const std::string& name) const {
    return GlobalConfig::Instance().download_directory / (name + ".7z");
  }
  fs::path CatalogFile(const std::string& name) const { return state_.path() / "catalog/files" / (name + ".bin"); }
  std::set<std::string> Downloaded() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(GlobalConfig::Instance().download_directory, ec)) {
      if (e.path().extension() == ".7z") names.insert(e.path().stem().string());
    }
    return names;
  }
  static std::string Read(const fs::path& p) { return testsupport::ReadFile(p); }
  static uintmax_t SizeOf(const fs::path& p) {
    std::error_code ec;
    uintmax_t n = fs::file_size(p, ec);
    return ec ? 0 : n;
  }
  template <typename F>
  static bool WaitUntil(F pred) {
    for (int i = 0; i < 1200; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  }

  testsupport::TempDir state_;
  std::unique_ptr<services::ApiServer> server_;
};

const std::vector<Part> kAllTypes = {
    {1, "Store", 1000}, {2, "Box", 1100}, {3, "Android", 1200}, {4, "Moravy", 1300}, {5, "Cloud", 1400}};

TEST_F(TaskServicesTest, ComponentFilterKeepsWhatTheEngineAndClientNeed) {
  Catalog(kAllTypes);
  Serve();
  struct Case {
    int engine_type;
    ClientType client_type;
    bool full_install;
    std::set<std::string> kept;
  } cases[] = {
      {0, ClientType::kUnknown, false, {"Store"}},
      {1, ClientType::kUnknown, false, {"Store", "Box", "Android"}},
      {2, ClientType::kUnknown, false, {"Store", "Moravy"}},
      {0, ClientType::kMiniGameBox, false, {"Store", "Moravy"}},
      {0, ClientType::kUnknown, true, {"Store", "Box", "Android", "Moravy", "Cloud"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(
        fmt::format("engine {} client {} full {}", c.engine_type, static_cast<int>(c.client_type), c.full_install));
    fs::remove_all(GlobalConfig::Instance().download_directory);
    GlobalConfig::Mutable().engine_type = c.engine_type;
    GlobalConfig::Mutable().client_type = c.client_type;
    GlobalConfig::Mutable().full_install = c.full_install;
    Install task{std::weak_ptr<IInstallNotify>()};
    EXPECT_EQ(task.Run(), 0);
    EXPECT_EQ(Downloaded(), c.kept);
    for (const auto& name : c.kept) EXPECT_EQ(Read(Archive(name)), Read(CatalogFile(name))) << name;
  }
}

// A correct archive (lower-case MD5 in the list) is kept as it is; a wrong one is replaced.
TEST_F(TaskServicesTest, ArchiveCacheKeepsCorrectArchivesOnly) {
  Catalog({{1, "Store", 5000}, {3, "Android", 6000}}, "5.1.0.7", [this](json& m) {
    for (auto& c : m["components"]) {
      std::string md5 = base::FileMd5Upper(state_.path() / "catalog" / c["file"].get<std::string>()).value();
      for (char& ch : md5) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c["md5"] = md5;
    }
  });
  Serve();
  GlobalConfig::Mutable().engine_type = 1;
  fs::create_directories(GlobalConfig::Instance().download_directory);
  fs::copy_file(CatalogFile("Store"), Archive("Store"));
  std::ofstream(Archive("Android")) << "stale bytes";
  struct stat before {};
  ASSERT_EQ(::stat(Archive("Store").c_str(), &before), 0);

  Install task{std::weak_ptr<IInstallNotify>()};
  EXPECT_EQ(task.Run(), 0);
  struct stat after {};
  ASSERT_EQ(::stat(Archive("Store").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not fetched again
  EXPECT_EQ(Read(Archive("Android")), Read(CatalogFile("Android")));

  // Everything present and correct: the cache check alone succeeds.
  Install again{std::weak_ptr<IInstallNotify>()};
  EXPECT_EQ(again.Run(), 0);
}

// A fetched archive's MD5 (taken by the engine while it wrote the file) is compared with
// the list's in any letter case; a mismatch fails the download and names the archive's
// own MD5 in upper case.
TEST_F(TaskServicesTest, FetchedArchiveMd5MustMatchTheList) {
  struct Case {
    const char* name;
    std::function<std::string(std::string)> listed;  // the list's MD5 from the file's (upper case)
    bool ok;
  };
  const Case cases[] = {
      {"lower case",
       [](std::string m) {
         for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return m;
       },
       true},
      {"upper case", [](std::string m) { return m; }, true},
      {"another file's", [](std::string) { return std::string("0123456789ABCDEF0123456789ABCDEF"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (server_) server_->Stop();
    std::error_code ec;
    fs::remove_all(GlobalConfig::Instance().download_directory, ec);
    RunOutcome::Instance().Reset();
    std::string actual;
    Catalog({{1, "Store", 3 << 20}}, "5.1.0.7", [&](json& m) {
      actual = base::FileMd5Upper(state_.path() / "catalog" / m["components"][0]["file"].get<std::string>()).value();
      m["components"][0]["md5"] = c.listed(actual);
    });
    Serve();
    Install task{std::weak_ptr<IInstallNotify>()};
    const int32_t rc = task.Run();
    const TaskError error = task.error();
    if (c.ok) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(error, TaskError());
      EXPECT_EQ(Read(Archive("Store")), Read(CatalogFile("Store")));
    } else {
      EXPECT_NE(rc, 0);
      EXPECT_EQ(error.code, InstallError::kMd5);
      EXPECT_EQ(error.message_1, actual);
    }
  }
}

// The version names a folder and a path part: only digits and dots are taken.
TEST_F(TaskServicesTest, AnswerVersionMustBePlain) {
  struct Case {
    const char* version;
    bool plain;
  } cases[] = {{"5.1.0.7", true}, {"10", true},        {"../../../../planted", false},
               {"5..1", false},   {".5.1", false},     {"5.1.", false},
               {"", false},       {"5.1.0.7a", false}, {"5/1", false},
               {"5.1\\..", false}};
  for (const auto& c : cases) EXPECT_EQ(IsPlainVersion(c.version), c.plain) << c.version;

  Catalog({{1, "Store", 100}}, "../../../../planted");
  Serve();
  Install task{std::weak_ptr<IInstallNotify>()};
  EXPECT_EQ(task.Run(), 6);
  EXPECT_EQ(task.status(), StatusCode::kFailed);
  EXPECT_NE(task.main_version(), "../../../../planted");
  EXPECT_TRUE(Downloaded().empty());
}

// A failed first install leaves no product key; a failed repair of an earlier install keeps
// that install's keys as they were, also the values the install stage had rewritten.
// Records the engine's writes, syncs and renames by file name.
class FileOpsRecorder {
 public:
  FileOpsRecorder() : saved_(drask::detail::SystemFileOps()) {
    instance_ = this;
    drask::detail::SystemFileOps() = drask::detail::FileOps{&Pwrite, &Fsync, &Rename};
  }
  ~FileOpsRecorder() {
    drask::detail::SystemFileOps() = saved_;
    instance_ = nullptr;
  }
  FileOpsRecorder(const FileOpsRecorder&) = delete;
  FileOpsRecorder& operator=(const FileOpsRecorder&) = delete;
  // Whether `tmp` was synced after its last write and before it was renamed.
  bool SyncedBeforeRename(const std::string& tmp) {
    std::lock_guard lock(mu_);
    bool clean = false;
    for (const auto& op : ops_) {
      if (op == "pwrite " + tmp) clean = false;
      if (op == "fsync " + tmp) clean = true;
      if (op.rfind("rename " + tmp + " ", 0) == 0) return clean;
    }
    ADD_FAILURE() << tmp << " never renamed";
    return false;
  }

 private:
  static std::string NameOf(int fd) {
    std::error_code ec;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).filename().string();
  }
  static void Record(std::string op) {
    std::lock_guard lock(instance_->mu_);
    instance_->ops_.push_back(std::move(op));
  }
  static ssize_t Pwrite(int fd, const void* data, size_t length, off_t offset) {
    Record("pwrite " + NameOf(fd));
    return ::pwrite(fd, data, length, offset);
  }
  static int Fsync(int fd) {
    Record("fsync " + NameOf(fd));
    return ::fsync(fd);
  }
  static int Rename(const char* from, const char* to) {
    Record(std::string("rename ") + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
    return ::rename(from, to);
  }
  static inline FileOpsRecorder* instance_ = nullptr;
  drask::detail::FileOps saved_;
  std::mutex mu_;
  std::vector<std::string> ops_;
};

// An archive kept for a later install-only run (which unpacks it without a check) is
// synced before it is moved into place; one this run unpacks right after its MD5 check
// is left to the kernel's write-back.
TEST_F(TaskServicesTest, OnlyArchivesKeptForALaterRunAreSynced) {
  setenv("FLAKY_7ZA_FAILS", "3", 1);  // the install stage fails: only the download matters
  Catalog({{1, "Store", 300000}});
  Serve();
  fs::create_directories(InstallResourcesDir());
  fs::copy_file(FLAKY_7ZA_PATH, InstallResourcesDir() / "7za.dll", fs::copy_options::overwrite_existing);
  struct Case {
    InstallAction action;
    bool synced;
  } cases[] = {{InstallAction::kDownloadOnly, true}, {InstallAction::kDownloadAndInstall, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    fs::remove_all(GlobalConfig::Instance().download_directory);
    GlobalConfig::Mutable().install_action = c.action;
    RunOutcome::Instance().Reset();
    FileOpsRecorder recorder;
    Install task{std::weak_ptr<IInstallNotify>()};
    task.Run();
    EXPECT_EQ(recorder.SyncedBeforeRename("Store.7z.drask"), c.synced);
  }
  unsetenv("FLAKY_7ZA_FAILS");
}

TEST_F(TaskServicesTest, FailedRunKeepsAnEarlierInstallsKeys) {
  setenv("FLAKY_7ZA_FAILS", "3", 1);  // every extraction fails: the install stage ends with 5
  struct Case {
    const char* name;
    bool earlier_install;
  } cases[] = {{"first install", false}, {"repair", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempPrefix prefix;
    settings::SettingsStore::Instance().Init("Tavrins");
    GlobalConfig::Mutable().download_directory = prefix.path() / "drive_c/TavrinsData/Component";
    GlobalConfig::Mutable().data_dir = prefix.path() / "drive_c/TavrinsData";
    GlobalConfig::Mutable().install_dir = prefix.path() / "drive_c/New/Tavrins";
    GlobalConfig::Mutable().install_action = InstallAction::kDownloadAndInstall;
    RunOutcome::Instance().Reset();
    Catalog({{1, "Store", 700}});
    if (!server_) Serve();
    fs::create_directories(InstallResourcesDir());
    fs::copy_file(FLAKY_7ZA_PATH, InstallResourcesDir() / "7za.dll", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(platform::reg::SetQword(Hive::kLocalMachine, kProductKey, "ChannelId", 2001));
    ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, kProductKey + std::string("\\Settings\\TavrinsStore"),
                                        "PreDownloadSwitch", 0));
    if (c.earlier_install) {
      ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProductKey, "Version", "5.0.0.1"));
      ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProductKey, "InstallPath", "C:\\Old\\Tavrins"));
    }
    Install task{std::weak_ptr<IInstallNotify>()};
    EXPECT_EQ(task.Run(), 5);
    if (c.earlier_install) {
      EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), "5.0.0.1");
      EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "InstallPath"), "C:\\Old\\Tavrins");
      EXPECT_FALSE(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "TavrinsData").has_value());
      EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, kProductKey, "ChannelId"), 2001u);
      EXPECT_EQ(platform::reg::GetQword(Hive::kCurrentUser, kProductKey + std::string("\\Settings\\TavrinsStore"),
                                        "PreDownloadSwitch"),
                0u);
    } else {
      EXPECT_FALSE(platform::reg::KeyExists(Hive::kLocalMachine, kProductKey));
      EXPECT_FALSE(platform::reg::KeyExists(Hive::kCurrentUser, kProductKey));
    }
  }
  unsetenv("FLAKY_7ZA_FAILS");
}

// Fifteen engine attempts with a pause after each, then the second stack fetches the file.
TEST_F(TaskServicesTest, EngineFailsFifteenTimesThenTheFallbackFetches) {
  Catalog({{1, "Store", 3000}});
  Serve(0, "Store.bin");
  Install task{std::weak_ptr<IInstallNotify>(), Quick()};
  EXPECT_EQ(task.Run(), 0);
  EXPECT_EQ(task.error(), TaskError());
  EXPECT_EQ(Read(Archive("Store")), Read(CatalogFile("Store")));
}

// A restart by the stall watch cancels the transfer: that is a failed attempt, retried,
// never a stop request.
TEST_F(TaskServicesTest, StallRestartIsAFailedAttemptNotAStop) {
  Catalog({{1, "Store", 3000000}});
  // Slow enough per connection that the engine's connections (one a core) together still
  // need far longer than the five reports below.
  Serve(30000);
  // Once the transfer has written, the task sees it stand still: after two counted zero
  // reports it is paused and resumed once, after the next two restarted.
  const fs::path partial = fs::path(Archive("Store").string() + ".drask");
  std::atomic<int> zeros{0};
  TaskTuning tuning = Quick();
  tuning.stall_reports = 1;
  tuning.stall_resumes = 1;
  tuning.observed_speed = [&](int64_t speed) {
    if (zeros.load() >= 5 || SizeOf(partial) == 0) return speed;
    // The throttle only keeps the transfer going for these reports; the rest at full speed.
    if (++zeros == 5) server_->Release();
    return int64_t{0};
  };
  Install task{std::weak_ptr<IInstallNotify>(), tuning};
  int32_t rc = -1;
  std::thread worker([&] { rc = task.Run(); });
  worker.join();
  EXPECT_EQ(zeros.load(), 5);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(task.status(), StatusCode::kFinished);
  EXPECT_EQ(Read(Archive("Store")), Read(CatalogFile("Store")));
}

// Pause holds the transfer (nothing more is read from the server), resume continues it, and
// stop returns only once the transfer has ended; the task ends as stopped (102). A pause
// that comes while the engine still prepares the transfer holds it too.
TEST_F(TaskServicesTest, PauseResumeAndStopReachTheTransfer) {
  Catalog({{1, "Store", 4000000}});
  Serve(100000);
  struct Case {
    const char* name;
    bool pause_before_transfer;
  } cases[] = {{"pause during the transfer", false}, {"pause before the transfer", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(GlobalConfig::Instance().download_directory);
    Install task{std::weak_ptr<IInstallNotify>()};
    // What the engine has read from the server: it keeps what it receives in its write
    // cache, so the file on disk shows nothing of the transfer until a flush.
    auto read = [this] { return testsupport::BytesReadFromPort(server_->port()); };
    int32_t rc = -1;
    std::thread worker([&] { rc = task.Run(); });
    if (c.pause_before_transfer) {
      // As soon as the engine runs, while it still probes the file.
      for (int i = 0; i < 600000 && !task.TransferRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      ASSERT_TRUE(task.TransferRunning());
    } else {
      ASSERT_TRUE(WaitUntil([&] { return testsupport::ReadMoreThan(read(), {}); }));
    }
    task.Pause();
    std::map<std::string, uint64_t> held;
    EXPECT_TRUE(testsupport::ReadsSettle(server_->port(), held)) << "the paused transfer kept reading";
    task.Resume();
    EXPECT_TRUE(WaitUntil([&] { return testsupport::ReadMoreThan(read(), held); }));

    task.Stop();
    EXPECT_FALSE(task.TransferRunning());
    worker.join();
    EXPECT_EQ(rc, 102);
    EXPECT_EQ(task.status(), StatusCode::kStopped);
  }
}

// A front-end whose task does not end within three seconds of Exit records 103.
class QuietFrontEnd : public InstallWrapper {
 public:
  QuietFrontEnd() : InstallWrapper(NotifyIdentity{}) {}
  ~QuietFrontEnd() override { DetachIpc(); }
  void OnInstallStatus(const InstallStatus&) override {}
  void OnAppInstallState(const InstallerAppInstallState&) override {}
  void HandleInstallStatus(const InstallStatus&) override {}
  void HandleAppInstallState(const InstallerAppInstallState&) override {}
  void Exec() override { StartInstallThread(); }
};

// The task the front-end runs, telling the test when its Run has returned: the worker that
// Exit detached touches the task until then, and the test may not free it earlier.
class WatchedInstall : public Install {
 public:
  struct Ended {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    void Wait() {
      std::unique_lock lock(m);
      cv.wait(lock, [this] { return ended; });
    }
  };
  WatchedInstall(std::weak_ptr<IInstallNotify> notify, std::shared_ptr<Ended> ended)
      : Install(std::move(notify)), ended_(std::move(ended)) {}
  int32_t Run() override {
    // Held by the worker itself: the task may be gone as soon as the end is told.
    std::shared_ptr<Ended> ended = ended_;
    int32_t rc = Install::Run();
    {
      std::lock_guard lock(ended->m);
      ended->ended = true;
    }
    ended->cv.notify_all();
    return rc;
  }

 private:
  std::shared_ptr<Ended> ended_;
};

TEST_F(TaskServicesTest, TaskOutlivingExitGivesCode103) {
  // The component-list request is held in its retry wait until the test lets it go.
  setenv("TAVRINS_API_URL", "https://127.0.0.1:1", 1);
  std::mutex m;
  std::condition_variable cv;
  bool waiting = false, release = false;
  SetClientUpdateRetryWait([&](std::chrono::milliseconds) {
    std::unique_lock lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  auto front = std::make_shared<QuietFrontEnd>();
  auto ended = std::make_shared<WatchedInstall::Ended>();
  front->SetInstall(std::make_unique<WatchedInstall>(front, ended));
  front->Exec();
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return waiting; });
  }
  front->Exit();
  EXPECT_EQ(RunOutcome::Instance().error().code, InstallError::kExitTimeout);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The detached worker still uses the task: the front-end (its owner) goes only after Run.
  ended->Wait();
  EXPECT_TRUE(IsFinal(front->install()->status()));
}

}  // namespace
