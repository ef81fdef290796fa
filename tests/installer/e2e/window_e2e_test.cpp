// The install window of the real installer on a real X server (Xvfb), clicked with xdotool,
// against the real local services: the whole install, a failing setup shown in place, and
// the close rules while components install.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/named_mutex.h"
#include "reported_events.h"
#include "skin/form.h"
#include "support/installer_e2e.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ControlRect;
using testsupport::Geometry;
using testsupport::ReadFile;

namespace {

class WindowE2eTest : public testsupport::InstallerE2eTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(x_.Start()); }

  // The installer stamped for a person's run (install_mode 0), started on `display` (none:
  // no display at all).
  void StartInstaller(const std::string& display) {
    window_installer_ = Stamp(WindowConfig());
    const fs::path& installer = window_installer_;
    std::map<std::string, std::optional<std::string>> env;
    if (display.empty()) {
      // The toolkit is left to choose: it would fall back to its offscreen driver.
      env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"SDL_VIDEODRIVER", std::nullopt}};
    } else {
      env = {{"DISPLAY", display}};
    }
    installer_ = InstallerE2eTest::StartInstaller(installer, DefaultArgs(), env);
  }

  int WaitInstaller() { return installer_.Wait(); }

  // The first visible window of `window_class`, waiting for it (or the installer's end).
  std::string FindWindow(const std::string& window_class) {
    return x_.FindWindow(window_class, [this] { return installer_.Ended(); });
  }

  bool WaitForLog(const std::string& text) { return InstallerE2eTest::WaitForLog(text, installer_); }

  // The run's events, delivered or parked: asked once the run has ended.
  std::vector<json> Events(const std::string& code, const std::vector<std::string>& parts = {},
                           size_t at_least = 1) const {
    return testsupport::ReportedEvents(services_, prefix_.path(), code, parts, at_least);
  }

  // Accepts the agreement and starts the install in the window.
  void ClickThrough(const std::string& id) {
    Geometry g = x_.WindowGeometry(id);
    ASSERT_EQ(g.w, 664);
    ASSERT_EQ(g.h, 480);
    x_.ClickAt(g, ControlRect("tavrin_install_ui.xml", "authorize_option"));
    ASSERT_TRUE(WaitForLog("click authorize_option")) << Diagnostics();
    x_.ClickAt(g, ControlRect("tavrin_install_ui.xml", "install_btn",
                              [](skin::Form& f) { f.FindControl("install_btn")->SetEnabled(true); }));
  }

  testsupport::XServer x_;
  testsupport::Child installer_;
  // The copy StartInstaller stamped (later runs of the same configuration reuse it).
  fs::path window_installer_;
};

TEST_F(WindowE2eTest, ClickingThroughInstallsAndStartsTheStore) {
  StartServices();
  StartInstaller(x_.display());
  std::string id = FindWindow("tavrins_install");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ClickThrough(id);
  ASSERT_EQ(WaitInstaller(), 0) << Diagnostics();

  EXPECT_TRUE(fs::exists(InstallPath() / "5.1.0.7" / "TavrinsStore.exe"));
  std::string store = WaitForStoreReceived();
  EXPECT_NE(store.find("tavrins://client/windowActive?kwz_downloader_channel_id=2001"), std::string::npos) << store;

  EXPECT_FALSE(Events("dt_imp", {"install_start_card", "popup_install", "install_btn"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"install_start_card", "authorize_option", "enable"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"install_start_card", "install_btn"}).empty());
  EXPECT_FALSE(Events("dt_imp", {"installing_card", "feedback_icon"}).empty());
  EXPECT_FALSE(Events("dt_imp_end", {"installing_card", "feedback_icon"}).empty());
  EXPECT_FALSE(Events("dt_imp", {"install_complete_card", "complete_btn"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"install_complete_card", "complete_btn"}).empty());
  const std::string log = Log();
  EXPECT_NE(log.find("card install_start_card -> installing_card"), std::string::npos) << log;
  EXPECT_NE(log.find("card installing_card -> install_complete_card"), std::string::npos) << log;
}

TEST_F(WindowE2eTest, FailingSetupIsShownInRedAndTheQuitBoxEndsTheRun) {
  StartServices("setup-fails");
  StartInstaller(x_.display());
  std::string id = FindWindow("tavrins_install");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ClickThrough(id);
  ASSERT_TRUE(WaitForLog("installing_precent_label: 安装失败，请重试")) << Diagnostics();

  Geometry g = x_.WindowGeometry(id);
  skin::Rect label = ControlRect("tavrin_install_ui.xml", "installing_precent_label", [](skin::Form& f) {
    f.FindControl("install_start_card")->SetVisible(false);
    f.FindControl("main_display_card")->SetVisible(false);
    f.FindControl("installing_display_card")->SetVisible(true);
    f.FindControl("installing_card")->SetVisible(true);
  });
  ASSERT_GT(label.Width(), 0);
  const auto red_text = [&](const testsupport::Image& s) {
    for (int y = g.y + label.top; y < g.y + label.bottom; ++y)
      for (int x = g.x + label.left; x < g.x + label.left + 200; ++x) {
        if (!s.Contains(x, y)) continue;
        const uint32_t px = s.At(x, y);
        const int r = (px >> 16) & 255, gr = (px >> 8) & 255, b = px & 255;
        if (r > 240 && gr < 20 && std::abs(b - 0x55) < 16) return true;
      }
    return false;
  };
  auto shot = x_.ScreenshotWhen(services_.state() / "failed.png", red_text);
  ASSERT_TRUE(shot.has_value());
  EXPECT_TRUE(red_text(*shot)) << "no pixel of 0xFFFF0055 in the progress text";

  // The close button works again: it asks first.
  x_.ClickAt(g, ControlRect("tavrin_install_ui.xml", "close_btn"));
  std::string box = FindWindow("tavrins_install_messagebox");
  ASSERT_FALSE(box.empty()) << Diagnostics();
  Geometry bg = x_.WindowGeometry(box);
  x_.ClickAt(bg, ControlRect("tavrin_install_messagebox.xml", "confirm_btn"));
  EXPECT_EQ(WaitInstaller(), 3) << Diagnostics();
  EXPECT_FALSE(Events("dt_error", {"installing_card"}).empty());
  EXPECT_FALSE(Events("dt_clck", {"installing_card", "close_btn"}).empty());
}

TEST_F(WindowE2eTest, CloseIsLockedWhileComponentsInstallAndAsksOtherwise) {
  // The store client's download is held at its middle until the clicks are done.
  StartServices("", {"--hold", "Tavrins.7z"});
  StartInstaller(x_.display());
  std::string id = FindWindow("tavrins_install");
  ASSERT_FALSE(id.empty()) << Diagnostics();
  ClickThrough(id);
  ASSERT_TRUE(WaitForLog("start download Tavrins")) << Diagnostics();
  // While downloading the close asks; "cancel" keeps the install going.
  Geometry g = x_.WindowGeometry(id);
  x_.ClickAt(g, ControlRect("tavrin_install_ui.xml", "close_btn"));
  std::string box = FindWindow("tavrins_install_messagebox");
  ASSERT_FALSE(box.empty()) << Diagnostics();
  x_.ClickAt(x_.WindowGeometry(box), ControlRect("tavrin_install_messagebox.xml", "cancel_btn"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return x_.Windows("tavrins_install_messagebox").empty(); }))
      << Diagnostics();
  ASSERT_NO_FATAL_FAILURE(services_.Release());
  EXPECT_EQ(WaitInstaller(), 0) << Diagnostics();
  const std::string log = Log();
  // The install stage hid the close button and showed it again when the components were in.
  size_t locked = log.find("close locked");
  size_t unlocked = log.find("close unlocked", locked == std::string::npos ? 0 : locked);
  ASSERT_NE(locked, std::string::npos) << log;
  EXPECT_NE(unlocked, std::string::npos) << log;
  EXPECT_EQ(log.find("close refused"), std::string::npos) << log;
  EXPECT_EQ(Events("dt_clck", {"installing_card", "close_btn"}).size(), 1u);
  EXPECT_FALSE(Events("dt_imp", {"quit_install_card", "cancel_btn"}).empty());
}

TEST_F(WindowE2eTest, WithoutADisplayTheRunFailsWithCode106) {
  StartServices();
  StartInstaller("");
  EXPECT_EQ(WaitInstaller(), 106) << Diagnostics();
  EXPECT_NE(Log().find("install window cannot open"), std::string::npos) << Log();
  EXPECT_NE(ReadFile(services_.state() / "installer.out").find("--mode 2"), std::string::npos);
}

}  // namespace

namespace {

// The platform is there already: the window is never shown, the store is started at once.
TEST_F(WindowE2eTest, AlreadyInstalledShowsNoWindowAndStartsTheStore) {
  StartServices();
  ASSERT_EQ(RunInstaller(SilentConfig()), 0) << Diagnostics();
  fs::remove(StoreReceivedPath());

  testsupport::MapWatch watch(x_.display());
  ASSERT_TRUE(watch.ok());
  StartInstaller(x_.display());
  // Until it ends; a window that shows up ends the wait (nobody would click it).
  testsupport::WaitUntil([&] { return installer_.Ended() || !watch.Poll().empty(); });
  const auto mapped = watch.Poll();
  // A window shown waits for a user: stop here (the installer is killed at the end).
  ASSERT_EQ(mapped, std::vector<std::string>{}) << "windows shown";
  EXPECT_TRUE(x_.Windows("tavrins_install").empty());
  ASSERT_TRUE(installer_.Ended()) << Diagnostics();
  ASSERT_EQ(WaitInstaller(), 0) << Diagnostics();

  const std::string store = WaitForStoreReceived();
  EXPECT_NE(store.find("tavrins://client/windowActive?kwz_downloader_channel_id=2001"), std::string::npos) << store;
  EXPECT_EQ(testsupport::MissingLogLines(Log(), {{"Exec", "tavrins already install"}}), "") << Log();
}

// Takes the single-instance lock of another prefix, as its running installer would.
std::unique_ptr<platform::NamedMutex> HoldInstanceLockOf(const fs::path& prefix) {
  const std::string own = getenv("TAVRINS_PREFIX") ? getenv("TAVRINS_PREFIX") : "";
  setenv("TAVRINS_PREFIX", prefix.c_str(), 1);
  auto held = platform::NamedMutex::TryAcquire("Global\\TavrinsInstaller.exe");
  setenv("TAVRINS_PREFIX", own.c_str(), 1);
  return held;
}

// A second start while an install window runs: the notice box, then this prefix's window
// comes back; another prefix's second start leaves it alone; a silent one shows nothing.
TEST_F(WindowE2eTest, SecondStartShowsTheNoticeAndRaisesOnlyThisPrefixsWindow) {
  StartServices();
  StartInstaller(x_.display());
  const std::string first = FindWindow("tavrins_install");
  ASSERT_FALSE(first.empty()) << Diagnostics();
  // Hidden, so that bringing it back shows.
  x_.Xdo({"windowunmap", "--sync", first});
  ASSERT_TRUE(x_.Windows("tavrins_install").empty());

  testsupport::TempDir other;
  auto other_lock = HoldInstanceLockOf(other.path());
  ASSERT_NE(other_lock, nullptr);
  const fs::path& window_installer = window_installer_;
  const fs::path silent_installer = Stamp(SilentConfig());

  struct Case {
    const char* name;
    bool silent;
    bool other_prefix;
    bool raises_first;
  } cases[] = {
      {"silent, same prefix", true, false, false},
      {"another prefix", false, true, false},
      {"same prefix", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::optional<std::string>> env = {{"DISPLAY", x_.display()}};
    if (c.other_prefix) env["TAVRINS_PREFIX"] = other.path().string();
    testsupport::MapWatch watch(x_.display());
    ASSERT_TRUE(watch.ok());
    testsupport::Child second =
        InstallerE2eTest::StartInstaller(c.silent ? silent_installer : window_installer, DefaultArgs(), env);
    if (!c.silent) {
      const std::string box = x_.FindWindow("tavrins_install_messagebox", [&] { return second.Ended(); });
      ASSERT_FALSE(box.empty()) << Diagnostics();
      const Geometry g = x_.WindowGeometry(box);
      EXPECT_EQ(g.w, 464);
      EXPECT_EQ(g.h, 220);
      // The running window comes back only once the box is confirmed. (The class search
      // matches the box's class too: look for the window itself.)
      const auto shown = x_.Windows("tavrins_install");
      EXPECT_EQ(std::find(shown.begin(), shown.end(), first), shown.end());
      x_.ClickAt(g, ControlRect("tavrin_install_messagebox.xml", "confirm_btn", [](skin::Form& f) {
                   // One button: the box hides cancel and moves confirm to where the pair ended.
                   f.FindControl("cancel_btn")->SetVisible(false);
                   f.FindControl("confirm_btn")->SetPadding({130, 0, 0, 0});
                 }));
    }
    // Until it ends; with a silent start, a window that shows up ends the wait too.
    testsupport::WaitUntil([&] { return second.Ended() || (c.silent && !watch.Poll().empty()); });
    ASSERT_TRUE(second.Ended()) << Diagnostics();
    EXPECT_EQ(second.Wait(), 0) << Diagnostics();
    const auto mapped = watch.Poll();
    if (c.silent) {
      EXPECT_EQ(mapped, std::vector<std::string>{}) << "windows shown";
    }
    const auto visible = x_.Windows("tavrins_install");
    EXPECT_EQ(std::find(visible.begin(), visible.end(), first) != visible.end(), c.raises_first);

    std::string log = Log();
    if (c.other_prefix) {
      for (const auto& e : fs::recursive_directory_iterator(other.path()))
        if (e.path().filename() == "tavrins_install.log") log = ReadFile(e.path());
    }
    if (!c.silent) {
      EXPECT_NE(log.find("message box quit_install_card: 下载提示 / 检测到有另一安装进程运行中。"), std::string::npos)
          << log;
      EXPECT_NE(log.find(c.raises_first ? "running installer window raised" : "running installer window not found"),
                std::string::npos)
          << log;
    }
  }
  // The first installer is untouched by all this: still there, still waiting for its user.
  EXPECT_FALSE(installer_.Ended());
}

}  // namespace
