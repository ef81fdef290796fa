/*
 * Tests which store launch follows from the configuration, from link building and pass-through
 * data up to a started process. MarketTest puts a fake store where StoreExecutablePath points; it
 * appends its arguments, or the messages it receives, to a log file that the cases poll. Launches
 * are asynchronous and a store still running would take the next link over IPC, so the fixture
 * waits for the old one to exit before going on. StorePathTest covers the choice of the
 * executable's path from the registry's Version.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "installer/config/global_config.h"
#include "installer/tool/launch_market.h"
#include "ipc/child_process.h"
#include "logger/logger.h"
#include "platform/process.h"
#include "settings/settings_store.h"
#include "support/files.h"
#include "support/temp_prefix.h"

using namespace installer;

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A file that does not exist yet gives an empty list, which the polling below relies on.
std::vector<std::string> ReadLines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class MarketTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override {
    GlobalConfig& c = GlobalConfig::Mutable();
    // Assigning through the base resets only the InstallConfig part; members that GlobalConfig
    // adds keep their values.
    static_cast<InstallConfig&>(c) = InstallConfig{};  // the defaults
    c.install_source.clear();
    store_log_ = dir_.path() / "store.log";
    setenv("FAKE_STORE_LOG", store_log_.c_str(), 1);
    unsetenv("FAKE_STORE_LISTEN");
    store_ = StoreExecutablePath();
    // The path follows from this test's prefix, so the copy lands where the code under test will
    // look for the store.
    fs::create_directories(store_.parent_path());
    fs::copy_file(testsupport::BinDir() / "TavrinsStore.exe", store_);
    WaitStoreGone();
  }
  void TearDown() override {
    unsetenv("FAKE_STORE_LOG");
    static_cast<InstallConfig&>(GlobalConfig::Mutable()) = InstallConfig{};
  }
  // Waits until the store log holds `count` lines.
  std::vector<std::string> WaitLines(size_t count) {
    // Polls for up to 1000 * 20 ms = 20 s and returns as soon as enough lines are there. After a
    // timeout the caller gets what was written, so its check shows the difference.
    for (int i = 0; i < 1000; ++i) {
      auto lines = ReadLines(store_log_);
      if (lines.size() >= count) return lines;
      std::this_thread::sleep_for(20ms);
    }
    return ReadLines(store_log_);
  }
  // A store started by an earlier step may still be on its way out; while it runs, a
  // launch would talk to it instead of starting one.
  static void WaitStoreGone() {
    for (int i = 0; i < 1000 && !platform::FindProcessesByImageName("TavrinsStore.exe").empty(); ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  // Gives the arguments of the first start recorded in the log, or an empty list if there was
  // none. It also waits for that store to exit, so the next launch in the same case starts a
  // process instead of sending a message.
  std::vector<std::string> StartedWith() {
    auto lines = WaitLines(1);
    WaitStoreGone();
    if (lines.empty() || lines[0].rfind("ARGV ", 0) != 0) return {};
    return json::parse(lines[0].substr(5)).get<std::vector<std::string>>();
  }

  testsupport::TempDir dir_;
  fs::path store_log_;
  fs::path store_;
};

}  // namespace

TEST(UrlEncodeTest, Table) {
  // Escaping works on bytes: the three UTF-8 bytes of one character become three escapes, and a
  // blank becomes %20, not +. The last input is built with its length, so its NUL is data and not
  // the end of the text.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {R"({"a":"b c"})", "%7B%22a%22%3A%22b%20c%22%7D"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a&b=c/d?e+f", "a%26b%3Dc%2Fd%3Fe%2Bf"},
      {"\xe4\xbd\xa0", "%E4%BD%A0"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(UrlEncode(in), out) << in;
}

TEST(MarketUrlTest, Templates) {
  EXPECT_EQ(FormatWindowActiveUrl(2000, "%7B%7D", true, -1),
            "tavrins://client/windowActive?kwz_downloader_channel_id=2000&report_info=%7B%7D&silent=1&client_type=-1");
  // The install-and-notify link is not encoded and is always silent.
  EXPECT_EQ(FormatInstallAndNotifyUrl(7, "com.game", 2, "ch&x=1", 4),
            "tavrins://app/installAndNoticeDownloader?kwz_downloader_channel_id=7&pkgname=com.game&game_type=2"
            "&apk_channel=ch&x=1&silent=1&client_type=4");
  // The channel is the largest unsigned 64-bit number and must be printed unsigned. The two flags
  // differ, silent=0 and app_pullup_type=1, so swapped arguments would show.
  EXPECT_EQ(FormatAppUrl(18446744073709551615ULL, "com.game", 0, "E", "R", false, true, 1),
            "tavrins://app/callAppAutoAdaptiveEnv?kwz_downloader_channel_id=18446744073709551615&pkgname=com.game"
            "&game_type=0&extra_info=E&report_info=R&silent=0&app_pullup_type=1&client_type=1");
}

// The parts are written out again from parsed JSON, so keys come back sorted: {"b":1,"a":"x y"}
// becomes {"a":"x y","b":1}. A part that is plain text keeps its JSON quotes. The apk channel
// counts only as a string inside an object, so 5 gives "". Source text that is no JSON object
// gives three empty results.
TEST(PassThroughTest, ReportExtraAndApkChannel) {
  struct Case {
    const char* source;
    const char* report;
    const char* extra;
    const char* apk;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"{}", "", "", ""},
      {"not json", "", "", ""},
      {"[1]", "", "", ""},
      {R"({"report_info":{"b":1,"a":"x y"},"extra_info":{"apk_channel":"c1","k":2}})", R"({"a":"x y","b":1})",
       R"({"apk_channel":"c1","k":2})", "c1"},
      {R"({"report_info":"text","extra_info":{"apk_channel":5}})", R"("text")", R"({"apk_channel":5})", ""},
      {R"({"extra_info":"not an object"})", "", R"("not an object")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetReportInfo(c.source), c.report) << c.source;
    EXPECT_EQ(GetExtraInfo(c.source), c.extra) << c.source;
    EXPECT_EQ(GetApkChannel(c.source), c.apk) << c.source;
  }
}

// The registry's Version is a folder name below the install path: anything but a plain
// version gives no path, and no program placed where that text leads is started.
class StorePathTest : public testsupport::PrefixTest {
 protected:
  void SetUp() override { settings::SettingsStore::Instance().Init("Tavrins"); }
};

TEST_F(StorePathTest, OnlyAPlainVersionMakesThePath) {
  struct Case {
    const char* name;
    std::string version;
    bool plain;
  };
  // Accepted are groups of digits joined by single dots, with no dot at either end. The nul row
  // states its length of 6, so the text after the NUL stays part of the version.
  const Case cases[] = {
      {"four_groups", "1.0.0.0", true},
      {"long_groups", "10.2.345.6789", true},
      {"one_group", "7", true},
      {"climbs_out", "../../x", false},
      {"parent", "..", false},
      {"dot", ".", false},
      {"empty", "", false},
      {"absolute", "/tmp/x", false},
      {"back_slashes", "..\\..\\x", false},
      {"drive", "C:\\x", false},
      {"leading_dot", ".1.2", false},
      {"trailing_dot", "1.2.", false},
      {"double_dot", "1..2", false},
      {"letters", "1.2.3-beta", false},
      {"blank", "1.2 3", false},
      {"nul", std::string("1.2\0/x", 6), false},
  };
  auto& store = settings::SettingsStore::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settings::WriteRegString(settings::Hive::kLocalMachine, store.RegistryKey(0), "Version", c.version));
    // This is where the version leads when it is simply appended. An absolute text replaces the
    // whole left side: InstallPath() / "/tmp/x" is "/tmp/x".
    const fs::path unchecked = store.InstallPath() / c.version / "TavrinsStore.exe";
    if (c.plain) {
      EXPECT_EQ(StoreExecutablePath(), unchecked);
      continue;
    }
    EXPECT_EQ(StoreExecutablePath(), fs::path());
    // A program where the unchecked text leads (when that is inside this test's prefix) is
    // not started.
    const std::string normal = unchecked.lexically_normal().string();
    // Normalizing resolves the ".." steps first, so the prefix comparison sees the real target.
    // Targets outside the prefix are skipped, which keeps the test from writing elsewhere, and so
    // is a version with a NUL, which no file name can hold.
    if (normal.rfind(prefix_.path().string() + "/", 0) != 0 || c.version.find('\0') != std::string::npos) continue;
    std::error_code ec;
    if (fs::create_directories(unchecked.parent_path(), ec); !ec && !fs::exists(unchecked)) {
      // The planted script would run and succeed, so a false result from StartStore comes from the
      // refused version and not from a missing or broken program.
      std::ofstream(unchecked) << "#!/bin/sh\nexit 0\n";
      fs::permissions(unchecked, fs::perms::owner_all);
      EXPECT_FALSE(StartStore({{"from", "1"}}));
      // Different versions can lead to the same file: "." and "" both end in the install path
      // itself. Left in place, the file would make the next such row skip its check.
      fs::remove(unchecked);
    }
  }
}

TEST_F(MarketTest, DirectLaunchStartsTheStoreWithTheWindowActiveLink) {
  // The report is a JSON object with a blank, so the expected link shows it serialized and then
  // percent-encoded.
  GlobalConfig::Mutable().install_source = R"({"report_info":{"a":"b c"}})";
  DirectlyLaunchMarket();
  EXPECT_EQ(StartedWith(),
            (std::vector<std::string>{"--from", "1002", "--pseudo-protocol",
                                      "tavrins://client/windowActive?kwz_downloader_channel_id=2000&report_info="
                                      "%7B%22a%22%3A%22b%20c%22%7D&silent=0&client_type=-1",
                                      "--silent", ""}));
}

TEST_F(MarketTest, NoPullUpStartsNothing) {
  logger::Logger::Instance().Start("tavrins_install");
  GlobalConfig::Mutable().pullup_type = PullupType::kNone;
  // A link is set as well, to show that kNone also stops the launch that a pseudo-protocol would
  // otherwise cause.
  GlobalConfig::Mutable().client_pseudo_protocol = "tavrins://x";
  DirectlyLaunchMarket();
  LaunchMarketAfterInstall();
  auto log_path = logger::Logger::Instance().path();
  // The logger is stopped before its file is read, so the file is no longer being written.
  logger::Logger::Instance().Stop();
  const std::string text = testsupport::ReadFile(log_path);
  EXPECT_NE(text.find("[DirectlyLaunchMarket]: NotifyMarketLaunch canceled.PullupType::kNone"), std::string::npos);
  // Would a store have been started, it would have written its line by now.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(store_log_));
}

TEST_F(MarketTest, RunningStoreGetsTheLinkOverIpcInsteadOfASecondStart) {
  setenv("FAKE_STORE_LISTEN", "1", 1);
  testsupport::ChildProcess running;
  ASSERT_TRUE(running.Start({store_.string()}));
  // The fake store prints READY only once its endpoint is listening; a launch before that could
  // miss it.
  ASSERT_TRUE(running.WaitForLine("READY"));
  // Only the first store is meant to listen. The variable is inherited by child processes, so it
  // is cleared before the launch under test.
  unsetenv("FAKE_STORE_LISTEN");

  GlobalConfig::Mutable().client_pseudo_protocol = "tavrins://app/open?pkg=com.game&x=1";
  LaunchMarketAfterInstall();
  auto lines = WaitLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "ARGV []");  // the store's own start
  EXPECT_EQ(lines[1], R"(MSG {"content":"tavrins://app/open?pkg=com.game&x=1"})");
  // A second start would append its ARGV line a little later, so the log is read again after a
  // pause.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ReadLines(store_log_).size(), 2u);
}

// The rows show the order of precedence. A pseudo-protocol wins even with an app id set, and adds
// --silent only for pull-up type 2. Next comes the app link, where install priority 1 gives
// silent=1. The placeholder id, or an app pull-up type of 2, leads to the windowActive link
// instead, whose silent flag follows the general pull-up type: 1 gives 0, 2 gives 1.
TEST_F(MarketTest, CompletionRuleChoosesTheLaunch) {
  struct Case {
    const char* name;
    int pullup_type;
    const char* pseudo;
    const char* app_id;
    int app_pullup_type;
    int install_priority;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"pseudo-protocol, silent pull-up",
       2,
       "tavrins://p",
       "com.game",
       0,
       0,
       {"--pseudo-protocol", "tavrins://p", "--silent", ""}},
      {"pseudo-protocol, normal pull-up", 1, "tavrins://p", "", 0, 0, {"--pseudo-protocol", "tavrins://p"}},
      {"app, priority install",
       1,
       "",
       "com.game",
       0,
       1,
       {"--from", "1002", "--pseudo-protocol",
        "tavrins://app/callAppAutoAdaptiveEnv?kwz_downloader_channel_id=2000&pkgname=com.game&game_type=0"
        "&extra_info=&report_info=&silent=1&app_pullup_type=0&client_type=-1",
        "--silent", ""}},
      {"sdk placeholder app id",
       1,
       "",
       "com.pckwzsdk.install.kwz",
       0,
       0,
       {"--from", "1002", "--pseudo-protocol",
        "tavrins://client/windowActive?kwz_downloader_channel_id=2000&report_info=&silent=0&client_type=-1", "--silent",
        ""}},
      {"app pulled up silently is no app launch",
       2,
       "",
       "com.game",
       2,
       0,
       {"--from", "1002", "--pseudo-protocol",
        "tavrins://client/windowActive?kwz_downloader_channel_id=2000&report_info=&silent=1&client_type=-1", "--silent",
        ""}},
  };
  for (const auto& c : cases) {
    // The store appends to its log and StartedWith reads the first line, so a line left from the
    // previous row would be taken for this one's.
    fs::remove(store_log_);
    GlobalConfig& g = GlobalConfig::Mutable();
    g.pullup_type = static_cast<PullupType>(c.pullup_type);
    g.client_pseudo_protocol = c.pseudo;
    g.app_id = c.app_id;
    g.app_pullup_type = static_cast<PullupType>(c.app_pullup_type);
    g.install_priority = static_cast<InstallPriority>(c.install_priority);
    LaunchMarketAfterInstall();
    EXPECT_EQ(StartedWith(), c.argv) << c.name;
  }
}

TEST_F(MarketTest, InstallAndNotifyPassesTheApkChannelUnencoded) {
  GlobalConfig& g = GlobalConfig::Mutable();
  g.app_id = "com.game";
  g.app_type = static_cast<AppType>(3);
  g.channel_id = 55;
  g.client_type = ClientType::kStandard;
  // The channel holds both & and a blank. The expected list keeps the link as one argument, so it
  // reaches the store without being split or escaped on the way.
  g.install_source = R"({"extra_info":{"apk_channel":"a&b c"}})";
  LaunchMarketInstallAndNotify();
  EXPECT_EQ(StartedWith(),
            (std::vector<std::string>{"--from", "1002", "--pseudo-protocol",
                                      "tavrins://app/installAndNoticeDownloader?kwz_downloader_channel_id=55"
                                      "&pkgname=com.game&game_type=3&apk_channel=a&b c&silent=1&client_type=1",
                                      "--silent", ""}));
}
