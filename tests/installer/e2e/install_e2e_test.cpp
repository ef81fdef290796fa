// Silent installs of the demo platform by the real installer program, served by the real
// local services, with the drills that go wrong on purpose.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "installer/boot/firewall.h"
#include "installer/e2e/received_bytes.h"
#include "ipc/ipc.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/temp_prefix.h"
#include "installer/task/install_interface.h"

using namespace installer;

namespace fs = std::filesystem;
using nlohmann::json;
using platform::reg::Hive;

namespace {

constexpr const char* kProductKey = "SOFTWARE\\Orvenic\\Tavrins";

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int Shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string Quote(const fs::path& p) { return fmt::format("'{}'", p.string()); }

// A log line the installer must write, and the function it must name: lines read
// "<time>[<thread>.<process>][<function>]: <message>", and readers of the log search by both.
struct LogLine {
  const char* function;
  const char* message_start;
};

// The expected lines that are missing from `log`, one per line of the result.
std::string MissingLogLines(const std::string& log, const std::vector<LogLine>& expected) {
  std::string missing;
  for (const auto& line : expected) {
    std::string text = fmt::format("][{}]: {}", line.function, line.message_start);
    if (log.find(text) == std::string::npos) missing += text + "\n";
  }
  return missing;
}

// One machine (prefix) and one set of services per test.
class InstallE2eTest : public testsupport::PrefixTest {
 protected:
  void TearDown() override {
    if (services_pid_ > 0) {
      kill(services_pid_, SIGTERM);
      waitpid(services_pid_, nullptr, 0);
    }
  }

  fs::path Bin(const std::string& name) const { return testsupport::BinDir() / name; }

  // Builds the demo catalog (VARIANT as make-catalog takes it) and starts the services.
  void StartServices(const std::string& variant = "", const std::vector<std::string>& extra = {}) {
    ASSERT_EQ(Shell(fmt::format("{} {} {} >/dev/null", Quote(Bin("demo-platform/make-catalog")),
                                Quote(state_.path()), variant)),
              0);
    if (edit_manifest_) {
      json manifest = json::parse(ReadFile(state_.path() / "catalog/client_update.json"));
      edit_manifest_(manifest);
      std::ofstream(state_.path() / "catalog/client_update.json") << manifest.dump(2);
    }
    std::vector<std::string> argv = {Bin("tavrins-services").string(), "--state", state_.path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string log = (state_.path() / "services.log").string();
      freopen(log.c_str(), "a", stdout);
      freopen(log.c_str(), "a", stderr);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    services_pid_ = pid;
    for (int i = 0; i < 200 && !fs::exists(state_.path() / "env"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(state_.path() / "env")) << ReadFile(state_.path() / "services.log");
    // "export NAME='value'" lines: the installer inherits them from us.
    std::istringstream env(ReadFile(state_.path() / "env"));
    for (std::string line; std::getline(env, line);) {
      auto eq = line.find('=');
      if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
      std::string name = line.substr(7, eq - 7);
      std::string value = line.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
      setenv(name.c_str(), value.c_str(), 1);
    }
  }

  // A copy of the installer carrying `config` as its install configuration.
  fs::path StampedInstaller(const json& config) {
    fs::path json_file = state_.path() / "config.json";
    std::ofstream(json_file) << config.dump();
    fs::path out = state_.path() / fmt::format("TavrinsInstaller-{}", ++copies_);
    EXPECT_EQ(Shell(fmt::format("{} --config {} --in {} --out {} >/dev/null", Quote(Bin("tavrins-stamp")),
                                Quote(json_file), Quote(Bin("TavrinsInstaller")), Quote(out))),
              0);
    return out;
  }

  static json SilentConfig() { return {{"channel_id", 2001}, {"install_mode", 2}, {"pullup_type", 1}}; }

  // Starts the installer; the setup programs find tavrins-reg on PATH.
  pid_t StartInstaller(const fs::path& installer, std::vector<std::string> args) {
    std::string path = Bin("").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    args.insert(args.begin(), installer.string());
    pid_t pid = fork();
    if (pid == 0) {
      std::string log = (state_.path() / "installer.out").string();
      freopen(log.c_str(), "a", stdout);
      freopen(log.c_str(), "a", stderr);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  int Wait(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int RunInstaller(const json& config, std::vector<std::string> args = {"--engine-type", "1",
                                                                        "--disable-self-update", "1"}) {
    return Wait(StartInstaller(StampedInstaller(config), std::move(args)));
  }

  fs::path InstallPath() const { return prefix_.path() / "drive_c/Program Files/Orvenic/Tavrins"; }
  std::string Log() const {
    for (const auto& e : fs::recursive_directory_iterator(prefix_.path())) {
      if (e.path().filename() == "tavrins_install.log") return ReadFile(e.path());
    }
    return {};
  }
  // The fake store records next to itself what it was started with and what it received.
  fs::path StoreReceivedPath() const { return InstallPath() / "5.1.0.7" / "store-received.log"; }
  std::string StoreReceived() const { return ReadFile(StoreReceivedPath()); }
  // Events the report server decoded, waiting a little for the upload.
  std::vector<json> Events(const std::string& code, size_t at_least = 1) const {
    std::vector<json> found;
    for (int i = 0; i < 100; ++i) {
      found.clear();
      std::istringstream lines(ReadFile(state_.path() / "events.jsonl"));
      for (std::string line; std::getline(lines, line);) {
        json e = json::parse(line, nullptr, false);
        if (!e.is_discarded() && e.dump().find("\"" + code + "\"") != std::string::npos) found.push_back(e);
      }
      if (found.size() >= at_least) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return found;
  }
  // What a failed run left under the product key: nothing at all, also none of the caches
  // the start-up probes write from their own threads. Empty when nothing is there.
  static std::string InstallLeftovers(Hive hive, const std::string& key = kProductKey) {
    std::string out;
    for (const auto& name : platform::reg::EnumValueNames(hive, key)) out += key + "\\" + name + "\n";
    for (const auto& sub : platform::reg::EnumSubKeys(hive, key)) out += InstallLeftovers(hive, key + "\\" + sub);
    // A key left empty is left behind too.
    if (out.empty() && platform::reg::KeyExists(hive, key)) out = key + "\n";
    return out;
  }

  std::string Diagnostics() const {
    return "installer log:\n" + Log() + "\ninstaller output:\n" + ReadFile(state_.path() / "installer.out") +
           "\nservices:\n" + ReadFile(state_.path() / "services.log");
  }

  testsupport::TempDir state_;
  pid_t services_pid_ = -1;
  int copies_ = 0;
  std::function<void(json&)> edit_manifest_;
};

TEST_F(InstallE2eTest, SilentInstallInstallsRegistersAndStartsTheStore) {
  StartServices();
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();

  const std::string version = "5.1.0.7";
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), version);
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "InstallPath"),
            "C:\\Program Files\\Orvenic\\Tavrins");
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "ExperimentId"), "demo");
  EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, kProductKey, "ClientType"), 0u);  // box + Android
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, "SOFTWARE\\TavrinsBox", "Version"), version);
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine,
                                     "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrins",
                                     "DisplayVersion"),
            version);
  EXPECT_TRUE(platform::reg::GetString(Hive::kClassesRoot, "Tavrins\\shell\\open\\command", "").has_value());

  // Every component's setup ran with the options and put its files in place.
  EXPECT_TRUE(fs::exists(InstallPath() / version / "TavrinsStore.exe"));
  EXPECT_TRUE(fs::exists(InstallPath() / "Application/TavrinsLauncher.exe"));
  EXPECT_TRUE(fs::exists(InstallPath() / "Image/system.img"));
  EXPECT_TRUE(fs::exists(prefix_.path() / "drive_c/Program Files/TavrinsBox/TavrinsBox.exe"));
  EXPECT_EQ(ReadFile(InstallPath() / ".setup-1.done"), "service=1\n");

  // Shortcuts, and the store started with the window-active link.
  EXPECT_TRUE(fs::exists(prefix_.path() /
                         "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/OrvenicKwzora.lnk"));
  std::string store;
  for (int i = 0; i < 50 && store.empty(); ++i) {
    store = StoreReceived();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(store.find("tavrins://client/windowActive?kwz_downloader_channel_id=2001"), std::string::npos) << store;

  EXPECT_FALSE(Events("common_action", 2).empty()) << ReadFile(state_.path() / "events.jsonl");
  EXPECT_TRUE(Events("dt_error", 0).empty());

  const std::vector<LogLine> expected = {
      {"Initialize", "[cmd]: "},
      {"InitInstallConfig", "install source: {"},
      {"ParseCmd", "[PullupType]: 1 [InstallMode]: 2"},
      {"Init", "install version: "},
      {"Init", "set channel id: 2001"},
      {"RequestClientUpdateInfo", "retry update api, http code: 200 error code: 0"},
      {"DownloadStage", "request compinfo success"},
      {"Download", "start download Tavrins"},
      {"DownloadWithRetry", "download 1 times, result 0"},
      {"Download", "download success Tavrins"},
      {"DownloadStage", "download success"},
      {"InstallStage", "set pre registery success"},
      {"InstallComps", "start install Tavrins"},
      {"InstallComps", "extract file success"},
      {"InstallComps", "execute setup success"},
      {"InstallComps", "install success Tavrins"},
      {"InstallStage", "install comps success"},
      {"InstallStage", "set post registery success"},
      {"Exit", "install_task exit, success"},
  };
  EXPECT_EQ(MissingLogLines(Log(), expected), "") << Log();
}

TEST_F(InstallE2eTest, WrongArchiveMd5FailsWithCode7AndCleansTheRegistry) {
  edit_manifest_ = [](json& m) { m["components"][0]["md5"] = "00000000000000000000000000000000"; };
  StartServices();
  EXPECT_EQ(RunInstaller(SilentConfig()), 7) << Diagnostics();
  EXPECT_NE(Log().find("compare md5 fail"), std::string::npos);
  EXPECT_EQ(MissingLogLines(Log(), {{"Download", "compare md5 fail, local md5 "},
                                    {"BadExit", "download fail"},
                                    {"Exit", "install_task exit, success"}}),
            "")
      << Log();
  EXPECT_EQ(InstallLeftovers(Hive::kLocalMachine), "");
  EXPECT_EQ(InstallLeftovers(Hive::kCurrentUser), "");
  auto errors = Events("dt_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].dump().find("Tavrins.7z"), std::string::npos) << errors[0].dump();
}

TEST_F(InstallE2eTest, FailingSetupProgramGivesCode3AndStopsTheRest) {
  StartServices("setup-fails");
  EXPECT_EQ(RunInstaller(SilentConfig()), 3) << Diagnostics();
  EXPECT_NE(Log().find("execute setup fail, code: 163"), std::string::npos) << Log();
  EXPECT_EQ(
      MissingLogLines(Log(), {{"ExecuteSetup", "execute setup fail, code: 163"}, {"BadExit", "install comps fail"}}),
      "")
      << Log();
  EXPECT_FALSE(fs::exists(InstallPath() / "Image/system.img"));  // the component after it never ran
}

TEST_F(InstallE2eTest, StoreClientWithoutItsIconGivesCode9) {
  StartServices("no-icon");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(RunInstaller(SilentConfig()), 9) << Diagnostics();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_NE(Log().find("file not found, apk.ico"), std::string::npos);
  EXPECT_EQ(
      MissingLogLines(Log(), {{"WaitForFileLanded", "file not found, apk.ico"}, {"BadExit", "install comps fail"}}), "")
      << Log();
}

TEST_F(InstallE2eTest, UnsafeComponentNameIsAnInvalidAnswer) {
  edit_manifest_ = [](json& m) { m["components"][0]["name"] = "../../escape"; };
  StartServices();
  EXPECT_EQ(RunInstaller(SilentConfig()), 6) << Diagnostics();
  EXPECT_FALSE(fs::exists(prefix_.path() / "drive_c/escape.7z"));
  EXPECT_EQ(MissingLogLines(Log(), {{"RequestComponentInfo", "component name refused: ../../escape"},
                                    {"BadExit", "request compinfo fail"}}),
            "")
      << Log();
}

TEST_F(InstallE2eTest, SecondInstanceReportsCode101AndLeaves) {
  StartServices();
  auto held = platform::NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe");
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  auto errors = Events("dt_error");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].value("error_code", ""), "101") << errors[0].dump();
  EXPECT_EQ(Log().find("request compinfo"), std::string::npos);
  // A downloader run carries its channel in the name and does not collide.
  EXPECT_EQ(RunInstaller(SilentConfig(), {"--install-action", "1", "--engine-type", "1", "--disable-self-update", "1"}),
            0)
      << Diagnostics();
  EXPECT_NE(Log().find("download success"), std::string::npos);
}

TEST_F(InstallE2eTest, AlreadyInstalledPlatformOnlyStartsTheStore) {
  StartServices();
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  fs::remove(StoreReceivedPath());
  std::string requests_before = ReadFile(state_.path() / "services.log");
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  std::string store;
  for (int i = 0; i < 50 && store.empty(); ++i) {
    store = StoreReceived();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(store.find("windowActive"), std::string::npos);
  // No task: the component list was not asked for again.
  std::string requests_after = ReadFile(state_.path() / "services.log");
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("pckwz_client_update"); p != std::string::npos; p = s.find("pckwz_client_update", p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(requests_after), count(requests_before));
}

TEST_F(InstallE2eTest, DownloaderRunThenInstallRunUseTheOemCache) {
  StartServices();
  json config = SilentConfig();
  EXPECT_EQ(RunInstaller(config, {"--install-action", "1", "--sdk-product", "prux", "--engine-type", "1",
                                  "--disable-self-update", "1"}),
            0)
      << Diagnostics();
  // Only downloaded: nothing installed, no shortcuts.
  EXPECT_FALSE(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version").has_value());
  EXPECT_FALSE(fs::exists(prefix_.path() / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/OrvenicKwzora.lnk"));
  EXPECT_EQ(Log().find("BeginInstall"), std::string::npos);

  EXPECT_EQ(RunInstaller(config, {"--install-action", "2", "--sdk-product", "prux", "--engine-type", "1",
                                  "--disable-self-update", "1"}),
            0)
      << Diagnostics();
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), "5.1.0.7");
  // The install run took the list from the cache, not from the web.
  std::string services = ReadFile(state_.path() / "services.log");
  size_t requests = 0;
  for (size_t p = services.find("pckwz_client_update"); p != std::string::npos;
       p = services.find("pckwz_client_update", p + 1)) {
    ++requests;
  }
  EXPECT_EQ(requests, 1u);
}

TEST_F(InstallE2eTest, InstallOnlyRunWithoutCachedListFails) {
  StartServices();
  EXPECT_NE(RunInstaller(SilentConfig(), {"--install-action", "2", "--engine-type", "1", "--disable-self-update", "1"}),
            0);
  EXPECT_NE(Log().find("request compinfo fail"), std::string::npos);
  EXPECT_EQ(MissingLogLines(Log(), {{"BadExit", "request compinfo fail"}}), "") << Log();
}

// Waits until `done` holds, for at most a minute.
bool WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Waits until the installer's log shows `text` (or the installer ended).
bool WaitForLog(const std::function<std::string()>& log, const std::string& text, pid_t installer) {
  for (int i = 0; i < 600; ++i) {
    if (log().find(text) != std::string::npos) return true;
    if (waitpid(installer, nullptr, WNOHANG) == installer) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool SendInstallCtrl(int code) {
  InstallCtrl ctrl;
  ctrl.code = code;
  constexpr int kInstaller = 10008;
  auto packet = ipc::MakePacket(kInstaller, ipc::kMsgInstallCtrl, json(ctrl));
  return ipc::SendPacket(packet, ipc::IsProcessElevated());
}

TEST_F(InstallE2eTest, EngineFailureFallsBackToTheSecondStack) {
  StartServices("", {"--fail-head", "Tavrins.7z"});
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  std::string log = Log();
  EXPECT_NE(log.find("curl download error, code: 31"), std::string::npos) << log;
  EXPECT_EQ(log.find("winhttp download error"), std::string::npos);
  EXPECT_EQ(MissingLogLines(log, {{"DownloadWithRetry", "download 15 times, result 31"},
                                  {"DoDownload", "curl download error, code: 31"},
                                  {"Download", "download success Tavrins"}}),
            "")
      << log;
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), "5.1.0.7");
}

TEST_F(InstallE2eTest, PauseResumeAndStopFromAnotherProcess) {
  // A transfer that cannot end while the test watches it.
  StartServices("medium", {"--throttle", "200000"});
  pid_t installer = StartInstaller(StampedInstaller(SilentConfig()), {"--engine-type", "1", "--disable-self-update", "1"});
  auto log = [this] { return Log(); };
  ASSERT_TRUE(WaitForLog(log, "start download Tavrins", installer)) << Diagnostics();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // What the installer has read from the file server: the engine keeps what it receives in
  // its write cache, so the file on disk shows nothing of the transfer until a flush.
  const std::string api = getenv("TAVRINS_API_URL");
  const auto port = static_cast<uint16_t>(std::stoi(api.substr(api.rfind(':') + 1)));
  auto read = [port] { return testsupport::BytesReadFromPort(port); };
  ASSERT_TRUE(WaitUntil([&] { return testsupport::ReadMoreThan(read(), {}); })) << "no transfer seen\n" << Diagnostics();
  ASSERT_TRUE(SendInstallCtrl(1));
  EXPECT_TRUE(WaitForLog(log, "[user-ctrl] pause", installer)) << Diagnostics();
  // The transfer itself is held: once the bytes on their way are read, nothing more is.
  auto held = read();
  int settled = 0;
  for (int i = 0; i < 150 && settled < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto now = read();
    settled = now == held ? settled + 1 : 0;
    held = now;
  }
  EXPECT_EQ(settled, 10) << "the paused transfer kept reading: " << fmt::format("{}", held) << "\n" << Diagnostics();
  ASSERT_TRUE(SendInstallCtrl(0));
  EXPECT_TRUE(WaitForLog(log, "[user-ctrl] resume", installer)) << Diagnostics();
  EXPECT_TRUE(WaitUntil([&] { return testsupport::ReadMoreThan(read(), held); }))
      << "the resumed transfer did not go on\n" << Diagnostics();
  ASSERT_TRUE(SendInstallCtrl(2)) << Diagnostics();
  EXPECT_EQ(Wait(installer), 102) << Diagnostics();
  EXPECT_NE(Log().find("[user-ctrl] stop"), std::string::npos);
  EXPECT_EQ(MissingLogLines(Log(), {{"OnUserInstallCtrl", "[user-ctrl] pause"},
                                    {"OnUserInstallCtrl", "[user-ctrl] resume"},
                                    {"OnUserInstallCtrl", "[user-ctrl] stop"},
                                    {"BadExit", "download fail"}}),
            "")
      << Log();
  EXPECT_EQ(InstallLeftovers(Hive::kLocalMachine), "");
  EXPECT_EQ(InstallLeftovers(Hive::kCurrentUser), "");
}

TEST_F(InstallE2eTest, KilledDuringADownloadResumesTheArchive) {
  // Slow enough that the engine writes its index (every ten seconds) before the kill.
  StartServices("medium", {"--throttle", "1500000"});
  fs::path installer = StampedInstaller(SilentConfig());
  pid_t first = StartInstaller(installer, {"--engine-type", "1", "--disable-self-update", "1"});
  fs::path partial = prefix_.path() / "drive_c/TavrinsData/Component/Tavrins.7z.drask";
  fs::path index = prefix_.path() / "drive_c/TavrinsData/Component/Tavrins.7z.efdindex";
  bool started = false;
  for (int i = 0; i < 800 && !started; ++i) {
    std::error_code ec;
    started = fs::exists(index) && fs::file_size(partial, ec) > 0 && !ec;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(started) << Diagnostics();
  kill(first, SIGKILL);
  Wait(first);
  ASSERT_TRUE(fs::exists(index));

  EXPECT_EQ(Wait(StartInstaller(installer, {"--engine-type", "1", "--disable-self-update", "1"})), 0) << Diagnostics();
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), "5.1.0.7");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_NE(Log().find("download success Tavrins"), std::string::npos);
}

// A failed install creates no shortcut and no desktop-link mark: their launcher is not there.
TEST_F(InstallE2eTest, FailedInstallCreatesNoShortcuts) {
  edit_manifest_ = [](json& m) { m["components"][0]["md5"] = "00000000000000000000000000000000"; };
  StartServices();
  EXPECT_EQ(RunInstaller(SilentConfig()), 7) << Diagnostics();
  EXPECT_FALSE(fs::exists(prefix_.path() / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/OrvenicKwzora.lnk"));
  EXPECT_FALSE(platform::reg::GetQword(Hive::kCurrentUser, std::string(kProductKey) + "\\Mark",
                                       "pckwz.sdk.desktop_link.mark")
                   .has_value());
  for (const auto& e : fs::recursive_directory_iterator(prefix_.path())) {
    EXPECT_NE(e.path().extension(), ".lnk") << e.path();
  }
}

// A failed repair of an installed platform keeps its keys; only a first install is removed.
TEST_F(InstallE2eTest, FailedRepairKeepsTheEarlierInstallsKeys) {
  edit_manifest_ = [](json& m) { m["components"][0]["md5"] = "00000000000000000000000000000000"; };
  StartServices();
  ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProductKey, "Version", "5.0.0.1"));
  ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProductKey, "InstallPath", "C:\\Program Files\\Orvenic\\Tavrins"));
  const std::string settings = std::string(kProductKey) + "\\Settings\\TavrinsStore";
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, settings, "PreDownloadSwitch", 0));
  EXPECT_EQ(RunInstaller(SilentConfig()), 7) << Diagnostics();
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), "5.0.0.1");
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "InstallPath"),
            "C:\\Program Files\\Orvenic\\Tavrins");
  EXPECT_EQ(platform::reg::GetQword(Hive::kCurrentUser, settings, "PreDownloadSwitch"), 0u);
}

// The firewall rule belongs to the installer that added it: a rejected second start leaves
// the running installer's rule; a rule whose owner is gone is taken over and removed.
TEST_F(InstallE2eTest, OnlyTheRulesOwnerRemovesTheFirewallRule) {
  StartServices();
  struct Case {
    const char* name;
    bool owner_running;
    bool rule_left;
  } cases[] = {{"owner running", true, true}, {"owner gone", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto instance = platform::NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe");
    ASSERT_NE(instance, nullptr);
    std::unique_ptr<platform::NamedMutex> owner;
    if (c.owner_running) {
      owner = platform::NamedMutex::TryAcquire(firewall::kOwnerMutex);
      ASSERT_NE(owner, nullptr);
    }
    ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, firewall::kRulesKey, "{RULE-OF-THE-RUNNING-ONE}",
                                         "v2.10|Action=Allow|Active=TRUE|Dir=In|App=C:\\Running\\TavrinsInstaller.exe|"
                                         "Name=Tavrins Installer|"));
    EXPECT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();  // rejected: another instance runs
    auto errors = Events("dt_error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, firewall::kRulesKey, "{RULE-OF-THE-RUNNING-ONE}")
                  .has_value(),
              c.rule_left);
    bool any_rule = false;
    for (const auto& id : platform::reg::EnumValueNames(Hive::kLocalMachine, firewall::kRulesKey)) {
      auto text = platform::reg::GetString(Hive::kLocalMachine, firewall::kRulesKey, id);
      any_rule |= text && text->find("|Name=Tavrins Installer|") != std::string::npos;
    }
    EXPECT_EQ(any_rule, c.rule_left);
    platform::reg::DeleteValue(Hive::kLocalMachine, firewall::kRulesKey, "{RULE-OF-THE-RUNNING-ONE}");
  }
}

}  // namespace
