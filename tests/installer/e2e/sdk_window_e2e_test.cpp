// The SDK window of the real installer on a real X server (Xvfb), clicked with xdotool,
// against the real local services: the app's detail icon, the install and its mark, the
// store's records sent over IPC by this process standing in for the store, and a run on an
// installed platform.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "installer/task/install_interface.h"
#include "ipc/ipc.h"
#include "platform/registry.h"
#include "reported_events.h"
#include "skin/form.h"
#include "support/installer_e2e.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using platform::reg::Hive;
using testsupport::ControlRect;
using testsupport::Geometry;

namespace {

constexpr const char* kLayout = "tavrin_install_sdk_ui.xml";
constexpr const char* kDemoApp = "com.tavrins.demo";
constexpr int kInstallerClient = 10008;

class SdkWindowE2eTest : public testsupport::InstallerE2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(x_.Start()); }

  static json SdkConfig(int install_mode) {
    return {{"channel_id", 2001}, {"install_mode", install_mode}, {"pullup_type", 1}};
  }

  void StartSdkInstaller(const json& config, const std::vector<std::string>& extra = {}) {
    StartSdkInstaller(Stamp(config), extra);
  }
  // The same with a copy stamped before (a stamp copies the whole program: runs share one).
  void StartSdkInstaller(const fs::path& stamped, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = DefaultArgs();
    args.insert(args.end(), {"--install-ui", "1", "--app-id", kDemoApp});
    args.insert(args.end(), extra.begin(), extra.end());
    installer_ = StartInstaller(stamped, args, {{"DISPLAY", x_.display()}});
  }
  std::string FindWindow() {
    return x_.FindWindow("tavrins_install_sdk", [this] { return installer_.Ended(); });
  }
  bool WaitForLog(const std::string& text) { return InstallerE2eTest::WaitForLog(text, installer_); }
  // The same in what the log gained since it was `from` bytes long (an earlier run wrote the rest).
  bool WaitForNewLog(const std::string& text, size_t from) {
    testsupport::WaitUntil([&] { return NewLog(from).find(text) != std::string::npos || installer_.Ended(); });
    return NewLog(from).find(text) != std::string::npos;
  }
  std::string NewLog(size_t from) const {
    const std::string log = Log();
    return from < log.size() ? log.substr(from) : std::string();
  }

  // A screenshot in the state folder (and in $TAVRINS_E2E_SHOTS when set, to look at), once
  // `shows` holds for it or after about 5 s.
  std::optional<testsupport::Image> Shot(const std::string& name,
                                         const std::function<bool(const testsupport::Image&)>& shows) {
    auto image = x_.ScreenshotWhen(services_.state() / name, shows);
    if (const char* dir = std::getenv("TAVRINS_E2E_SHOTS"); dir && *dir) {
      std::error_code ec;
      fs::copy_file(services_.state() / name, fs::path(dir) / name, fs::copy_options::overwrite_existing, ec);
    }
    return image;
  }

  // The run's events, delivered or parked: asked once the run has ended.
  std::vector<json> Events(const std::string& code, const std::vector<std::string>& parts) const {
    return testsupport::ReportedEvents(services_, prefix_.path(), code, parts);
  }

  static std::optional<uint64_t> SdkMark() {
    return platform::reg::GetQword(Hive::kCurrentUser, "SOFTWARE\\Orvenic\\Tavrins\\Mark", "pckwz.sdk.mark");
  }

  // A store install-state record for `app`, as the store sends it.
  static bool SendRecord(const std::string& app, const std::string& state, const std::string& progress = "") {
    installer::InstallerAppInstallState record;
    record.app_id = app;
    record.state = state;
    record.progress = progress;
    auto packet = ipc::MakePacket(kInstallerClient, ipc::kMsgAppInstallState, json(record));
    return ipc::SendPacket(packet, ipc::IsProcessElevated());
  }

  testsupport::XServer x_;
  testsupport::Child installer_;
};

uint32_t Rgb(uint32_t argb) { return argb & 0xFFFFFF; }

TEST_F(SdkWindowE2eTest, DetailIconThenConfirmInstallsAndSetsTheMark) {
  // The platform's archive is held half-way, so that the installing card can be seen.
  StartServices("", {"--hold", "Tavrins.7z"});
  StartSdkInstaller(SdkConfig(0));
  const std::string id = FindWindow();
  ASSERT_FALSE(id.empty()) << Diagnostics();
  const Geometry g = x_.WindowGeometry(id);
  ASSERT_EQ(g.w, 606);
  ASSERT_EQ(g.h, 412);
  ASSERT_TRUE(WaitForLog("title_label: 是否安装【Tavrins Demo】")) << Diagnostics();
  EXPECT_EQ(services_.Requests("pckwz_get_app_detail"), 1u);

  // The demo icon (orange with a white square in the middle) instead of the skin's picture.
  const skin::Rect icon = ControlRect(kLayout, "app_label");
  ASSERT_FALSE(icon.Empty());
  const int cx = g.x + (icon.left + icon.right) / 2, cy = g.y + (icon.top + icon.bottom) / 2;
  const auto icon_corner = [&](const testsupport::Image& i) {
    return Rgb(i.At(g.x + icon.left + 10, g.y + icon.top + 10));
  };
  auto start = Shot("sdk-start-card.png", [&](const testsupport::Image& i) { return icon_corner(i) == 0xFF7A00u; });
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(Rgb(start->At(cx, cy)), 0xFFFFFFu);
  EXPECT_EQ(icon_corner(*start), 0xFF7A00u);
  EXPECT_EQ(Rgb(start->At(g.x + icon.right - 10, g.y + icon.bottom - 10)), 0xFF7A00u);

  x_.ClickAt(g, ControlRect(kLayout, "authorize_option"));
  ASSERT_TRUE(WaitForLog("click authorize_option")) << Diagnostics();
  x_.ClickAt(g, ControlRect(kLayout, "confirm_btn"));
  ASSERT_TRUE(WaitForLog("title_label: 【Tavrins Demo】安装中")) << Diagnostics();
  ASSERT_TRUE(WaitForLog("正在下载")) << Diagnostics();
  {
    // The progress bar stands where the buttons were.
    const skin::Rect bar = ControlRect(kLayout, "installing_progress", [](skin::Form& f) {
      f.FindControl("install_start_card")->SetVisible(false);
      f.FindControl("installing_card")->SetVisible(true);
    });
    ASSERT_FALSE(bar.Empty());
    const auto bar_start = [&](const testsupport::Image& i) {
      return Rgb(i.At(g.x + bar.left + 1, g.y + (bar.top + bar.bottom) / 2));
    };
    const auto is_bar = [](uint32_t px) { return px == 0x0080FFu || px == 0xE6E6E6u; };  // filled or empty
    auto installing =
        Shot("sdk-installing-card.png", [&](const testsupport::Image& i) { return is_bar(bar_start(i)); });
    ASSERT_TRUE(installing.has_value());
    EXPECT_TRUE(is_bar(bar_start(*installing))) << std::hex << bar_start(*installing);
  }
  ASSERT_NO_FATAL_FAILURE(services_.Release());
  ASSERT_EQ(installer_.Wait(), 0) << Diagnostics();

  EXPECT_EQ(SdkMark(), 1u);
  EXPECT_TRUE(fs::exists(InstallPath() / "5.1.0.7" / "TavrinsStore.exe"));
  const std::string store = WaitForStoreReceived();
  EXPECT_NE(store.find("tavrins://app/callAppAutoAdaptiveEnv?kwz_downloader_channel_id=2001&pkgname=com.tavrins.demo"),
            std::string::npos)
      << store;
  EXPECT_FALSE(Events("dt_imp", {"popup_sdk_install", "install_start_card", "confirm_btn"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"popup_sdk_install", "authorize_option", "enable"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"popup_sdk_install", "confirm_btn"}).empty());
  EXPECT_FALSE(Events("dt_imp", {"popup_sdk_install", "installing_card", "none_element"}).empty());
  EXPECT_FALSE(Events("dt_imp_end", {"popup_sdk_install", "installing_card", "none_element"}).empty());
}

TEST_F(SdkWindowE2eTest, StoreRecordsOverIpcUntilTheAppIsInstalled) {
  StartServices();
  // install_mode 1: no start card; install_priority 1: the store's progress follows.
  StartSdkInstaller(SdkConfig(1), {"--app-install-mode", "1"});
  ASSERT_FALSE(FindWindow().empty()) << Diagnostics();
  ASSERT_TRUE(WaitForLog("following the store's install of com.tavrins.demo")) << Diagnostics();
  EXPECT_EQ(SdkMark(), 1u);
  EXPECT_NE(WaitForStoreReceived().find("pkgname=com.tavrins.demo"), std::string::npos);

  // The platform's part filled 60 % of the bar; the store's half-done download adds 20.
  ASSERT_TRUE(SendRecord(kDemoApp, "app_downloading", "0.5"));
  ASSERT_TRUE(WaitForLog("installing_precent_label: 80.00% 正在下载Tavrins Demo，请稍后...")) << Diagnostics();
  // Another app's end changes nothing.
  ASSERT_TRUE(SendRecord("com.other.app", "app_install_complete"));
  ASSERT_TRUE(WaitForLog("store record of another app ignored: com.other.app")) << Diagnostics();
  EXPECT_FALSE(installer_.Ended());
  EXPECT_FALSE(x_.Windows("tavrins_install_sdk").empty());

  ASSERT_TRUE(SendRecord(kDemoApp, "app_install_complete"));
  ASSERT_EQ(installer_.Wait(), 0) << Diagnostics();
  EXPECT_FALSE(Events("dt_imp_end", {"popup_sdk_install", "installing_card", "none_element"}).empty());
}

// On an installed platform the window opens on the installing card, launches the store at once
// and stays, following the store's records of the app: it exits when the app is installed; on a
// store failure it shows the error and stays until the user closes it.
TEST_F(SdkWindowE2eTest, InstalledPlatformFollowsTheStoreUntilTheAppIsInstalledOrTheUserCloses) {
  StartServices();
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  ASSERT_FALSE(SdkMark().has_value());
  const size_t downloads = services_.Requests("Tavrins.7z");

  struct Run {
    const char* name;
    const char* store_state;  // the record that ends the following
    bool user_closes;         // the record leaves the window open: the user closes it
  };
  const Run runs[] = {
      {"store installs the app", "app_install_complete", false},
      {"store download fails", "app_download_error", true},
  };
  const fs::path sdk_installer = Stamp(SdkConfig(0));
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    fs::remove(StoreReceivedPath(), ec);
    const size_t from = Log().size();
    StartSdkInstaller(sdk_installer);
    const std::string id = FindWindow();
    ASSERT_FALSE(id.empty()) << Diagnostics();
    ASSERT_TRUE(WaitForNewLog("following the store's install of com.tavrins.demo", from)) << Diagnostics();
    EXPECT_NE(WaitForStoreReceived().find("pkgname=com.tavrins.demo"), std::string::npos);
    const std::string log = NewLog(from);
    EXPECT_NE(log.find("tavrins already install"), std::string::npos) << log;
    EXPECT_NE(log.find("title_label: 【Tavrins Demo】安装中"), std::string::npos) << log;
    EXPECT_EQ(log.find("click confirm_btn"), std::string::npos) << log;  // nobody had to confirm

    // Another app's end changes nothing; the window stays on the installing card.
    ASSERT_TRUE(SendRecord("com.other.app", "app_install_complete"));
    ASSERT_TRUE(WaitForNewLog("store record of another app ignored: com.other.app", from)) << Diagnostics();
    ASSERT_TRUE(SendRecord(kDemoApp, "app_installing"));
    ASSERT_TRUE(WaitForNewLog("installing_precent_label: 正在安装Tavrins Demo，请稍后...", from)) << Diagnostics();
    EXPECT_FALSE(installer_.Ended());
    const Geometry g = x_.WindowGeometry(id);
    const skin::Rect bar = ControlRect(kLayout, "installing_progress", [](skin::Form& f) {
      f.FindControl("install_start_card")->SetVisible(false);
      f.FindControl("installing_card")->SetVisible(true);
    });
    ASSERT_FALSE(bar.Empty());
    // The bar is full: the platform's part and the store's install.
    const auto bar_end = [&](const testsupport::Image& i) {
      return Rgb(i.At(g.x + bar.right - 2, g.y + (bar.top + bar.bottom) / 2));
    };
    auto shot =
        Shot("sdk-installed-following.png", [&](const testsupport::Image& i) { return bar_end(i) == 0x0080FFu; });
    ASSERT_TRUE(shot.has_value());
    EXPECT_EQ(bar_end(*shot), 0x0080FFu);

    ASSERT_TRUE(SendRecord(kDemoApp, r.store_state));
    if (r.user_closes) {
      ASSERT_TRUE(WaitForNewLog("installing_precent_label: 安装失败，请重新尝试下载", from)) << Diagnostics();
      EXPECT_FALSE(installer_.Ended());
      x_.ClickAt(x_.WindowGeometry(id), ControlRect(kLayout, "close_btn"));
      const std::string box = x_.FindWindow("tavrins_install_messagebox", [this] { return installer_.Ended(); });
      ASSERT_FALSE(box.empty()) << Diagnostics();
      x_.ClickAt(x_.WindowGeometry(box), ControlRect("tavrin_install_messagebox.xml", "confirm_btn"));
    }
    // Nothing of the installer failed either way.
    ASSERT_EQ(installer_.Wait(), 0) << Diagnostics();
    EXPECT_FALSE(Events("dt_clck", {"popup_sdk_install", "confirm_btn"}).empty());
  }
  // Nothing was installed again, and the platform's own completion did not run.
  EXPECT_EQ(services_.Requests("Tavrins.7z"), downloads);
  EXPECT_FALSE(SdkMark().has_value());
}

}  // namespace
