// The install window on SDL's off-screen driver: the real window and skin with a stand-in
// task; statuses and store records posted as the task and the store post them; timers
// driven by their notifications; events and boxes recorded.
#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "installer/config/global_config.h"
#include "installer/config/run_outcome.h"
#include "installer/frontend/install_window.h"
#include "installer/frontend/tiny_message_box.h"
#include "platform/prefix.h"
#include "platform/volume.h"
#include "settings/settings_store.h"
#include "skin/archive.h"
#include "support/fake_volumes.h"
#include "support/hostile_server.h"
#include "support/loopback.h"
#include "support/temp_prefix.h"
#include "window_fixture.h"

using namespace installer;
namespace fs = std::filesystem;

namespace {

using windowtest::Bar;
using windowtest::BuiltSkin;
using windowtest::Pump;
using windowtest::Shown;
using windowtest::StandInTask;
using windowtest::Text;

// The real window, recorded; the store watcher is counted instead of started.
class TestWindow : public windowtest::Recording<InstallWindow> {
 public:
  // The default fetcher answers at once with a fixed group, so the window's worker needs no
  // network. A test can pass one that blocks instead, to decide when the worker goes on.
  explicit TestWindow(
      GroupFetcher fetch =
          [](const http::RequestLimits&) {
            return FeedbackGroup{"111222", "https://127.0.0.1/join"};
          },
      WindowTimings timings = {})
      : Recording(std::move(fetch), timings) {}

  int store_watchers = 0;

 protected:
  // Takes the code from RunOutcome at the moment of the report, so the recorded event also proves
  // that the error was set before the window reported it.
  void ReportError() override { events.push_back(fmt::format("error {}", RunOutcome::Instance().error_code())); }
  void WatchStoreExit() override { ++store_watchers; }
};

// Resets the process-wide configuration and settings before each test, since they would otherwise
// carry over from the previous one. A test changes GlobalConfig first and then calls Open, because
// the first card, its texts and an immediate install follow from the configuration found there.
// After that it clicks controls or feeds in statuses, and pumps before it looks at the result.
class InstallWindowTest : public testsupport::PrefixTest {
 protected:
  static void SetUpTestSuite() { windowtest::InitOffscreenToolkit(); }

  void SetUp() override {
    settings::SettingsStore::Instance().Init("Tavrins");
    windowtest::ResetWindowConfig(0);
    auto& c = GlobalConfig::Mutable();
    // The three options start switched on, so the first click on each must store 0 and report
    // setup=disable.
    c.create_start_menu_link = c.create_desktop_link = c.auto_start_market = 1;
    c.carousel_images.clear();
    c.install_dir = platform::FromWindowsPath("C:\\Program Files\\Orvenic\\Tavrins");
    // Zero means that no drive is recommended, which keeps the hard disk advice out of tests that
    // don't ask for it.
    c.ssd_drive = 0;
    c.eligible_drives.clear();
  }

  // A window on its first card, with a stand-in task of `components` components.
  std::shared_ptr<TestWindow> Open(size_t components = 3, WindowTimings timings = {}) {
    // The window has to be owned by a shared_ptr: the task made below keeps a weak_ptr to it for
    // its notifications.
    auto w = std::make_shared<TestWindow>(
        [](const http::RequestLimits&) {
          return FeedbackGroup{"111222", "https://127.0.0.1/join"};
        },
        timings);
    // The task must be in place before the first card is shown, because in immediate mode showing
    // that card already starts the install.
    w->SetInstall(std::make_unique<StandInTask>(w, components));
    EXPECT_TRUE(w->CreateWindowOrFail());
    w->ShowFirstCard();
    Pump(*w);
    return w;
  }

  // The cast holds for windows made by Open, which installs a StandInTask; a window built directly
  // has no such task.
  static StandInTask* Task(const TestWindow& w) { return static_cast<StandInTask*>(w.install()); }
};

TEST_F(InstallWindowTest, StartCardAsLaidOut) {
  auto w = Open();
  EXPECT_EQ(w->ClientSize(), (skin::Size{664, 480}));
  EXPECT_EQ(w->current_card(), "install_start_card");
  EXPECT_TRUE(Shown(*w, "install_start_card"));
  EXPECT_FALSE(Shown(*w, "custom_install_card"));
  EXPECT_FALSE(Shown(*w, "installing_card"));
  EXPECT_FALSE(Shown(*w, "title_tag_label"));
  EXPECT_FALSE(Shown(*w, "main_logo_tag_label"));
  EXPECT_TRUE(Shown(*w, "main_logo_card"));
  EXPECT_FALSE(Shown(*w, "app_logo_card"));
  EXPECT_EQ(w->FindControl("mini_btn")->padding().left, 498);
  // Disabled because the agreement has not been accepted yet; AgreementEnablesTheInstallButton
  // covers the change.
  EXPECT_FALSE(w->FindControl("install_btn")->IsEnabled());
  EXPECT_EQ(Text(*w, "install_path_edit"), "C:\\Program Files\\Orvenic\\Tavrins");
  // The fetched group replaces the default once the worker has it.
  for (int i = 0; i < 500 && Text(*w, "feedback_label") != "加群反馈：111222"; ++i) {
    // The group is fetched on a worker, so the test waits in steps of 10 ms, up to about 5 s, and
    // pumps to let the window apply the result. The check after the loop turns a timeout into a
    // failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Pump(*w);
  }
  EXPECT_EQ(Text(*w, "feedback_label"), "加群反馈：111222");
  // The whole list is compared: opening the window reports one entered card, and the arrival of
  // the group adds no event.
  EXPECT_EQ(w->events, std::vector<std::string>{"imp install_start_card legacy=0"});
}

// An app id together with a display name switches the start card to the app's layout. Both must be
// set before Open, and the display name reappears in the name label and at the end of the tip.
TEST_F(InstallWindowTest, AppToBringInShowsItsLogoAndButton) {
  auto& c = GlobalConfig::Mutable();
  c.app_id = "com.orvenic.demo";
  c.display_name = "Demo Game";
  auto w = Open();
  EXPECT_FALSE(Shown(*w, "main_logo_card"));
  EXPECT_TRUE(Shown(*w, "app_logo_card"));
  EXPECT_EQ(Text(*w, "app_install_name_label"), "Demo Game");
  EXPECT_EQ(Text(*w, "app_install_tips_label"), "安装OrvenicKwzora，在电脑端使用Demo Game");
  auto* btn = w->Find<skin::Button>("install_btn");
  EXPECT_EQ(btn->disabled_image().file, "img/main_app_btn_disable.png");
  EXPECT_EQ(btn->text_padding().left, 25);
}

// Clicks the same option twice to see both directions: the stored choice, the button's state and
// its text colour have to move together. The reported value is the state after the click, so the
// first click gives enable and the second disable.
TEST_F(InstallWindowTest, AgreementEnablesTheInstallButton) {
  auto w = Open();
  auto* btn = w->Find<skin::Button>("install_btn");
  ASSERT_TRUE(w->form()->Click("authorize_option"));
  EXPECT_TRUE(w->choices().agreement_accepted);
  EXPECT_TRUE(btn->IsEnabled());
  EXPECT_EQ(btn->text_color(), 0xFFFFFFFFu);
  EXPECT_EQ(btn->normal_image().file, "img/main_btn_normal.png");
  ASSERT_TRUE(w->form()->Click("authorize_option"));
  EXPECT_FALSE(w->choices().agreement_accepted);
  EXPECT_FALSE(btn->IsEnabled());
  EXPECT_EQ(btn->text_color(), 0xFFA9A9A9u);
  EXPECT_TRUE(w->HasEvent("click install_start_card authorize_option setup=enable")) << w->Events();
  EXPECT_TRUE(w->HasEvent("click install_start_card authorize_option setup=disable")) << w->Events();
  ASSERT_TRUE(w->form()->Click("agreement_label"));
  EXPECT_TRUE(w->HasEvent("click install_start_card terms_label")) << w->Events();
}

// The button and its label work as one toggle, so the test opens the card with one and closes it
// with the other. Window size, background and arrow picture must all return to their starting
// values.
TEST_F(InstallWindowTest, ExpanderTwiceReturnsToTheStartCard) {
  auto w = Open();
  ASSERT_TRUE(w->form()->Click("expand_btn"));
  EXPECT_EQ(w->current_card(), "custom_install_card");
  EXPECT_EQ(w->ClientSize(), (skin::Size{664, 580}));
  EXPECT_TRUE(Shown(*w, "custom_install_card"));
  EXPECT_EQ(w->FindControl("main_card")->bk_image().file, "img/bkg_custom_install.png");
  EXPECT_EQ(w->Find<skin::Button>("expand_btn")->normal_image().file, "img/expand_up_btn_normal.png");
  ASSERT_TRUE(w->form()->Click("expand_label"));
  EXPECT_EQ(w->current_card(), "install_start_card");
  EXPECT_EQ(w->ClientSize(), (skin::Size{664, 480}));
  EXPECT_FALSE(Shown(*w, "custom_install_card"));
  EXPECT_TRUE(Shown(*w, "install_start_card"));
  EXPECT_EQ(w->FindControl("main_card")->bk_image().file, "img/bkg_main.png");
  EXPECT_EQ(w->Find<skin::Button>("expand_btn")->normal_image().file, "img/expand_down_btn_normal.png");
  const std::vector<std::string> expected = {"imp install_start_card legacy=0", "click install_start_card expand_btn",
                                             "imp custom_install_card legacy=0", "click install_start_card expand_btn",
                                             "imp_end custom_install_card legacy=0"};
  // The label's click is reported as expand_btn, and both clicks name the start card even though
  // the custom card is open at the second. Going back ends the custom card without reporting the
  // start card as entered again.
  EXPECT_EQ(w->events, expected);
}

TEST_F(InstallWindowTest, OptionClicksStoreAtOnceAndReportTheNewState) {
  auto w = Open();
  ASSERT_TRUE(w->form()->Click("expand_btn"));
  // A reference, not a copy, so each check below sees what the latest click stored without any
  // save step.
  const InstallChoices& c = w->choices();
  ASSERT_TRUE(w->form()->Click("desktop_link_option"));
  EXPECT_EQ(c.create_desktop_link, 0);
  EXPECT_TRUE(c.options_changed);
  ASSERT_TRUE(w->form()->Click("desktop_link_option"));
  EXPECT_EQ(c.create_desktop_link, 1);
  ASSERT_TRUE(w->form()->Click("start_menu_option"));
  EXPECT_EQ(c.create_start_menu_link, 0);
  ASSERT_TRUE(w->form()->Click("auto_start_option"));
  EXPECT_EQ(c.auto_start_market, 0);
  // Opening the window and expanding the card have already added events, so just the last four,
  // one for each option click, are compared.
  const std::vector<std::string> clicks(w->events.end() - 4, w->events.end());
  const std::vector<std::string> expected = {"click custom_install_card desktop_link_option setup=disable",
                                             "click custom_install_card desktop_link_option setup=enable",
                                             "click custom_install_card start_menu_option setup=disable",
                                             "click custom_install_card auto_start_option setup=disable"};
  EXPECT_EQ(clicks, expected);
}

TEST_F(InstallWindowTest, InstallFromTheCustomCardTakesItsChoices) {
  auto w = Open();
  // The install button stays disabled until the agreement is accepted, so this click has to come
  // first.
  ASSERT_TRUE(w->form()->Click("authorize_option"));
  ASSERT_TRUE(w->form()->Click("expand_btn"));
  ASSERT_TRUE(w->form()->Click("auto_start_option"));
  // Typed into the edit without any browse step: the install must read the path from the control
  // when it starts, and the checks below expect it both in the task's choices and in the window's.
  w->FindControl("install_path_edit")->SetText("C:\\Games\\Tavrins");
  ASSERT_TRUE(w->form()->Click("install_btn"));
  Pump(*w);
  // The task was handed what the window held when the install started.
  const InstallChoices& c = Task(*w)->choices();
  // This option was clicked off on the custom card, while the start menu option below was left
  // alone and must keep the configured 1.
  EXPECT_EQ(c.auto_start_market, 0);
  EXPECT_EQ(c.create_start_menu_link, 1);
  EXPECT_EQ(platform::ToWindowsPath(c.install_dir), "C:\\Games\\Tavrins");
  EXPECT_EQ(platform::ToWindowsPath(w->choices().install_dir), "C:\\Games\\Tavrins");
  EXPECT_EQ(GlobalConfig::Instance().auto_start_market, 1);  // the configuration stays as it was
  EXPECT_EQ(w->current_card(), "installing_card");
  EXPECT_EQ(w->ClientSize(), (skin::Size{664, 480}));
  EXPECT_TRUE(Shown(*w, "installing_card"));
  EXPECT_TRUE(Shown(*w, "installing_display_card"));
  EXPECT_FALSE(Shown(*w, "main_display_card"));
  EXPECT_FALSE(Shown(*w, "custom_install_card"));
  EXPECT_FALSE(w->FindControl("install_btn")->IsEnabled());
  EXPECT_EQ(w->FindControl("display_card")->bk_image().file, "img/carousel_0.png");
  // Run is called on another thread, so the test allows it up to about 2 s. The counter is atomic
  // for the same reason, and exactly 1 shows that the click started a single run.
  for (int i = 0; i < 200 && Task(*w)->runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(Task(*w)->runs, 1);
  // Looks for each event without fixing its order. Leaving for the installing card ends both the
  // start card and the custom card, and the click is reported under the start card although the
  // custom card was open.
  for (const char* e :
       {"imp_end install_start_card legacy=0", "imp_end custom_install_card legacy=0", "imp installing_card legacy=0",
        "click install_start_card install_btn setup_auto_start_market=disable "
        "setup_create_start_menu_link=enable"})
    EXPECT_TRUE(w->HasEvent(e)) << e << "\n" << w->Events();
}

TEST_F(InstallWindowTest, ModeOneInstallsAtOnceWithTheAutoFlag) {
  GlobalConfig::Mutable().install_mode = InstallMode::kImmediate;
  auto w = Open();
  EXPECT_EQ(w->current_card(), "installing_card");
  // Later events may follow, so only the first three are compared. The start card is entered and
  // left without a click, and all three carry legacy=1, where an install started by the user
  // reports legacy=0.
  const std::vector<std::string> first(w->events.begin(), w->events.begin() + 3);
  const std::vector<std::string> expected = {"imp install_start_card legacy=1", "imp_end install_start_card legacy=1",
                                             "imp installing_card legacy=1"};
  EXPECT_EQ(first, expected);
}

// What the progress row shows for a status of the task or a record of the store.
struct ProgressCase {
  const char* name;
  // With 0 a download percentage is shown as it comes; with 1 the platform's download fills only
  // the first part of the bar and the store's download fills the rest.
  int install_priority;
  // A case sets either this or record, never both, so each expected text has a single cause.
  std::optional<InstallStatus> status;
  std::optional<InstallerAppInstallState> record;
  // Put into RunOutcome before the status is sent, since a failure's text depends on the code as
  // well as on the status.
  int32_t error_code;
  // Applied after the window has opened, so it changes how the status is worded and not which
  // window the case starts with.
  int install_ui;
  const char* text;  // nullptr: unchanged
  int bar;           // -1: unchanged
};

// Runs each case in a fresh window, so text and bar start from known values and "unchanged" can be
// checked against them. Out-of-range percentages are clamped to 0 and 100, while store progress
// that isn't entirely a number is dropped and leaves the row as it was.
TEST_F(InstallWindowTest, ProgressTextAndBar) {
  using S = StatusCode;
  using T = ComponentType;
  // Store progress is text holding a fraction, so "0.5" means 50 percent. The default app is the
  // configured one, because a record that names a different app must be ignored.
  auto rec = [](const char* state, const char* progress, bool engine = false, const char* app = "com.orvenic.demo") {
    InstallerAppInstallState r;
    r.app_id = app;
    r.state = state;
    r.progress = progress;
    r.is_installing_engine = engine;
    return r;
  };
  const std::string initial = "0.00% 正在下载，请稍后...";
  // With priority 1 the platform's download takes 18 of 100 points and the store's the other 82. A
  // platform download at 50 shows 50 × 0.18 = 9, and a store download at 0.5 shows 18 + 0.5 × 82 =
  // 59. A store value of 1.7 is cut to 1 first and gives 100. An absent component type is worded
  // as the Kwzora component, an unknown one as Other.
  const std::vector<ProgressCase> cases = {
      {"download",
       0,
       InstallStatus{S::kDownloading, T::kVirtualization, 50.0, {}},
       {},
       0,
       0,
       "50.00% 正在下载虚拟化组件，请稍后...",
       50},
      {"download with share, absent type",
       1,
       InstallStatus{S::kDownloading, {}, 50.0, {}},
       {},
       0,
       0,
       "9.00% 正在下载Kwzora组件，请稍后...",
       9},
      {"download over 100",
       0,
       InstallStatus{S::kDownloading, T::kAndroid, 150.0, {}},
       {},
       0,
       0,
       "100.00% 正在下载Android子系统，请稍后...",
       100},
      {"download below 0",
       0,
       InstallStatus{S::kDownloading, T::kAndroid, -5.0, {}},
       {},
       0,
       0,
       "0.00% 正在下载Android子系统，请稍后...",
       0},
      {"unknown component type",
       0,
       InstallStatus{S::kDownloading, static_cast<T>(9), 10.0, {}},
       {},
       0,
       0,
       "10.00% 正在下载Other，请稍后...",
       10},
      {"installing",
       1,
       InstallStatus{S::kInstalling, T::kMoravy, 50.0, 4},
       {},
       0,
       0,
       "正在安装Moravy小程序组件，请稍后...",
       18},
      {"store download", 1, {}, rec("app_downloading", "0.5"), 0, 0, "59.00% 正在下载Demo，请稍后...", 59},
      {"store engine download",
       1,
       {},
       rec("app_downloading", "0.5", true),
       0,
       0,
       "59.00% 正在下载虚拟化组件，请稍后...",
       59},
      {"store progress over 1", 1, {}, rec("app_downloading", "1.7"), 0, 0, "100.00% 正在下载Demo，请稍后...", 100},
      {"store progress not a number", 1, {}, rec("app_downloading", "abc"), 0, 0, nullptr, -1},
      {"store progress with junk", 1, {}, rec("app_downloading", "0.5x"), 0, 0, nullptr, -1},
      {"store progress empty", 1, {}, rec("app_downloading", ""), 0, 0, nullptr, -1},
      {"record of another app", 1, {}, rec("app_downloading", "0.5", false, "com.other"), 0, 0, nullptr, -1},
      // The install window follows the store as a whole (its exit names no app).
      {"record naming no app", 1, {}, rec("app_installing", "", false, ""), 0, 0, "正在安装Demo，请稍后...", -1},
      {"store download complete", 1, {}, rec("app_download_complete", ""), 0, 0, "100.00% 正在下载Demo，请稍后...", -1},
      {"store installing", 1, {}, rec("app_installing", ""), 0, 0, "正在安装Demo，请稍后...", -1},
      {"setup failed", 0, InstallStatus{S::kFailed, {}, {}, {}}, {}, 3, 0, "安装失败，请重试", -1},
      {"extract failed", 0, InstallStatus{S::kFailed, {}, {}, {}}, {}, 5, 0, "安装失败，请重试", -1},
      {"download failed", 0, InstallStatus{S::kFailed, {}, {}, {}}, {}, 2, 0, "网络下载失败，请检查网络后重新安装", -1},
      {"list failed", 0, InstallStatus{S::kFailed, {}, {}, {}}, {}, 1, 0, "网络下载失败，请检查网络后重新安装", -1},
      {"bad list", 0, InstallStatus{S::kFailed, {}, {}, {}}, {}, 6, 0, "网络下载失败，请检查网络后重新安装", -1},
      {"stopped, SDK window", 0, InstallStatus{S::kStopped, {}, {}, {}}, {}, 102, 1, "安装失败，请重新尝试下载", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& config = GlobalConfig::Mutable();
    config.install_mode = InstallMode::kImmediate;
    config.install_priority = static_cast<InstallPriority>(c.install_priority);
    config.app_id = "com.orvenic.demo";
    config.display_name = "Demo";
    // Each case opens as the ordinary install window; the case's own value is set only after Open.
    config.install_ui = InstallUi::kWindow;
    // RunOutcome is shared by the whole process, so the previous case's error has to go before the
    // next window opens.
    RunOutcome::Instance().Reset();
    auto w = Open();
    config.install_ui = static_cast<InstallUi>(c.install_ui);
    // Has to come before the status: both the failure text and the reported error event are taken
    // from this code.
    RunOutcome::Instance().SetError(TaskError{static_cast<InstallError>(c.error_code)});
    if (c.status) w->OnInstallStatus(*c.status);
    if (c.record) w->OnAppInstallState(*c.record);
    Pump(*w);
    auto* label = w->FindControl("installing_precent_label");
    EXPECT_EQ(label->GetText(), c.text ? c.text : initial);
    // An unchanged bar is at 0, where a new window starts. Some store states change the text
    // alone, so the text can read 100.00% while the bar still stands at 0.
    EXPECT_EQ(Bar(*w), c.bar < 0 ? 0 : c.bar);
    // Only a final status from the task counts as a failure here. The colour and the error event
    // follow the same flag, so cases without a failure also prove that no error was reported.
    const bool failed = c.status && IsFinal(c.status->status_code);
    EXPECT_EQ(label->text_color(), failed ? 0xFFFF0055u : 0xFF595959u);
    EXPECT_EQ(w->HasEvent(fmt::format("error {}", c.error_code)), failed) << w->Events();
  }
}

TEST_F(InstallWindowTest, CloseLockHoldsUntilInstalledOrTheTimer) {
  auto w = Open(2);
  ASSERT_TRUE(w->form()->Click("authorize_option"));
  ASSERT_TRUE(w->form()->Click("install_btn"));
  w->OnInstallStatus({StatusCode::kInstallBegun, {}, {}, {}});
  Pump(*w);
  EXPECT_TRUE(w->close_locked());
  EXPECT_TRUE(w->close_timer_armed());
  EXPECT_FALSE(w->FindControl("close_btn")->IsVisible());
  // While closing is locked the request is dropped without a question: the window stays alive and
  // no box is recorded.
  w->Close(1);
  Pump(*w);
  EXPECT_TRUE(w->IsAlive());
  EXPECT_TRUE(w->boxes.empty());
  // The timer (40 s for two components) fires: closing is allowed again.
  w->form()->SendNotify(w->FindControl("close_btn"), "timer", kCloseTimerId);
  // Sending the timer's notification by hand lifts the lock at once, so the test doesn't wait for
  // the real delay.
  EXPECT_FALSE(w->close_locked());
  EXPECT_TRUE(w->FindControl("close_btn")->IsVisible());
  EXPECT_TRUE(w->FindControl("close_btn")->IsEnabled());
  // A second lock does not arm the timer again; "installed" lifts it.
  w->OnInstallStatus({StatusCode::kInstallBegun, {}, {}, {}});
  Pump(*w);
  EXPECT_TRUE(w->close_locked());
  w->OnInstallStatus({StatusCode::kInstalled, {}, {}, {}});
  Pump(*w);
  // This time the installed status lifts the lock, with no timer notification sent.
  EXPECT_FALSE(w->close_locked());
  EXPECT_TRUE(w->FindControl("close_btn")->IsVisible());
}

// Confirming the quit box has to do three things: close the window, request the exit and stop the
// running task. The recorded box returns box_answer immediately, so no dialog waits for input.
TEST_F(InstallWindowTest, QuitBoxConfirmedExitsAndReportsTheCardEnd) {
  GlobalConfig::Mutable().install_mode = InstallMode::kImmediate;
  auto w = Open();
  w->box_answer = kBoxConfirm;
  ASSERT_TRUE(w->form()->Click("close_btn"));
  Pump(*w);
  ASSERT_EQ(w->boxes.size(), 1u);
  EXPECT_EQ(w->boxes[0].card, "quit_install_card");
  EXPECT_EQ(w->boxes[0].title, "退出安装");
  EXPECT_EQ(w->boxes[0].content, "确定要退出安装OrvenicKwzora程序吗？");
  EXPECT_FALSE(w->IsAlive());
  EXPECT_TRUE(w->exit_requested());
  EXPECT_TRUE(Task(*w)->stopped);
  EXPECT_TRUE(w->HasEvent("click installing_card close_btn")) << w->Events();
  // The card's end must be the very last event, and it carries legacy=0 even though the immediate
  // install reported its cards with legacy=1.
  EXPECT_EQ(w->events.back(), "end installing_card legacy=0");
}

// Asks on the start card, before any install has begun, so the question doesn't depend on a
// running task. Cancelling must leave both the window and the exit flag as they were.
TEST_F(InstallWindowTest, QuitBoxCancelledKeepsTheWindow) {
  auto w = Open();
  w->box_answer = kBoxCancel;
  w->Close(1);
  Pump(*w);
  EXPECT_EQ(w->boxes.size(), 1u);
  EXPECT_TRUE(w->IsAlive());
  EXPECT_FALSE(w->exit_requested());
}

TEST_F(InstallWindowTest, InstallStageBegunWhileTheQuitBoxIsOpenKeepsTheTaskRunning) {
  GlobalConfig::Mutable().install_mode = InstallMode::kImmediate;
  auto w = Open();
  w->box_answer = kBoxConfirm;
  // The box's own loop handles the status that locks closing.
  w->during_box = [&] { w->HandleInstallStatus({StatusCode::kInstallBegun, {}, {}, {}}); };
  w->Close(1);
  Pump(*w);
  EXPECT_EQ(w->boxes.size(), 1u);
  EXPECT_TRUE(w->IsAlive());
  EXPECT_FALSE(w->exit_requested());
  EXPECT_FALSE(Task(*w)->stopped);
}

TEST_F(InstallWindowTest, FinishedInstallCompletesAndCloses) {
  GlobalConfig::Mutable().install_mode = InstallMode::kImmediate;
  auto w = Open();
  w->OnInstallStatus({StatusCode::kFinished, {}, {}, {}});
  Pump(*w);
  EXPECT_FALSE(w->IsAlive());
  // The last four events show the whole ending: the installing card is left, and the complete card
  // is entered, its button reported as clicked and the card ended, although the test itself clicks
  // nothing.
  const std::vector<std::string> tail(w->events.end() - 4, w->events.end());
  const std::vector<std::string> expected = {"imp_end installing_card legacy=0", "imp install_complete_card legacy=1",
                                             "click install_complete_card complete_btn legacy=1",
                                             "end install_complete_card legacy=1"};
  EXPECT_EQ(tail, expected);
  // No app was configured, so there is nothing for the store to go on with and its exit isn't
  // watched.
  EXPECT_EQ(w->store_watchers, 0);
}

// When an app is to follow, the platform's finished status isn't the end: the window stays on the
// installing card and starts watching the store once. Only the store's own record then ends it,
// and an app install error also leads to the complete card.
TEST_F(InstallWindowTest, AppInstalledByTheStoreFollowsItsRecords) {
  auto& c = GlobalConfig::Mutable();
  c.install_mode = InstallMode::kImmediate;
  c.install_priority = InstallPriority::kAppFollows;
  c.app_id = "com.orvenic.demo";
  auto w = Open();
  w->OnInstallStatus({StatusCode::kFinished, {}, {}, {}});
  Pump(*w);
  EXPECT_TRUE(w->IsAlive());
  EXPECT_EQ(w->store_watchers, 1);
  EXPECT_EQ(w->current_card(), "installing_card");
  InstallerAppInstallState error;
  error.app_id = "com.orvenic.demo";
  error.state = "app_install_error";
  w->OnAppInstallState(error);
  Pump(*w);
  // The window ends as the platform's install does; the run's configuration stays as given.
  EXPECT_EQ(c.install_priority, InstallPriority::kAppFollows);
  EXPECT_FALSE(w->IsAlive());
  EXPECT_TRUE(w->HasEvent("imp install_complete_card legacy=1")) << w->Events();
}

TEST_F(InstallWindowTest, StoreExitClosesThroughTheQuitBox) {
  GlobalConfig::Mutable().install_mode = InstallMode::kImmediate;
  auto w = Open();
  InstallerAppInstallState exit;
  // The record names no app and is still followed. It goes through the same question as a close by
  // the user, and the window closes because box_answer is kBoxConfirm by default.
  exit.state = "tavrins_store_exit";
  w->OnAppInstallState(exit);
  Pump(*w);
  EXPECT_EQ(w->boxes.size(), 1u);
  EXPECT_FALSE(w->IsAlive());
}

TEST_F(InstallWindowTest, GroupWorkerOutlivesAWindowThatNeverOpened) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  // Moved into the fetcher below, which leaves the fetcher as its only owner; the weak_ptr can
  // then tell when the fetcher has been destroyed.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    // Built directly rather than through Open, so no real window is ever created. The lambda
    // refers to the mutex, the condition variable and the flag of this test, so the worker has to
    // finish before they go out of scope.
    TestWindow w([&m, &cv, &release, alive = std::move(alive)](const http::RequestLimits&) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
      return FeedbackGroup{"999", "https://127.0.0.1/x"};
    });
  }  // gone before it was ever created
  {
    std::lock_guard lock(m);
    // The flag is set under the mutex and the fetcher waits with a predicate, so the release isn't
    // lost even if the worker reaches its wait only after the notification.
    release = true;
  }
  cv.notify_all();
  // The worker ends (and drops its fetcher) instead of waiting for controls forever, and
  // the exit's wait for the window workers sees it go.
  EXPECT_TRUE(
      base::JobRunner::Process().Wait("window worker: feedback group", base::DeadlineIn(std::chrono::seconds(20))));
  // Expires only when every copy of the fetcher is gone, so this shows that the worker kept none
  // after it ended.
  EXPECT_TRUE(watch.expired());
}

// An id is accepted whole or turned into an empty string; nothing is stripped or replaced. ASCII
// letters, digits, dot, underscore and hyphen pass, but ".." is refused wherever it stands, so
// "a..b" fails although each of its characters is allowed.
TEST_F(InstallWindowTest, AppIdFolderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"com.orvenic.demo", "com.orvenic.demo"},
                                                                  {"A-Z_0.9", "A-Z_0.9"},
                                                                  {"", ""},
                                                                  {"..", ""},
                                                                  {"../../etc", ""},
                                                                  {"a..b", ""},
                                                                  {"a/b", ""},
                                                                  {"a\\b", ""},
                                                                  {"名字", ""},
                                                                  {"a b", ""}};
  for (const auto& [id, safe] : cases) EXPECT_EQ(FolderSafeAppId(id), safe) << id;
  GlobalConfig::Mutable().app_id = "../../x";
  // A refused id doesn't reach the path: the folder falls back to the fixed suffix. The 2001 in
  // front is the channel id set by ResetWindowConfig.
  EXPECT_EQ(CarouselFolder().filename(), "2001_Tavrins");
  GlobalConfig::Mutable().app_id = "com.orvenic.demo";
  EXPECT_EQ(CarouselFolder().filename(), "2001_com.orvenic.demo");
}

// Pictures served on loopback: a real PNG, and an error page answered with status 200.
class CarouselTest : public InstallWindowTest {
 protected:
  void SetUp() override {
    InstallWindowTest::SetUp();
    auto server = std::make_unique<httplib::Server>();
    const auto* png = BuiltSkin()->Find("img/carousel_1.png");
    ASSERT_NE(png, nullptr);
    // The handler below captures its own copy of these bytes, because it runs for requests that
    // arrive after SetUp has returned.
    std::string bytes(png->begin(), png->end());
    server->Get("/good.png",
                [bytes](const httplib::Request&, httplib::Response& res) { res.set_content(bytes, "image/png"); });
    server->Get("/error.png", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>busy</html>", "text/html");
    });
    server_ = std::make_unique<testsupport::LoopbackHttpServer>(std::move(server));
  }
  // Waits until each entry has a path, for at most about 10 s. The path is set when a fetch ends,
  // whether or not it succeeded, so an empty one means still pending and the result must be read
  // from the downloaded flag. The worker writes the entries, hence the lock around each look.
  void WaitDownloads(const InstallWindow& w) {
    auto done = [&] {
      std::lock_guard lock(w.carousel()->mutex);
      for (const auto& e : w.carousel()->entries)
        if (e.path.empty()) return false;
      return true;
    };
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(done());
  }
  std::unique_ptr<testsupport::LoopbackHttpServer> server_;
};

TEST_F(CarouselTest, TwoDownloadedPicturesThenTheSkinsOwn) {
  auto& c = GlobalConfig::Mutable();
  c.install_mode = InstallMode::kImmediate;
  // Both entries use the same address on purpose: the stored files are still carousel_0.png and
  // carousel_1.png, so their names come from the position in the list and not from the URL.
  c.carousel_images = {{false, server_->Url("/good.png"), {}}, {false, server_->Url("/good.png"), {}}};
  auto w = Open();
  WaitDownloads(*w);
  auto picture = [&] { return w->FindControl("display_card")->bk_image().file; };
  // Open has shown a picture already, possibly before the downloads ended, so the first one is
  // shown again now that both files are there.
  w->ShowCarousel(0);
  EXPECT_EQ(fs::path(picture()).filename(), "carousel_0.png");
  // A downloaded picture and the skin's own can share a file name. The absolute path tells them
  // apart, since the skin's pictures are named relative to it, as in "img/carousel_2.png".
  EXPECT_TRUE(fs::path(picture()).is_absolute()) << picture();
  EXPECT_EQ(fs::path(picture()).parent_path(), CarouselFolder());
  // The timer moves on by one; dots follow.
  w->form()->SendNotify(w->FindControl("installing_card"), "timer", InstallWindow::kCarouselTimerId);
  EXPECT_EQ(w->carousel_index(), 1u);
  EXPECT_EQ(fs::path(picture()).filename(), "carousel_1.png");
  EXPECT_EQ(w->Find<skin::Button>("carousel_1_btn")->normal_image().file, "img/carousel_enable_btn.png");
  EXPECT_EQ(w->Find<skin::Button>("carousel_0_btn")->normal_image().file, "img/carousel_disable_btn.png");
  w->form()->SendNotify(w->FindControl("installing_card"), "timer", InstallWindow::kCarouselTimerId);
  // Positions 2 and 3 have no download, so the skin's pictures fill them and the round still has
  // four.
  EXPECT_EQ(picture(), "img/carousel_2.png");
  ASSERT_TRUE(w->form()->Click("carousel_3_btn"));
  EXPECT_EQ(picture(), "img/carousel_3.png");
  w->form()->SendNotify(w->FindControl("installing_card"), "timer", InstallWindow::kCarouselTimerId);
  // The step after position 3 wraps round to 0.
  EXPECT_EQ(w->carousel_index(), 0u);
}

// One bad picture rejects the whole set. Entry 0 was downloaded correctly, yet both positions show
// the skin's pictures, so the round never mixes the two sources at positions 0 and 1. The server
// answers the bad one with status 200, so the content has to be checked as well as the status.
TEST_F(CarouselTest, AnErrorPageServedAsPictureMeansTheSkinsPictures) {
  auto& c = GlobalConfig::Mutable();
  c.install_mode = InstallMode::kImmediate;
  c.carousel_images = {{false, server_->Url("/good.png"), {}}, {false, server_->Url("/error.png"), {}}};
  auto w = Open();
  WaitDownloads(*w);
  w->ShowCarousel(0);
  EXPECT_EQ(w->FindControl("display_card")->bk_image().file, "img/carousel_0.png");
  {
    std::lock_guard lock(w->carousel()->mutex);
    EXPECT_TRUE(w->carousel()->entries[0].downloaded);
    EXPECT_FALSE(w->carousel()->entries[1].downloaded);
  }
  w->ShowCarousel(1);
  EXPECT_EQ(w->FindControl("display_card")->bk_image().file, "img/carousel_1.png");
}

// Carousel pictures from servers that misbehave: each fetch ends within the window's bound,
// none of them is shown (nor decoded: the giant one states 60000 × 60000), and the window
// answers while the worker fetches.
TEST_F(InstallWindowTest, HostileCarouselServersLeaveTheSkinsPictures) {
  testsupport::HostileServer hostile;
  WindowTimings timings;
  // Long enough for the window to open first in a ThreadSanitizer build as well.
  timings.fetch_total = std::chrono::milliseconds(2000);
  // `stalls`: the server holds the fetch for its whole bound, so the window is open and
  // answering while the worker still waits.
  const struct {
    const char* path;
    bool stalls;
  } cases[] = {{"/slow", true},  {"/silent", true},     {"/endless", false},
               {"/huge", false}, {"/giant.png", false}, {"/error.png", false}};
  auto& c = GlobalConfig::Mutable();
  c.install_mode = InstallMode::kImmediate;
  for (const auto& [path, stalls] : cases) {
    SCOPED_TRACE(path);
    c.carousel_images = {{false, hostile.Url(path), {}}};
    auto w = Open(3, timings);
    // A path is set once the fetch has ended, also when it failed, so this means "over" and not
    // "successful".
    auto fetched = [&] {
      std::lock_guard lock(w->carousel()->mutex);
      return !w->carousel()->entries[0].path.empty();
    };
    if (stalls) {
      // Checked right after Open: had opening waited for the fetch, the path would already be set.
      // The other servers may answer that quickly by themselves, so the check is limited to those
      // that stall.
      EXPECT_FALSE(fetched()) << "the window waited for the fetch";
    }
    const auto start = std::chrono::steady_clock::now();
    // Loose: it says "ended", not "fast" (unbounded, these run for a minute or forever).
    while (!fetched() && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
      // Pumping during the fetch is part of the test, as it would hang here if the window thread
      // were blocked by the worker.
      Pump(*w);  // returns once the window thread handled what was posted
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fetched());
    fs::path file;
    {
      std::lock_guard lock(w->carousel()->mutex);
      EXPECT_FALSE(w->carousel()->entries[0].downloaded);
      file = w->carousel()->entries[0].path;
    }
    std::error_code ec;
    // A failed fetch may or may not leave a file behind. If it does, the file must be no larger
    // than the limit, even when the server sends far more.
    if (fs::exists(file, ec)) {
      EXPECT_LE(fs::file_size(file), kMaxWindowPictureBytes);
    }
    w->ShowCarousel(0);
    EXPECT_EQ(w->FindControl("display_card")->bk_image().file, "img/carousel_0.png");
    // Ends this case's window before the next one opens with a different picture list.
    w->Exit();
    Pump(*w);
  }
}

// Folders chosen in the custom card, on drives described by a table.
class FolderChoiceTest : public InstallWindowTest {
 protected:
  void SetUp() override {
    InstallWindowTest::SetUp();
    for (char d : {'d', 'e', 'f'}) {
      fs::create_directories(drives_.path() / std::string(1, d));
      fs::create_directories(prefix_.path() / "dosdevices");
      // Maps a drive letter the way Wine does, with a link such as "d:" in dosdevices that leads
      // to a plain folder, so Windows paths on D:, E: and F: resolve to places the test can write
      // to.
      fs::create_symlink(drives_.path() / std::string(1, d), prefix_.path() / "dosdevices" / fmt::format("{}:", d));
    }
    // The facts shared by the drives. Each drive below then differs in at most one point, the file
    // system, the USB flag or being the host's root, so a refusal has a single cause.
    platform::VolumeFacts ntfs{platform::DriveType::kFixed, "NTFS", false, 1ull << 40, 1ull << 40, false, 0};
    volumes_.volumes['C'] = ntfs;
    volumes_.volumes['D'] = ntfs;
    volumes_.volumes['E'] = ntfs;
    volumes_.volumes['E'].fs_name = "FAT32";
    volumes_.volumes['F'] = ntfs;
    volumes_.volumes['F'].usb = true;
    volumes_.volumes['Z'] = ntfs;
    volumes_.volumes['Z'].host_root = true;
    platform::SetVolumeSource(&volumes_);
  }
  // The source is a process-wide pointer to a member of this fixture, so it has to be cleared
  // before the fixture is destroyed.
  void TearDown() override { platform::SetVolumeSource(nullptr); }

  testsupport::TempDir drives_;
  testsupport::FakeVolumes volumes_;
};

TEST_F(FolderChoiceTest, DriveChecks) {
  struct Case {
    const char* name;
    std::string folder;  // Windows path, or a host path outside the prefix's drives
    // The recommended drive's letter; 0 means none, which switches the advice off even for a
    // folder on D:.
    char16_t ssd;
    std::string edit;  // expected edit text; empty = unchanged
    const char* box;   // expected box card; nullptr = none
    const char* content_part;
    // Drives in this list are taken without advice, even when they aren't the recommended one:
    // with C and Z listed, a folder on Z: passes although C is recommended.
    std::vector<char16_t> eligible = {u'C'};
    const char* root_fs = "NTFS";  // file system of the host root (Z:)
    bool usb_stick = false;        // a USB stick is mounted at the folder's parent
  };
  testsupport::TempDir outside;
  // Made canonical so that a linked temporary folder doesn't give a different path from the one
  // expected in the edit.
  const fs::path games = fs::canonical(outside.path()) / "Games";
  // A folder outside every drive of the prefix is on Z:, the host's root.
  std::string games_on_z = "Z:";
  // relative_path drops the leading slash, so /tmp/x/Games becomes Z:\tmp\x\Games.
  for (const auto& part : games.relative_path()) games_on_z += "\\" + part.string();
  const std::string unchanged = "C:\\Program Files\\Orvenic\\Tavrins";
  // There are two kinds of box. The hard disk one is only advice, and with the default confirming
  // answer the chosen path is still taken; the one for removable or non-NTFS drives refuses the
  // folder, so the edit keeps its text. The drive letter in the message shows which volume was
  // judged.
  const std::vector<Case> cases = {
      {"on the recommended drive", "C:\\Games", u'C', "C:\\Games\\Tavrins", nullptr, nullptr},
      {"hard disk while an SSD is recommended", "D:\\Games", u'C', "D:\\Games\\Tavrins", "install_ssd_tip_card",
       "该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘"},
      {"no recommended drive", "D:\\Games", 0, "D:\\Games\\Tavrins", nullptr, nullptr},
      {"FAT32", "E:\\Games", u'C', "", "removeable_tip_card", "该目录所在的E盘是移动硬盘或者不是 NTFS 格式分区"},
      {"USB", "F:\\New\\Deep", u'C', "", "removeable_tip_card", "该目录所在的F盘"},
      {"outside every drive, host root on the recommended SSD",
       games.string(),
       u'C',
       games_on_z + "\\Tavrins",
       nullptr,
       nullptr,
       {u'C', u'Z'}},
      {"outside every drive, host root on a hard disk", games.string(), u'C', games_on_z + "\\Tavrins",
       "install_ssd_tip_card", "该目录位于机械硬盘Z盘"},
      {"outside every drive, host root not NTFS",
       games.string(),
       u'C',
       "",
       "removeable_tip_card",
       "该目录所在的Z盘是移动硬盘或者不是 NTFS 格式分区",
       {u'C'},
       "FAT32"},
      {"outside every drive, on a USB stick mounted there",
       games.string(),
       u'C',
       "",
       "removeable_tip_card",
       "该目录所在的Z盘是移动硬盘",
       {u'C', u'Z'},
       "NTFS",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& config = GlobalConfig::Mutable();
    config.ssd_drive = c.ssd;
    config.eligible_drives = c.eligible;
    volumes_.volumes['Z'].fs_name = c.root_fs;
    // The volume table lives through all the cases, so the file system is written anew and the
    // mounts are emptied each time; otherwise one case would decide the next.
    volumes_.mounts.clear();
    if (c.usb_stick) {
      // Starts as a copy of Z: with its NTFS file system, so the USB flag and the removable type
      // are what make the folder unfit. The mount at the parent folder has to win over the facts
      // of Z: itself.
      platform::VolumeFacts stick = volumes_.volumes['Z'];
      stick.usb = true;
      stick.type = platform::DriveType::kRemovable;
      volumes_.mounts[games.parent_path()] = stick;
    }
    auto w = Open();
    ASSERT_TRUE(w->form()->Click("expand_btn"));
    // A leading slash marks a host path that is used as it stands; the others are Windows paths
    // and go through the prefix's drive links.
    fs::path host = c.folder[0] == '/' ? fs::path(c.folder) : platform::FromWindowsPath(c.folder);
    w->OnFolderChosen(host);
    EXPECT_TRUE(fs::is_directory(host));  // made when missing
    // The drive name is part of the expected text, so this also checks how the host path is turned
    // back into a Windows path, with the product folder added to the chosen one.
    EXPECT_EQ(Text(*w, "install_path_edit"), c.edit.empty() ? unchanged : c.edit);
    if (c.box) {
      ASSERT_EQ(w->boxes.size(), 1u);
      EXPECT_EQ(w->boxes[0].card, c.box);
      EXPECT_EQ(w->boxes[0].title, "安装建议");
      EXPECT_NE(w->boxes[0].content.find(c.content_part), std::string::npos) << w->boxes[0].content;
    } else {
      EXPECT_TRUE(w->boxes.empty());
    }
  }
}

TEST_F(FolderChoiceTest, BrowseAsksTheFolderPicker) {
  fs::path answer = platform::FromWindowsPath("D:\\Picked");
  // Gives the picker its answer in advance, so no dialog has to be shown or operated.
  setenv("TAVRINS_FOLDER_PICKER_ANSWER", answer.c_str(), 1);
  auto w = Open();
  ASSERT_TRUE(w->form()->Click("expand_btn"));
  ASSERT_TRUE(w->form()->Click("browse_btn"));
  for (int i = 0; i < 500 && Text(*w, "install_path_edit") != "D:\\Picked\\Tavrins"; ++i) Pump(*w);
  // Cleared only after the loop, because the click returns before the answer has reached the edit.
  // Left set, it would also answer for later tests in this process, such as the one that runs the
  // real picker.
  unsetenv("TAVRINS_FOLDER_PICKER_ANSWER");
  EXPECT_EQ(Text(*w, "install_path_edit"), "D:\\Picked\\Tavrins");
  EXPECT_TRUE(w->HasEvent("click custom_install_card browse_btn")) << w->Events();
}

// What the window does with the dialog's answer: a folder is taken, a cancel or a refused answer
// changes nothing, and without any dialog program a box says so. The last case runs the real
// picker with no bus and no programs to find.
TEST_F(FolderChoiceTest, PickerAnswers) {
  struct Case {
    const char* name;
    std::optional<FolderPick> pick;  // nullopt: browse_btn with nothing to show a dialog
    // The expected edit text; nullptr means that the path from SetUp stays.
    const char* edit;
    const char* box;  // nullptr: none
  };
  const std::string unchanged = "C:\\Program Files\\Orvenic\\Tavrins";
  const fs::path picked = platform::FromWindowsPath("D:\\Picked");
  const std::vector<Case> cases = {
      {"chosen", FolderPick{FolderPick::Outcome::kChosen, picked, PickerVia::kPortal}, "D:\\Picked\\Tavrins", nullptr},
      {"cancelled", FolderPick{FolderPick::Outcome::kCancelled, {}, PickerVia::kPortal}, nullptr, nullptr},
      {"refused", FolderPick{FolderPick::Outcome::kRefused, {}, PickerVia::kZenity}, nullptr, nullptr},
      {"no picker", FolderPick{FolderPick::Outcome::kNoPicker, {}, PickerVia::kNone}, nullptr,
       "folder_picker_tip_card"},
      {"browse with no picker", std::nullopt, nullptr, "folder_picker_tip_card"},
  };
  testsupport::TempDir nothing;
  GlobalConfig::Mutable().ssd_drive = 0;  // no drive advice in the way
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Open();
    ASSERT_TRUE(w->form()->Click("expand_btn"));
    if (c.pick) {
      // Hands the outcome straight to the window, so these cases test its reaction without
      // starting a picker.
      w->OnFolderPicked(*c.pick);
    } else {
      FolderPickerSettings settings;
      // No socket exists at this address, so the portal can't be reached, and the search path
      // below is an empty folder, so no dialog program is found either. Both routes have to fail
      // before the window shows its box.
      settings.bus_address = "unix:path=" + (nothing.path() / "no-bus").string();
      settings.search_path = nothing.path().string();
      w->SetFolderPickerSettings(settings);
      ASSERT_TRUE(w->form()->Click("browse_btn"));
      for (int i = 0; i < 500 && w->boxes.empty(); ++i) Pump(*w);
    }
    EXPECT_EQ(Text(*w, "install_path_edit"), c.edit ? c.edit : unchanged);
    if (c.box) {
      ASSERT_EQ(w->boxes.size(), 1u);
      EXPECT_EQ(w->boxes[0].card, c.box);
      EXPECT_EQ(w->boxes[0].title, "选择安装位置");
      // The message has to name a program that would provide the dialog, so the user can do
      // something about it.
      EXPECT_NE(w->boxes[0].content.find("zenity"), std::string::npos) << w->boxes[0].content;
    } else {
      EXPECT_TRUE(w->boxes.empty());
    }
  }
}

}  // namespace
