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
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "installer/boot/firewall.h"
#include "installer/e2e/received_bytes.h"
#include "installer/task/install_interface.h"
#include "ipc/ipc.h"
#include "platform/named_mutex.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "support/installer_e2e.h"

using namespace installer;
using testsupport::Child;
using testsupport::LogLine;
using testsupport::MissingLogLines;
using testsupport::ReadFile;
using testsupport::WaitUntil;

namespace fs = std::filesystem;
using nlohmann::json;
using platform::reg::Hive;

namespace {

// Runs the real installer against local services and judges each run by its exit code, log,
// registry values, files in the prefix and reported events. A test that needs a broken manifest
// sets edit_manifest_ before StartServices, then either takes the exit code from RunInstaller or
// keeps the Child from StartInstaller to act on the program while it runs. The test process reads
// and writes the same registry as the installer, so it can plant a state beforehand and look at
// the result afterwards. Registry and files last from one run to the next within a test, which the
// repeat, cache and resume tests build on.
constexpr const char* kProductKey = "SOFTWARE\\Orvenic\\Tavrins";

// One machine (prefix) and one set of services per test.
class InstallE2eTest : public testsupport::InstallerE2eTest {
 protected:
  // at_least is the number of events the caller counts on: the default of 1 suits a test that
  // expects an error report, and a test that expects none passes 0.
  std::vector<json> Events(const std::string& code, size_t at_least = 1) const {
    return services_.Events(code, {}, at_least);
  }
  // What a failed run left under the product key: nothing at all, also none of the caches
  // the start-up probes write from their own threads. Empty when nothing is there.
  static std::string InstallLeftovers(Hive hive, const std::string& key = kProductKey) {
    std::string out;
    // One line per value with its full path, so a failed comparison with the empty string prints
    // what was left, for example SOFTWARE\Orvenic\Tavrins\Version.
    for (const auto& name : platform::reg::EnumValueNames(hive, key)) out += key + "\\" + name + "\n";
    // The recursion hands down the full path. A subkey without values returns its own name, which
    // makes out non-empty, so its parent is not listed as an empty key as well.
    for (const auto& sub : platform::reg::EnumSubKeys(hive, key)) out += InstallLeftovers(hive, key + "\\" + sub);
    // A key left empty is left behind too.
    if (out.empty() && platform::reg::KeyExists(hive, key)) out = key + "\n";
    return out;
  }
};

TEST_F(InstallE2eTest, SilentInstallInstallsRegistersAndStartsTheStore) {
  StartServices();
  // An assertion, not an expectation: after a failed install the checks below would add nothing
  // but follow-up failures.
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();

  // The one version that must agree in the product key, the box's key, the uninstall entry and the
  // name of the store's folder.
  const std::string version = "5.1.0.7";
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), version);
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "InstallPath"),
            "C:\\Program Files\\Orvenic\\Tavrins");
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "ExperimentId"), "demo");
  EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, kProductKey, "ClientType"), 0u);  // box + Android
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, "SOFTWARE\\TavrinsBox", "Version"), version);
  EXPECT_EQ(
      platform::reg::GetString(Hive::kLocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Tavrins",
                               "DisplayVersion"),
      version);
  EXPECT_TRUE(platform::reg::GetString(Hive::kClassesRoot, "Tavrins\\shell\\open\\command", "").has_value());

  // Every component's setup ran with the options and put its files in place.
  EXPECT_TRUE(fs::exists(InstallPath() / version / "TavrinsStore.exe"));
  EXPECT_TRUE(fs::exists(InstallPath() / "Application/TavrinsLauncher.exe"));
  EXPECT_TRUE(fs::exists(InstallPath() / "Image/system.img"));
  EXPECT_TRUE(fs::exists(prefix_.path() / "drive_c/Program Files/TavrinsBox/TavrinsBox.exe"));
  // The setup's marker file records the option it was given; the comparison is exact, down to the
  // line end.
  EXPECT_EQ(ReadFile(InstallPath() / ".setup-1.done"), "service=1\n");

  // Shortcuts, and the store started with the window-active link.
  EXPECT_TRUE(
      fs::exists(prefix_.path() / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/OrvenicKwzora.lnk"));
  // The store is a process of its own and may still be starting when the installer has exited, so
  // its record is waited for, not read at once.
  std::string store = WaitForStoreReceived();
  EXPECT_NE(store.find("tavrins://client/windowActive?kwz_downloader_channel_id=2001"), std::string::npos) << store;

  EXPECT_FALSE(Events("common_action", 2).empty()) << ReadFile(services_.state() / "events.jsonl");
  EXPECT_TRUE(Events("dt_error", 0).empty());

  // Each entry pairs the name a log line carries with a piece of its text, following one component
  // from the start of the program to the end of the task. MissingLogLines gives back an empty
  // string when nothing is missing.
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
  // The archive itself stays intact; the manifest promises another checksum for the first
  // component, so the download succeeds and the comparison after it fails.
  edit_manifest_ = [](json& m) { m["components"][0]["md5"] = "00000000000000000000000000000000"; };
  StartServices();
  EXPECT_EQ(RunInstaller(SilentConfig()), 7) << Diagnostics();
  EXPECT_NE(Log().find("compare md5 fail"), std::string::npos);
  // The Exit line says success in this run too, although the program returns 7. That line shows
  // that the task came to its end, not that it installed anything; the BadExit line names the
  // stage that failed.
  EXPECT_EQ(MissingLogLines(Log(), {{"Download", "compare md5 fail, local md5 "},
                                    {"BadExit", "download fail"},
                                    {"Exit", "install_task exit, success"}}),
            "")
      << Log();
  // Both hives are checked, because the installer keeps values under the product key in the
  // machine's hive and in the user's.
  EXPECT_EQ(InstallLeftovers(Hive::kLocalMachine), "");
  EXPECT_EQ(InstallLeftovers(Hive::kCurrentUser), "");
  auto errors = Events("dt_error");
  // Stops here when no event came, since errors[0] on an empty vector is undefined behaviour.
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].dump().find("Tavrins.7z"), std::string::npos) << errors[0].dump();
}

TEST_F(InstallE2eTest, FailingSetupProgramGivesCode3AndStopsTheRest) {
  StartServices("setup-fails");
  // Two codes are in play: 163 is what the setup program returned and appears in the log, 3 is
  // what the installer makes of it as its own exit code.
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
  // Its five one-second rounds of waiting for the file, at a fifth of their length: still
  // waited out, not skipped.
  auto started = std::chrono::steady_clock::now();
  // Started through StartInstaller because this run needs an environment variable of its own; Wait
  // gives the exit code.
  EXPECT_EQ(StartInstaller(Stamp(SilentConfig()), DefaultArgs(), {{"TAVRINS_WAIT_SCALE", "0.2"}}).Wait(), 9)
      << Diagnostics();
  // Five rounds of one second at a scale of 0.2 make 5 x 0.2 = 1 second, so a run that skips
  // rounds can fall below the bound. The clock starts before the program does, so a slow start can
  // lengthen the measured time but not shorten it.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_NE(Log().find("file not found, apk.ico"), std::string::npos);
  EXPECT_EQ(
      MissingLogLines(Log(), {{"WaitForFileLanded", "file not found, apk.ico"}, {"BadExit", "install comps fail"}}), "")
      << Log();
}

TEST_F(InstallE2eTest, UnsafeComponentNameIsAnInvalidAnswer) {
  // Archives are kept in drive_c/TavrinsData/Component, so this name with .7z added would climb
  // two folders and land at drive_c/escape.7z, the path checked below.
  edit_manifest_ = [](json& m) { m["components"][0]["name"] = "../../escape"; };
  StartServices();
  // Code 6 belongs to the request for the component list: the name is refused there, before a
  // download could use it as a path.
  EXPECT_EQ(RunInstaller(SilentConfig()), 6) << Diagnostics();
  EXPECT_FALSE(fs::exists(prefix_.path() / "drive_c/escape.7z"));
  EXPECT_EQ(MissingLogLines(Log(), {{"RequestComponentInfo", "component name refused: ../../escape"},
                                    {"BadExit", "request compinfo fail"}}),
            "")
      << Log();
}

TEST_F(InstallE2eTest, SecondInstanceReportsCode101AndLeaves) {
  StartServices();
  // The test process plays the first instance by holding the mutex. held lives until the end of
  // the test, so the downloader run at the end meets the taken mutex too.
  auto held = platform::NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe");
  ASSERT_NE(held, nullptr);
  // A rejected start also exits with 0, so the exit code cannot tell it from a success; the
  // reported event and the absence of a component request do.
  EXPECT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  auto errors = Events("dt_error");
  ASSERT_FALSE(errors.empty());
  // The code is reported as a string. With a number in that field, value() with a string default
  // would throw instead of comparing.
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
  // Removes the first run's record; otherwise the wait below could be satisfied by it and prove
  // nothing about the second run.
  fs::remove(StoreReceivedPath());
  // Taken after the first install, so the comparison below counts what the second run adds,
  // however many requests the first one made.
  const size_t requests_before = services_.Requests("pckwz_client_update");
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  std::string store = WaitForStoreReceived();
  EXPECT_NE(store.find("windowActive"), std::string::npos);
  // No task: the component list was not asked for again.
  EXPECT_EQ(services_.Requests("pckwz_client_update"), requests_before);
}

TEST_F(InstallE2eTest, DownloaderRunThenInstallRunUseTheOemCache) {
  StartServices();
  json config = SilentConfig();
  // Action 1 downloads and action 2 further down installs. Both runs get the same config and
  // otherwise the same arguments, so the action is the one difference between them.
  EXPECT_EQ(RunInstaller(config, {"--install-action", "1", "--sdk-product", "prux", "--engine-type", "1",
                                  "--disable-self-update", "1"}),
            0)
      << Diagnostics();
  // Only downloaded: nothing installed, no shortcuts.
  EXPECT_FALSE(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version").has_value());
  EXPECT_FALSE(
      fs::exists(prefix_.path() / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/OrvenicKwzora.lnk"));
  EXPECT_EQ(Log().find("BeginInstall"), std::string::npos);

  EXPECT_EQ(RunInstaller(config, {"--install-action", "2", "--sdk-product", "prux", "--engine-type", "1",
                                  "--disable-self-update", "1"}),
            0)
      << Diagnostics();
  // The version missing after the first run is there now, so it was the second run that registered
  // the platform.
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), "5.1.0.7");
  // The install run took the list from the cache, not from the web.
  EXPECT_EQ(services_.Requests("pckwz_client_update"), 1u);
}

TEST_F(InstallE2eTest, InstallOnlyRunWithoutCachedListFails) {
  StartServices();
  // The same action 2 as in the cache test, but no download run came before it in this prefix, so
  // there is no list to install from.
  EXPECT_NE(RunInstaller(SilentConfig(), {"--install-action", "2", "--engine-type", "1", "--disable-self-update", "1"}),
            0);
  EXPECT_NE(Log().find("request compinfo fail"), std::string::npos);
  EXPECT_EQ(MissingLogLines(Log(), {{"BadExit", "request compinfo fail"}}), "") << Log();
}

// Sends a control code to the running installer as a packet with a JSON body. As the tests below
// use it, 1 pauses, 0 resumes and 2 stops. The result is that of the sending; whether the
// installer acted on it shows in its log, so callers wait for the matching line.
bool SendInstallCtrl(int code) {
  InstallCtrl ctrl;
  ctrl.code = code;
  constexpr int kInstaller = 10008;
  auto packet = ipc::MakePacket(kInstaller, ipc::kMsgInstallCtrl, json(ctrl));
  return ipc::SendPacket(packet, ipc::IsProcessElevated());
}

TEST_F(InstallE2eTest, EngineFailureFallsBackToTheSecondStack) {
  // The services are told to fail the archive's head request, which the first download stack
  // stumbles over; the install must still end with 0.
  StartServices("", {"--fail-head", "Tavrins.7z"});
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  std::string log = Log();
  EXPECT_NE(log.find("curl download error, code: 31"), std::string::npos) << log;
  // No error from the second stack, together with the success line below, means that it fetched
  // the archive after the first had given up.
  EXPECT_EQ(log.find("winhttp download error"), std::string::npos);
  // Result 31 after 15 tries and the curl error with the same code are one failure seen at two
  // levels: the retry loop and the step that chooses the stack.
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
  // Started without waiting for its end, because the test has to send its controls while the
  // transfer runs.
  Child installer = StartInstaller(Stamp(SilentConfig()), DefaultArgs());
  ASSERT_TRUE(WaitForLog("start download Tavrins", installer)) << Diagnostics();
  // The log line comes at the start of the download; this gives the transfer a moment to get
  // going.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // What the installer has read from the file server: the engine keeps what it receives in
  // its write cache, so the file on disk shows nothing of the transfer until a flush.
  const uint16_t port = services_.ApiPort();
  // A fresh reading at each call, so the waits below see the counters move.
  auto read = [port] { return testsupport::BytesReadFromPort(port); };
  // Compared with an empty reading, so the first bytes read are enough. Without this check a
  // transfer that never began would pass for a paused one.
  ASSERT_TRUE(WaitUntil([&] { return testsupport::ReadMoreThan(read(), {}); })) << "no transfer seen\n"
                                                                                << Diagnostics();
  ASSERT_TRUE(SendInstallCtrl(1));
  EXPECT_TRUE(WaitForLog("[user-ctrl] pause", installer)) << Diagnostics();
  // The transfer itself is held: once the bytes on their way are read, nothing more is.
  std::map<std::string, uint64_t> held;
  // Bytes already on their way may still arrive after the pause is logged, so the test waits for
  // the counters to come to rest instead of demanding an instant stop. The resting values stay in
  // held as the baseline for the resume.
  EXPECT_TRUE(testsupport::ReadsSettle(port, held))
      << "the paused transfer kept reading: " << fmt::format("{}", held) << "\n"
      << Diagnostics();
  ASSERT_TRUE(SendInstallCtrl(0));
  EXPECT_TRUE(WaitForLog("[user-ctrl] resume", installer)) << Diagnostics();
  // Measured against the values at rest, so what was read before or just after the pause does not
  // count as a resumed transfer.
  EXPECT_TRUE(WaitUntil([&] { return testsupport::ReadMoreThan(read(), held); }))
      << "the resumed transfer did not go on\n"
      << Diagnostics();
  ASSERT_TRUE(SendInstallCtrl(2)) << Diagnostics();
  // A stop by the user has its own exit code, 102, although the log ends in the same BadExit line
  // as a failed download, and the registry is cleared in the same way.
  EXPECT_EQ(installer.Wait(), 102) << Diagnostics();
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
  // Held at its middle until the engine has written its index (every ten seconds) and the
  // run is killed.
  StartServices("medium", {"--hold", "Tavrins.7z"});
  // Stamped once, so the killed run and the resuming run use the same program with the same
  // config.
  fs::path installer = Stamp(SilentConfig());
  Child first = StartInstaller(installer, DefaultArgs());
  fs::path partial = prefix_.path() / "drive_c/TavrinsData/Component/Tavrins.7z.drask";
  fs::path index = prefix_.path() / "drive_c/TavrinsData/Component/Tavrins.7z.efdindex";
  bool started = false;
  // At most 800 rounds of 50 ms, about 40 seconds, which leaves room for several of the ten-second
  // index writes.
  for (int i = 0; i < 800 && !started; ++i) {
    std::error_code ec;
    // On an error file_size returns the largest value of its type, which is above 0, so a missing
    // partial file would pass without the check of ec. The index must exist as well, since a kill
    // before it is written leaves nothing to resume from.
    started = fs::exists(index) && fs::file_size(partial, ec) > 0 && !ec;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(started) << Diagnostics();
  first.Kill();
  // Waits until the killed process is gone, so that it cannot overlap with the second run.
  first.Wait();
  ASSERT_TRUE(fs::exists(index));
  // Lifts the hold on the archive; the second run would otherwise get stuck at the same place.
  ASSERT_NO_FATAL_FAILURE(services_.Release());

  EXPECT_EQ(RunInstaller(installer), 0) << Diagnostics();
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), "5.1.0.7");
  // The partial file is gone once the archive is complete.
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_NE(Log().find("download success Tavrins"), std::string::npos);
}

// A failed install creates no shortcut and no desktop-link mark: their launcher is not there.
TEST_F(InstallE2eTest, FailedInstallCreatesNoShortcuts) {
  edit_manifest_ = [](json& m) { m["components"][0]["md5"] = "00000000000000000000000000000000"; };
  StartServices();
  EXPECT_EQ(RunInstaller(SilentConfig()), 7) << Diagnostics();
  EXPECT_FALSE(
      fs::exists(prefix_.path() / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/OrvenicKwzora.lnk"));
  // The mark is kept in the user's hive, apart from the shortcut files, so it is checked
  // separately.
  EXPECT_FALSE(
      platform::reg::GetQword(Hive::kCurrentUser, std::string(kProductKey) + "\\Mark", "pckwz.sdk.desktop_link.mark")
          .has_value());
  // Walks the whole prefix, which also finds a shortcut in a place not named above, such as a
  // desktop folder.
  for (const auto& e : fs::recursive_directory_iterator(prefix_.path())) {
    EXPECT_NE(e.path().extension(), ".lnk") << e.path();
  }
}

// A failed repair of an installed platform keeps its keys; only a first install is removed.
TEST_F(InstallE2eTest, FailedRepairKeepsTheEarlierInstallsKeys) {
  edit_manifest_ = [](json& m) { m["components"][0]["md5"] = "00000000000000000000000000000000"; };
  StartServices();
  ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, kProductKey, "Version", "5.0.0.1"));
  ASSERT_TRUE(
      platform::reg::SetString(Hive::kLocalMachine, kProductKey, "InstallPath", "C:\\Program Files\\Orvenic\\Tavrins"));
  const std::string settings = std::string(kProductKey) + "\\Settings\\TavrinsStore";
  // A setting in the user's hive, because the clean-up of a failed first install empties both
  // hives.
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, settings, "PreDownloadSwitch", 0));
  EXPECT_EQ(RunInstaller(SilentConfig()), 7) << Diagnostics();
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "Version"), "5.0.0.1");
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, kProductKey, "InstallPath"),
            "C:\\Program Files\\Orvenic\\Tavrins");
  // GetQword gives an optional: a deleted value would compare unequal to 0, so the stored 0 is
  // told apart from a missing one.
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
    // Makes the installer a rejected second start in both cases. It is released at the end of each
    // pass, which lets the next pass acquire it again.
    auto instance = platform::NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe");
    ASSERT_NE(instance, nullptr);
    // Stays empty in the second case, so the planted rule then has no living owner. In the first
    // case the test process holds the owner's mutex until the pass ends.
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
    EXPECT_EQ(
        platform::reg::GetString(Hive::kLocalMachine, firewall::kRulesKey, "{RULE-OF-THE-RUNNING-ONE}").has_value(),
        c.rule_left);
    // Looks for the rule by its display name under whatever id, so a rule that the rejected
    // installer added itself and left behind is noticed in the second case.
    bool any_rule = false;
    for (const auto& id : platform::reg::EnumValueNames(Hive::kLocalMachine, firewall::kRulesKey)) {
      auto text = platform::reg::GetString(Hive::kLocalMachine, firewall::kRulesKey, id);
      // An id whose value cannot be read as a string gives no text and is passed over.
      any_rule |= text && text->find("|Name=Tavrins Installer|") != std::string::npos;
    }
    EXPECT_EQ(any_rule, c.rule_left);
    // Clears the rule kept in the first case, so that the passes do not depend on each other; in
    // the second the installer has already removed it.
    platform::reg::DeleteValue(Hive::kLocalMachine, firewall::kRulesKey, "{RULE-OF-THE-RUNNING-ONE}");
  }
}

}  // namespace
