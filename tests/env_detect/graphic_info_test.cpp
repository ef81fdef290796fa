#include "env_detect/graphic_info.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/jobs.h"
#include "env_detect/fixtures.h"
#include "env_detect/system_probe.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "settings/settings_store.h"
#include "support/temp_prefix.h"

namespace {

namespace fs = std::filesystem;
using namespace env_detect;
using platform::reg::Hive;

using env_detect_test::ReadData;
using env_detect_test::WriteFile;

std::string ExeSubKey() {
  return std::string(kGraphicInfoKey) + "\\" + platform::CurrentModulePath().filename().string();
}
std::string DxKey() { return std::string(kGraphicInfoKey) + "\\" + kDxdiagSubKey; }

TEST(GraphicsVendor, Classification) {
  struct Case {
    const char* vendor;
    const char* renderer;
    const char* expected;
  } cases[] = {
      {"NVIDIA Corporation", "NVIDIA GeForce RTX 3060/PCIe/SSE2", "NVIDIA"},
      {"ATI Technologies Inc.", "AMD Radeon RX 6600", "AMD"},
      {"ATI Technologies Inc.", "", "AMD"},
      {"", "Radeon RX 580", "AMD"},
      {"Intel", "Mesa Intel(R) UHD Graphics 620 (KBL GT2)", "Intel"},
      {"Qualcomm", "Adreno (TM) 690", "Qualcomm"},
      {"microsoft corporation", "GDI Generic", "Microsoft"},
      {"Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", "UNKNOWN"},
      {"", "", "UNKNOWN"},
      // Rules before "Microsoft" compare with case: lower-case nvidia falls through.
      {"nvidia corporation", "geforce", "UNKNOWN"},
      {"nvidia", "Microsoft Basic Render Driver", "Microsoft"},
      // NVIDIA is tested before AMD.
      {"NVIDIA", "AMD", "NVIDIA"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyGraphicsVendor(c.vendor, c.renderer), c.expected) << c.vendor << " / " << c.renderer;
}

TEST(GraphicsVendor, VersionIsCutAtTheFirstBlank) {
  EXPECT_EQ(CutGlVersion("4.5 (Core Profile) Mesa 22.3.6"), "4.5");
  EXPECT_EQ(CutGlVersion("4.6.0 NVIDIA 537.13"), "4.6.0");
  EXPECT_EQ(CutGlVersion("3.3"), "3.3");
  EXPECT_EQ(CutGlVersion(""), "");
}

TEST(DxdiagLog, CardsOfTheDisplaySection) {
  const auto cards = ParseDxdiagLog(ReadData("dxdiag_two_cards.txt"));
  ASSERT_EQ(cards.size(), 2u);
  // Values keep the blank after the colon; the date stops before the comma.
  EXPECT_EQ(cards[0].name, " Intel(R) UHD Graphics");
  EXPECT_EQ(cards[0].manufacturer, " Intel Corporation");
  EXPECT_EQ(cards[0].driver_version, " 31.0.101.2111");
  EXPECT_EQ(cards[0].driver_date, " 2022/7/20 8:00:00");
  EXPECT_EQ(cards[1].name, " NVIDIA GeForce RTX 3050 Laptop GPU");
  EXPECT_EQ(cards[1].driver_date, " 2023/6/6 8:00:00");

  EXPECT_EQ(ParseDxdiagLog(ReadData("dxdiag_one_card.txt")).size(), 1u);
  EXPECT_TRUE(ParseDxdiagLog(ReadData("dxdiag_no_display_section.txt")).empty());
  EXPECT_TRUE(ParseDxdiagLog("").empty());
}

TEST(DxdiagLog, Utf16LogReadsTheSame) {
  const std::string text = ReadData("dxdiag_two_cards.txt");
  const std::u16string wide = platform::Utf8ToUtf16(text);
  std::string bytes = "\xFF\xFE";
  for (char16_t c : wide) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  const auto cards = ParseDxdiagLog(bytes);
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[1].manufacturer, " NVIDIA");
  EXPECT_EQ(cards[1].driver_version, " 31.0.15.3623");
}

class DetectorTest : public testsupport::PrefixTest {
 protected:
  void SeedOpengl(const std::string& vendor, const std::string& renderer) {
    ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, ExeSubKey(), "OpenglVendor", vendor));
    ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, ExeSubKey(), "OpenglRenderer", renderer));
  }
};

TEST_F(DetectorTest, SecondCardIsTheOneTheOpenglVendorIsNot) {
  SeedOpengl("NVIDIA Corporation", "NVIDIA GeForce RTX 3050 Laptop GPU/PCIe/SSE2");
  {
    GraphicInfoDetector d;
    EXPECT_EQ(d.vendor(), "NVIDIA");
    d.ApplyDxdiagCards(ParseDxdiagLog(ReadData("dxdiag_two_cards.txt")));
    EXPECT_EQ(d.driver_version(), " 31.0.15.3623");
    EXPECT_EQ(d.driver_publish_date(), " 2023/6/6 8:00:00");
    EXPECT_EQ(d.second_vendor(), " Intel Corporation");
    EXPECT_EQ(d.second_renderer(), " Intel(R) UHD Graphics");
    EXPECT_EQ(d.second_driver_version(), " 31.0.101.2111");
    EXPECT_EQ(d.card_count(), 2);
  }
  // A later detector loads what was stored.
  GraphicInfoDetector later;
  EXPECT_EQ(later.second_renderer(), " Intel(R) UHD Graphics");
  EXPECT_EQ(later.driver_version(), " 31.0.15.3623");
  EXPECT_EQ(later.card_count(), 2);
}

TEST_F(DetectorTest, SingleCardSetsOnlyTheDriverValues) {
  SeedOpengl("ATI Technologies Inc.", "AMD Radeon(TM) Graphics");
  GraphicInfoDetector d;
  d.ApplyDxdiagCards(ParseDxdiagLog(ReadData("dxdiag_one_card.txt")));
  EXPECT_EQ(d.driver_version(), " 30.0.13044.0");
  EXPECT_EQ(d.second_renderer(), "");
  EXPECT_EQ(d.card_count(), 1);
  EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, DxKey(), "GraphicCardCount"), 1u);
  // Empty texts are not written.
  EXPECT_FALSE(platform::reg::QueryValue(Hive::kLocalMachine, DxKey(), "SecondGCRenderer").has_value());
}

TEST_F(DetectorTest, UnknownOpenglVendorChangesNothing) {
  SeedOpengl("Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)");
  GraphicInfoDetector d;
  d.ApplyDxdiagCards(ParseDxdiagLog(ReadData("dxdiag_two_cards.txt")));
  EXPECT_EQ(d.driver_version(), "");
  EXPECT_EQ(d.card_count(), 1);
  EXPECT_FALSE(platform::reg::QueryValue(Hive::kLocalMachine, DxKey(), "GraphicCardCount").has_value());
}

TEST_F(DetectorTest, CacheLoadKeepsCardCountOfOneForSmallValues) {
  for (auto [stored, expected] : {std::pair<uint64_t, int>{0, 1}, {1, 1}, {2, 2}, {3, 3}}) {
    ASSERT_TRUE(platform::reg::SetQword(Hive::kLocalMachine, DxKey(), "GraphicCardCount", stored));
    GraphicInfoDetector d;
    EXPECT_EQ(d.card_count(), expected) << stored;
  }
  GraphicInfoDetector fresh_version;
  EXPECT_EQ(fresh_version.gl_version(), "");
  EXPECT_FALSE(fresh_version.done());
}

TEST_F(DetectorTest, RecentTimerKeepsTheCacheAndStaleTimerProbes) {
  SeedOpengl("Cached Vendor", "Cached Renderer");
  const std::string timer = "FetchOpenglInfo" + platform::CurrentModulePath().filename().string();
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, kDurationKey, timer, static_cast<uint64_t>(now - 1000)));
  {
    GraphicInfoDetector d;
    d.WaitForDetection();
    EXPECT_TRUE(d.done());
    EXPECT_FALSE(d.probed());
    EXPECT_EQ(d.gl_renderer(), "Cached Renderer");
  }
  ASSERT_TRUE(platform::reg::SetQword(Hive::kCurrentUser, kDurationKey, timer,
                                      static_cast<uint64_t>(now - kProbeIntervalMs - 60000)));
  GraphicInfoDetector d;
  d.WaitForDetection();
  EXPECT_TRUE(d.probed());
  EXPECT_GT(static_cast<int64_t>(*platform::reg::GetQword(Hive::kCurrentUser, kDurationKey, timer)), now - 1000);
}

TEST(OpenglProbe, MakesARealContextThroughEgl) {
  const auto result = ProbeOpenglThroughEgl();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->context);
  EXPECT_FALSE(result->renderer.empty());
  EXPECT_FALSE(result->vendor.empty());
  EXPECT_FALSE(result->version.empty());
  // Either no core context at all, or one of the versions tried.
  EXPECT_TRUE((result->major == 0 && result->minor == 0) || (result->major == 4 && result->minor <= 6) ||
              (result->major == 3 && (result->minor == 2 || result->minor == 3)))
      << result->major << "." << result->minor;
}

fs::path ChildProgram() { return platform::CurrentModulePath().parent_path() / "env_detect_probe_child"; }

// `env_prefix`: variables set for the child ("NAME=value "), through env(1).
std::map<std::string, std::string> RunChild(const std::string& args, const std::string& env_prefix = "") {
  std::map<std::string, std::string> values;
  std::string command = env_prefix.empty() ? "" : "env " + env_prefix;
  command += "\"";
  command += ChildProgram().string();
  command += "\" ";
  command += args;
  const std::string out = RunCommandCapture(command);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// A second process within seven days reads the values the first one probed.
TEST_F(DetectorTest, SecondProcessReadsTheRegistryInsteadOfProbing) {
  auto first = RunChild("graphics");
  ASSERT_EQ(first["probed"], "1");
  ASSERT_FALSE(first["renderer"].empty());
  const std::string key = std::string(kGraphicInfoKey) + "\\env_detect_probe_child";
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, key, "OpenglRenderer"), first["renderer"]);
  EXPECT_TRUE(platform::reg::GetQword(Hive::kCurrentUser, kDurationKey, "FetchOpenglInfoenv_detect_probe_child"));

  auto second = RunChild("graphics");
  EXPECT_EQ(second["probed"], "0");
  EXPECT_EQ(second["renderer"], first["renderer"]);
  EXPECT_EQ(second["version"], first["version"]);
  EXPECT_EQ(second["core"], first["core"]);

  // What the second process shows comes from the registry: change it there.
  ASSERT_TRUE(platform::reg::SetString(Hive::kLocalMachine, key, "OpenglRenderer", "NVIDIA GeForce GTX 1060"));
  auto third = RunChild("graphics");
  EXPECT_EQ(third["probed"], "0");
  EXPECT_EQ(third["renderer"], "NVIDIA GeForce GTX 1060");
  EXPECT_EQ(third["class"], "NVIDIA");
}

// The probe's libraries are opened at its first run: when one is there but lacks its functions
// (a stand-in of the build's, first on the child's library path), the program still starts and
// the probe finds what it finds without a display, and the run goes on.
TEST_F(DetectorTest, UnusableOpenglLibraryGivesNoContext) {
  const std::string timer = "FetchOpenglInfoenv_detect_probe_child";
  for (const char* stand_in : {"EGL", "GL"}) {
    SCOPED_TRACE(stand_in);
    platform::reg::DeleteValue(Hive::kCurrentUser, kDurationKey, timer);
    const fs::path dir = testsupport::StandInLibrary(stand_in);
    ASSERT_TRUE(fs::exists(dir)) << dir;
    auto out = RunChild("graphics", "LD_LIBRARY_PATH=\"" + dir.string() + "\" ");
    EXPECT_EQ(out["probed"], "1");
    EXPECT_EQ(out["renderer"], "");
    EXPECT_EQ(out["vendor"], "");
    EXPECT_EQ(out["core"], "0.0");
  }
}

// The detection started at the beginning of a run and the component list request waiting for
// its values share one probe, and the values are those a probe alone gives.
TEST_F(DetectorTest, EarlyDetectionAndALaterWaitShareOneProbe) {
  auto out = RunChild("early");
  EXPECT_EQ(out["probes"], "1");
  EXPECT_FALSE(out["renderer"].empty());
  EXPECT_EQ(out["stopped"], "1");
  EXPECT_EQ(out["probes_after_stop"], "1");
  const std::string key = std::string(kGraphicInfoKey) + "\\env_detect_probe_child";
  EXPECT_EQ(platform::reg::GetString(Hive::kLocalMachine, key, "OpenglRenderer"), out["renderer"]);
}

// Callers at the same moment (the warm-up job and the request) wait for one probe: the second
// finds the values the first just cached.
TEST_F(DetectorTest, ConcurrentFetchesRunOneProbe) {
  GraphicInfoDetector d;
  std::thread other([&d] { d.FetchOpenglInfo(); });
  d.FetchOpenglInfo();
  other.join();
  EXPECT_EQ(d.probes(), 1);
  EXPECT_TRUE(d.done());
}

// Before exit the installer stops the warm-up job: a job still waiting skips every step, a
// running one is waited for, and no OpenGL probe starts afterwards (exit would tear the
// driver down under it).
TEST_F(DetectorTest, StoppedWarmUpSkipsItsStepsAndRefusesLaterProbes) {
  struct Case {
    const char* when;
    const char* fetched;
  } cases[] = {{"early", "0"}, {"during", "1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    auto out = RunChild(std::string("stop ") + c.when);
    EXPECT_EQ(out["stopped"], "1");
    EXPECT_EQ(out["fetched"], c.fetched);
    EXPECT_EQ(out["probed"], "0");
    EXPECT_FALSE(platform::reg::GetQword(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", kHyperVStateValue));
    EXPECT_FALSE(platform::reg::GetQword(Hive::kCurrentUser, kDurationKey, "FetchOpenglInfoenv_detect_probe_child"));
  }
}

// The disc type detection runs on a thread of its own and writes to the product key: the
// stop waits for it, so nothing is written after the clean-up that follows the stop.
TEST_F(DetectorTest, StopWaitsForTheDiscTypeDetection) {
  auto out = RunChild("stop-disc");
  EXPECT_EQ(out["stopped"], "1");
  EXPECT_EQ(out["written_after"], "0");
}

TEST_F(DetectorTest, VtDriverAnswersAreMappedAndStoredOncePerProcess) {
  struct Case {
    const char* answer;
    const char* state;
    std::optional<uint64_t> stored;
  } cases[] = {
      {"8192", "1,1", 1},
      {"4096", "0,0", 0},
      {"12288", "-1,-1", static_cast<uint64_t>(-1)},
      {"fail", "-1,-1", std::nullopt},
  };
  for (const auto& c : cases) {
    platform::reg::DeleteValue(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", kVtStateValue);
    auto out = RunChild(std::string("vt-driver ") + c.answer);
    EXPECT_EQ(out["state"].substr(0, out["state"].find(' ')), c.state) << c.answer;
    EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, "SOFTWARE\\Orvenic\\Tavrins", kVtStateValue), c.stored)
        << c.answer;
    if (std::string(c.answer) != "fail") {
      EXPECT_NE(out["state"].find("queries=1"), std::string::npos) << out["state"];
    }
  }
}

TEST_F(DetectorTest, OpenglDemoCheckRunsTheCheckerAndStoresItsExitCode) {
  const std::string env_key = settings::SettingsStore::Instance().EnvKey();
  // No checker installed: 0, nothing stored.
  EXPECT_EQ(RunOpenglDemoCheck(), 0);
  EXPECT_FALSE(platform::reg::QueryValue(Hive::kLocalMachine, env_key, kOpenglDemoValue).has_value());

  const fs::path checker = settings::SettingsStore::Instance().InstalledDir(1) / "opengl_checker.exe";
  WriteFile(checker, "#!/bin/sh\ntest -f ./opengl_checker.exe || exit 9\nexit 3\n");
  fs::permissions(checker, fs::perms::owner_all);
  EXPECT_EQ(RunOpenglDemoCheck(), 3);
  EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, env_key, kOpenglDemoValue), 3u);
  EXPECT_EQ(GetOpenglDemoResult(), 3);

  // A stored 0 means the demo is known not to work: the checker is not run again.
  ASSERT_TRUE(platform::reg::SetQword(Hive::kLocalMachine, env_key, kOpenglDemoValue, 0));
  EXPECT_EQ(RunOpenglDemoCheck(), 0);
  EXPECT_EQ(platform::reg::GetQword(Hive::kLocalMachine, env_key, kOpenglDemoValue), 0u);
}

TEST_F(DetectorTest, OpenglDemoResultIsUnknownUntilStored) {
  EXPECT_EQ(GetOpenglDemoResult(), kOpenglDemoUnknown);
  // The asking started the check on a job, which reads the prefix: it ends before the fixture
  // takes the prefix away.
  EXPECT_TRUE(base::JobRunner::Process().Wait("probe opengl demo", base::DeadlineIn(std::chrono::seconds(30))));
}

TEST(Adapters, HardwareIds) {
  struct Case {
    const char* id;
    int32_t vendor;
    const char* device;
  } cases[] = {
      {"PCI\\VEN_10DE&DEV_1C82&SUBSYS_11BF10DE&REV_A1", 3, "1C82"},
      {"PCI\\VEN_1002&DEV_73FF", 2, "73FF"},
      {"PCI\\VEN_8086&DEV_9bc4", 1, "9bc4"},
      {"ACPI\\VEN_5143&DEV_0636", 4, "0636"},
      {"PCI\\VEN_1234&DEV_11", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    int32_t vendor = -1;
    std::string device = "x";
    ParseHardwareId(c.id, vendor, device);
    EXPECT_EQ(vendor, c.vendor) << c.id;
    EXPECT_EQ(device, c.device) << c.id;
  }
}

TEST(Adapters, DisplayClassDevicesOfThePciBus) {
  testsupport::TempDir root;
  const fs::path devices = root.path() / "bus" / "pci" / "devices";
  WriteFile(devices / "0000:00:02.0" / "class", "0x030000\n");
  WriteFile(devices / "0000:00:02.0" / "vendor", "0x8086\n");
  WriteFile(devices / "0000:00:02.0" / "device", "0x9bc4\n");
  WriteFile(devices / "0000:01:00.0" / "class", "0x030200\n");
  WriteFile(devices / "0000:01:00.0" / "vendor", "0x10de\n");
  WriteFile(devices / "0000:01:00.0" / "device", "0x1c82\n");
  fs::create_directories(root.path() / "bus" / "pci" / "drivers" / "nvidia");
  fs::create_directory_symlink(root.path() / "bus" / "pci" / "drivers" / "nvidia", devices / "0000:01:00.0" / "driver");
  WriteFile(root.path() / "module" / "nvidia" / "version", "535.183.01\n");
  WriteFile(devices / "0000:00:1f.6" / "class", "0x020000\n");  // network: not listed
  WriteFile(devices / "0000:00:1f.6" / "vendor", "0x8086\n");

  const ProbeRoots saved = GetProbeRoots();
  ProbeRoots roots = saved;
  roots.sys = root.path();
  SetProbeRoots(roots);
  const auto adapters = GetGraphicsAdapters();
  SetProbeRoots(saved);

  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].vendor_code, 1);
  EXPECT_EQ(adapters[0].device_id, "9BC4");
  EXPECT_EQ(adapters[1].vendor_code, 3);
  EXPECT_EQ(adapters[1].device_id, "1C82");
  EXPECT_EQ(adapters[1].driver_version, "535.183.01");
  EXPECT_NE(adapters[1].description.find("nvidia"), std::string::npos);
}

}  // namespace
