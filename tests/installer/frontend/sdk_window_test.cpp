// The SDK window on SDL's off-screen driver: the real window and skin with a stand-in task;
// statuses and store records posted as the task and the store post them; the app detail
// answered by the test, its icon served on loopback; events and store launches recorded.
#include <SDL.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/jobs.h"
#include "installer/config/global_config.h"
#include "installer/config/registration.h"
#include "installer/frontend/install_wrapper.h"
#include "installer/frontend/sdk_window.h"
#include "installer/frontend/tiny_message_box.h"
#include "settings/settings_store.h"
#include "skin/archive.h"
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

// The real window, recorded; the store launch is counted instead of done.
class TestSdkWindow : public windowtest::Recording<SdkWindow> {
 public:
  // The feedback group comes from a fixed lambda, so it needs no server, while the detail fetcher
  // and the timings are each test's choice. The base class records events and message boxes in the
  // lists that the tests compare.
  TestSdkWindow(bool installed, DetailFetcher fetch_detail, WindowTimings timings = {})
      : Recording(
            installed,
            [](const http::RequestLimits&) {
              return FeedbackGroup{"111222", "https://127.0.0.1/join"};
            },
            std::move(fetch_detail), timings) {}

  // Counted apart from the event list, so a test can check the number of launches whatever else
  // was recorded around them.
  int store_launches = 0;

 protected:
  // Leaves an "error" entry in the event list, which the progress test uses to tell the task's
  // failures from the store's.
  void ReportError() override { events.push_back("error"); }
  void LaunchStore() override {
    ++store_launches;
    events.push_back("launch store");
  }
};

class SdkWindowTest : public testsupport::PrefixTest {
 protected:
  // Runs once per suite and not per test; SdkDetailTest inherits it, so that suite gets its own
  // call.
  static void SetUpTestSuite() { windowtest::InitOffscreenToolkit(); }

  // The configuration outlives a test, so it is reset here, and the link and autostart options are
  // then turned off to give each test the same start.
  void SetUp() override {
    settings::SettingsStore::Instance().Init("Tavrins");
    windowtest::ResetWindowConfig(1);
    auto& c = GlobalConfig::Mutable();
    c.create_start_menu_link = c.create_desktop_link = c.auto_start_market = 0;
  }

  // A window on its first card; the detail service answers with `detail` (never asked when
  // absent: the test fails then).
  std::shared_ptr<TestSdkWindow> Open(bool installed = false, std::optional<AppDetail> detail = std::nullopt,
                                      WindowTimings timings = {}) {
    // The fetcher keeps its own copy of the detail, because the window may call it after the
    // argument of Open() is gone. It also notes the id it was asked for and counts the requests.
    auto w = std::make_shared<TestSdkWindow>(
        installed,
        [this, detail](const std::string& pkg, const http::RequestLimits&) {
          ++detail_requests_;
          asked_ = pkg;
          return detail.value_or(AppDetail{});
        },
        timings);
    // The task must be in place before the first card is shown: in immediate mode, or on an
    // installed platform, showing that card already moves on to the install.
    w->SetInstall(std::make_unique<StandInTask>(w));
    EXPECT_TRUE(w->CreateWindowOrFail());
    w->ShowFirstCard();
    // Handles what is already queued, so callers see the window after its first transitions and
    // not in the middle of them.
    Pump(*w);
    return w;
  }

  // The cast holds for windows made by Open(), which gives each of them a StandInTask.
  static StandInTask* Task(const SdkWindow& w) { return static_cast<StandInTask*>(w.install()); }
  // Polls for up to 5 s (500 turns of 10 ms) and returns quietly either way; the caller's own
  // check of runs is what fails if the task did not start.
  static void WaitRuns(const SdkWindow& w) {
    for (int i = 0; i < 500 && Task(w)->runs == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  int detail_requests_ = 0;
  std::string asked_;
};

// With no app id and no display name configured, the texts fall back to the product's name and the
// picture to the one in the skin. The confirm button starts disabled, with its own picture and
// grey text, until the agreement is ticked.
TEST_F(SdkWindowTest, StartCardAsLaidOut) {
  auto w = Open();
  EXPECT_EQ(w->GetWindowClassName(), "tavrins_install_sdk");
  EXPECT_EQ(w->ClientSize(), (skin::Size{606, 412}));
  EXPECT_EQ(w->current_card(), "install_start_card");
  EXPECT_TRUE(Shown(*w, "install_start_card"));
  EXPECT_FALSE(Shown(*w, "installing_card"));
  EXPECT_EQ(Text(*w, "title_label"), "是否安装【OrvenicKwzora】");
  EXPECT_EQ(Text(*w, "content_label"), "电脑上运行【OrvenicKwzora】需由OrvenicKwzora提供移动应用引擎服务");
  EXPECT_EQ(Text(*w, "app_name_label"), "OrvenicKwzora");
  EXPECT_EQ(w->FindControl("app_label")->bk_image().file, "img/sdk_kwz.png");
  auto* confirm = w->Find<skin::Button>("confirm_btn");
  EXPECT_FALSE(confirm->IsEnabled());
  EXPECT_EQ(confirm->normal_image().file, "img/sdk_confirm_btn_disable.png");
  EXPECT_EQ(confirm->text_color(), 0xFFA9A9A9u);
  EXPECT_EQ(detail_requests_, 0);  // no app id: nothing to ask
  EXPECT_EQ(w->events, std::vector<std::string>{"imp install_start_card legacy=0"});
  EXPECT_EQ(Task(*w)->runs, 0);
}

// Follows one full run through the start card: ticking the agreement enables confirm and swaps its
// pictures and text colour, and confirming replaces the card and starts the task once.
TEST_F(SdkWindowTest, AgreementThenConfirmInstalls) {
  GlobalConfig::Mutable().display_name = "Demo Game";
  auto w = Open();
  auto* confirm = w->Find<skin::Button>("confirm_btn");
  ASSERT_TRUE(w->form()->Click("authorize_option"));
  EXPECT_TRUE(w->choices().agreement_accepted);
  EXPECT_TRUE(confirm->IsEnabled());
  EXPECT_EQ(confirm->normal_image().file, "img/sdk_confirm_btn_normal.png");
  EXPECT_EQ(confirm->hot_image().file, "img/sdk_confirm_btn_hover.png");
  EXPECT_EQ(confirm->text_color(), 0xFFFFFFFFu);
  // The event list names this click terms_label although the control is policy_label, so the
  // logged name cannot be derived from the control's.
  ASSERT_TRUE(w->form()->Click("policy_label"));
  ASSERT_TRUE(w->form()->Click("confirm_btn"));
  Pump(*w);
  EXPECT_EQ(w->current_card(), "installing_card");
  EXPECT_FALSE(Shown(*w, "install_start_card"));
  EXPECT_TRUE(Shown(*w, "installing_card"));
  EXPECT_EQ(Text(*w, "title_label"), "【Demo Game】安装中");
  EXPECT_EQ(Text(*w, "content_label"), "移动应用引擎服务由OrvenicKwzora提供");
  // The card changes within Pump(), but the task may start a little later, hence the separate
  // wait.
  WaitRuns(*w);
  EXPECT_EQ(Task(*w)->runs, 1);
  // A second confirm (a double click) starts nothing more.
  w->SdkStartInstall(false);
  const std::vector<std::string> expected = {"imp install_start_card legacy=0",
                                             "click install_start_card authorize_option setup=enable",
                                             "click install_start_card terms_label",
                                             "open https://www.orvenic.com/tavrins/privacy.html",
                                             "click install_start_card confirm_btn legacy=0",
                                             "imp_end install_start_card legacy=0",
                                             "imp installing_card legacy=0"};
  // Guards the iterator arithmetic below, which would run past the end of a shorter list. Just the
  // leading events are compared, so later ones do not matter.
  ASSERT_GE(w->events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(w->events.begin(), w->events.begin() + expected.size()), expected) << w->Events();
}

// The option toggles: the second click withdraws the agreement and disables confirm again.
TEST_F(SdkWindowTest, ConfirmNeedsTheAgreement) {
  auto w = Open();
  ASSERT_TRUE(w->form()->Click("authorize_option"));
  ASSERT_TRUE(w->form()->Click("authorize_option"));
  EXPECT_FALSE(w->Find<skin::Button>("confirm_btn")->IsEnabled());
  // The result of the click is left unchecked on purpose of the next lines: what counts is that
  // the card stays and no task runs.
  w->form()->Click("confirm_btn");
  Pump(*w);
  EXPECT_EQ(w->current_card(), "install_start_card");
  EXPECT_EQ(Task(*w)->runs, 0);
}

// Cancel ends the run without a question, unlike the close button, and leaves the SDK mark unset
// because nothing was installed.
TEST_F(SdkWindowTest, CancelEndsTheRun) {
  auto w = Open();
  ASSERT_TRUE(w->form()->Click("cancel_btn"));
  Pump(*w);
  EXPECT_FALSE(w->IsAlive());
  EXPECT_TRUE(w->exit_requested());
  EXPECT_TRUE(w->boxes.empty());
  const std::vector<std::string> expected = {"imp install_start_card legacy=0", "click install_start_card cancel_btn",
                                             "end install_start_card legacy=0"};
  EXPECT_EQ(w->events, expected);
  EXPECT_FALSE(IsMarkSet(kSdkMark));
}

// The box answers with box_answer, so both branches run on one window: a cancelled question leaves
// it alive, and a confirmed one closes it.
TEST_F(SdkWindowTest, CloseAsksFirst) {
  GlobalConfig::Mutable().display_name = "Demo Game";
  auto w = Open();
  w->box_answer = kBoxCancel;
  ASSERT_TRUE(w->form()->Click("close_btn"));
  Pump(*w);
  // Fatal, since the next lines index the first box.
  ASSERT_EQ(w->boxes.size(), 1u);
  EXPECT_EQ(w->boxes[0].card, "quit_install_card");
  EXPECT_EQ(w->boxes[0].content, "确定要退出安装Demo Game程序吗？");
  EXPECT_TRUE(w->IsAlive());
  w->box_answer = kBoxConfirm;
  w->Close(1);
  Pump(*w);
  EXPECT_FALSE(w->IsAlive());
}

// Immediate mode skips the click but still logs one. The automatic start shows as legacy=1 on the
// start card's events and is back to 0 on the installing card.
TEST_F(SdkWindowTest, ModeOneInstallsAtOnceWithTheAutoFlag) {
  GlobalConfig::Mutable().install_mode = InstallMode::kImmediate;
  auto w = Open();
  EXPECT_EQ(w->current_card(), "installing_card");
  EXPECT_TRUE(Shown(*w, "installing_card"));
  WaitRuns(*w);
  EXPECT_EQ(Task(*w)->runs, 1);
  const std::vector<std::string> expected = {"imp install_start_card legacy=1",
                                             "click install_start_card confirm_btn legacy=1",
                                             "imp_end install_start_card legacy=1", "imp installing_card legacy=0"};
  ASSERT_GE(w->events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(w->events.begin(), w->events.begin() + 4), expected) << w->Events();
}

// The share is the part of the bar given to the SDK's own task. It is 0.6 when the platform is not
// yet installed and the priority is 1, leaving 0.4 for the store's download of the app; in the
// other listed cases the task has the whole bar.
TEST_F(SdkWindowTest, Shares) {
  struct Case {
    bool installed;
    int priority;
    double share;
  };
  for (const Case& c :
       std::vector<Case>{{false, 0, 1.0}, {false, 1, 0.6}, {false, 2, 1.0}, {true, 1, 1.0}, {true, 0, 1.0}}) {
    GlobalConfig::Mutable().install_priority = static_cast<InstallPriority>(c.priority);
    EXPECT_EQ(SdkProgressShare(c.installed), c.share) << c.installed << " " << c.priority;
    // The window is constructed but not shown, and with an empty fetcher; the share is already
    // settled at that point.
    TestSdkWindow w(c.installed, {});
    EXPECT_EQ(w.progress_share(), c.share);
  }
}

// What the progress row shows for statuses of the task and records of the store.
struct ProgressCase {
  const char* name;
  int install_priority;
  int config_app_type;
  // Posted in this order, and before the record, so a row can show how an earlier status affects a
  // later one.
  std::vector<InstallStatus> statuses;
  std::optional<InstallerAppInstallState> record;
  const char* text;  // nullptr: unchanged
  int bar;           // -1: unchanged
  bool error;
};

// Defaults to a record about the app that the progress and completion tests configure, so a row
// spells out just what differs. Progress is text, as in the store's records, which lets a row send
// something that is not a number.
InstallerAppInstallState Rec(const char* state, const char* progress = "", const char* app = "com.orvenic.demo",
                             bool engine = false, std::optional<int32_t> type = std::nullopt) {
  InstallerAppInstallState r;
  r.app_id = app;
  r.state = state;
  r.progress = progress;
  r.is_installing_engine = engine;
  r.app_type = type;
  return r;
}

TEST(StoreRecordTest, StatesAreReadOnceFromTheirWireNames) {
  // The names match exactly: upper case, a trailing space and the empty string all give kUnknown
  // instead of being tidied up first.
  const std::pair<const char*, StoreState> cases[] = {
      {"app_downloading", StoreState::kDownloading},
      {"app_download_complete", StoreState::kDownloadComplete},
      {"app_install_start", StoreState::kInstallStart},
      {"app_installing", StoreState::kInstalling},
      {"app_install_complete", StoreState::kInstallComplete},
      {"app_download_error", StoreState::kDownloadError},
      {"app_install_error", StoreState::kInstallError},
      {"app_download_pause", StoreState::kDownloadPause},
      {"app_download_removed", StoreState::kDownloadRemoved},
      {"tavrins_store_exit", StoreState::kStoreExit},
      {"APP_DOWNLOADING", StoreState::kUnknown},
      {"app_downloading ", StoreState::kUnknown},
      {"", StoreState::kUnknown},
  };
  for (const auto& [text, state] : cases) EXPECT_EQ(ParseStoreState(text), state) << text;
  // Besides the parsed state, the record keeps the original text in state_text, and the other
  // fields come through unchanged.
  const StoreRecord r = ParseStoreRecord(Rec("app_downloading", "0.25", "com.a", true, 2));
  EXPECT_EQ(r.state, StoreState::kDownloading);
  EXPECT_EQ(r.state_text, "app_downloading");
  EXPECT_EQ(r.app_id, "com.a");
  EXPECT_EQ(r.progress, "0.25");
  EXPECT_TRUE(r.is_installing_engine);
  EXPECT_EQ(r.app_type, 2);
}

// The rows cover which component the text names, when the bar moves and what counts as a failure.
// Engine records of app type 2 or 3 name the applet component, and type 1 or no type names the
// virtualization one. A record counts only if its whole app id equals the configured one; an id
// that merely starts the same is ignored, even when it reports an error.
TEST_F(SdkWindowTest, ProgressTextAndBar) {
  using S = StatusCode;
  using T = ComponentType;
  // What a fresh installing card shows; rows with a null text expect it untouched.
  const std::string initial = "0.00% 正在安装，请稍后...";
  // Task downloads are capped at 100 and scaled by the share: 50 x 0.6 = 30, and 250 becomes 100 x
  // 0.6 = 60. Store downloads fill the rest: 60 + 0.5 x 40 = 80, 60 + 0.25 x 40 = 70, and with a
  // full share the bar is at 100 from the start. An installing status moves the bar when no
  // download was seen (50 gives 30), but after a download it leaves the bar where it was, here at
  // 80 and not 10.
  const std::vector<ProgressCase> cases = {
      {"download",
       0,
       0,
       {{S::kDownloading, T::kVirtualization, 50.0, {}}},
       {},
       "50.00% 正在下载虚拟化组件，请稍后...",
       50,
       false},
      {"download, store to follow",
       1,
       0,
       {{S::kDownloading, {}, 50.0, {}}},
       {},
       "30.00% 正在下载Kwzora组件，请稍后...",
       30,
       false},
      {"download over 100",
       1,
       0,
       {{S::kDownloading, T::kAndroid, 250.0, {}}},
       {},
       "60.00% 正在下载Android子系统，请稍后...",
       60,
       false},
      {"installing, no download seen",
       1,
       0,
       {{S::kInstalling, T::kMoravy, 50.0, 4}},
       {},
       "正在安装Moravy小程序组件，请稍后...",
       30,
       false},
      {"installing without percent",
       1,
       0,
       {{S::kInstalling, T::kAndroid, {}, {}}},
       {},
       "正在安装Android子系统，请稍后...",
       0,
       false},
      {"installing after a download keeps the bar",
       0,
       0,
       {{S::kDownloading, T::kAndroid, 80.0, {}}, {S::kInstalling, T::kAndroid, 10.0, {}}},
       {},
       "正在安装Android子系统，请稍后...",
       80,
       false},
      {"store download", 1, 0, {}, Rec("app_downloading", "0.5"), "80.00% 正在下载Demo，请稍后...", 80, false},
      {"store download, no share",
       0,
       0,
       {},
       Rec("app_downloading", "0.5"),
       "100.00% 正在下载Demo，请稍后...",
       100,
       false},
      {"store engine download",
       1,
       0,
       {},
       Rec("app_downloading", "0.25", "com.orvenic.demo", true),
       "70.00% 正在下载虚拟化组件，请稍后...",
       70,
       false},
      {"store applet engine",
       1,
       0,
       {},
       Rec("app_downloading", "0", "com.orvenic.demo", true, 2),
       "60.00% 正在下载Moravy小程序组件，请稍后...",
       60,
       false},
      {"store applet engine, type 3",
       1,
       0,
       {},
       Rec("app_installing", "", "com.orvenic.demo", true, 3),
       "正在安装Moravy小程序组件，请稍后...",
       100,
       false},
      {"store engine of another type",
       1,
       0,
       {},
       Rec("app_installing", "", "com.orvenic.demo", true, 1),
       "正在安装虚拟化组件，请稍后...",
       100,
       false},
      {"store progress not a number", 1, 0, {}, Rec("app_downloading", "abc"), nullptr, -1, false},
      {"store progress empty", 1, 0, {}, Rec("app_downloading", ""), nullptr, -1, false},
      {"record of another app", 1, 0, {}, Rec("app_downloading", "0.5", "com.other"), nullptr, -1, false},
      {"record of another app, failing", 1, 0, {}, Rec("app_download_error", "", "com.other"), nullptr, -1, false},
      {"record without an app id", 1, 0, {}, Rec("app_downloading", "0.5", ""), nullptr, -1, false},
      {"record of an app id sharing our start",
       1,
       0,
       {},
       Rec("app_downloading", "0.5", "com.orvenic.demo2"),
       nullptr,
       -1,
       false},
      {"store download complete", 1, 0, {}, Rec("app_download_complete"), "正在安装Demo，请稍后...", -1, false},
      {"store download complete, runtime app",
       1,
       1,
       {},
       Rec("app_download_complete"),
       "正在启动虚拟化组件，请稍后...",
       -1,
       false},
      {"store install start", 1, 0, {}, Rec("app_install_start"), "正在安装Demo，请稍后...", 100, false},
      {"store unknown state", 1, 0, {}, Rec("app_wondering"), nullptr, -1, false},
      {"store download error", 1, 0, {}, Rec("app_download_error"), "安装失败，请重新尝试下载", -1, true},
      {"store install error", 1, 0, {}, Rec("app_install_error"), "安装失败，请重新尝试下载", -1, true},
      {"store paused", 1, 0, {}, Rec("app_download_pause"), "安装失败，请重新尝试下载", -1, true},
      {"store removed", 1, 0, {}, Rec("app_download_removed"), "安装失败，请重新尝试下载", -1, true},
      {"store exit", 1, 0, {}, Rec("tavrins_store_exit"), "安装失败，请重新尝试下载", -1, true},
      {"task failed", 0, 0, {{S::kFailed, {}, {}, {}}}, {}, "安装失败，请重新尝试下载", -1, true},
      {"task stopped", 0, 0, {{S::kStopped, {}, {}, {}}}, {}, "安装失败，请重新尝试下载", -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& config = GlobalConfig::Mutable();
    // Immediate mode puts each window straight on the installing card, where the progress row is,
    // without any clicks.
    config.install_mode = InstallMode::kImmediate;
    config.install_priority = static_cast<InstallPriority>(c.install_priority);
    config.app_type = static_cast<AppType>(c.config_app_type);
    config.app_id = "com.orvenic.demo";
    config.display_name = "Demo";
    auto w = Open(false, AppDetail{});  // the service knows nothing: the configured name stays
    for (const auto& s : c.statuses) w->OnInstallStatus(s);
    if (c.record) w->OnAppInstallState(*c.record);
    // The texts are read after this, once the window has handled the statuses and the record.
    Pump(*w);
    ASSERT_TRUE(w->IsAlive());
    auto* label = w->FindControl("installing_precent_label");
    EXPECT_EQ(label->GetText(), c.text ? c.text : initial);
    // Each row opens a new window, so an unchanged bar stands at 0.
    EXPECT_EQ(Bar(*w), c.bar < 0 ? 0 : c.bar);
    // A failure turns the text red; any other state, ignored records included, keeps it grey.
    EXPECT_EQ(label->text_color(), c.error ? 0xFFFF0055u : 0xFF595959u);
    const bool reported = c.record == std::nullopt && c.error;  // the task's failures only
    EXPECT_EQ(w->HasEvent("error"), reported) << w->Events();
    // The flag follows the task's downloading statuses alone: a store record about a download
    // leaves it false.
    EXPECT_EQ(w->download_seen(), std::any_of(c.statuses.begin(), c.statuses.end(),
                                              [](auto& s) { return s.status_code == S::kDownloading; }));
  }
}

// How a run ends: the mark, the store launch, whether the window stays for the store.
struct EndCase {
  const char* name;
  bool installed;
  int install_priority;
  const char* app_id;
  std::optional<InstallStatus> status;
  std::optional<InstallerAppInstallState> record;
  // Whether the SDK mark is set at the end, read from the row's own prefix.
  bool mark;
  int launches;
  // Also decides the exit check: a window that does not stay must have requested the exit.
  bool stays;
  const char* progress_text = nullptr;  // the progress row afterwards, when given
};

// Each row drives a window to one ending and checks four results together: the mark, the number of
// store launches, whether the window lives on and whether an exit was requested.
TEST_F(SdkWindowTest, Completion) {
  using S = StatusCode;
  const InstallStatus finished{S::kFinished, {}, {}, {}};
  // A finished download with this engine name counts as completion and sets the mark, but does not
  // launch the store. The same record with another engine name changes nothing.
  auto moravy = Rec("app_download_complete");
  moravy.engine_name = "MoravyApp";
  auto other_engine = Rec("app_download_complete");
  other_engine.engine_name = "Other";
  // A finished task sets the mark and launches the store once. The window then stays only if the
  // priority is 1 and there is an app to follow; an empty id and the SDK's own install id both
  // count as no app. A failed task sets no mark, launches nothing and leaves the window open to
  // show the error. An app_install_complete record ends the window only when it names the
  // configured app, and it does not set the mark.
  const std::vector<EndCase> cases = {
      {"task done", false, 0, "com.orvenic.demo", finished, {}, true, 1, false},
      {"task done, nothing to bring in", false, 1, "", finished, {}, true, 1, false},
      {"task done, SDK's own install id", false, 1, "com.pckwzsdk.install.demo", finished, {}, true, 1, false},
      {"task done, store to follow", false, 1, "com.orvenic.demo", finished, {}, true, 1, true},
      {"task failed", false, 0, "com.orvenic.demo", InstallStatus{S::kFailed, {}, {}, {}}, {}, false, 0, true},
      {"mini-program ready", false, 0, "com.orvenic.demo", {}, moravy, true, 0, false},
      {"mini-program ready, store to follow", false, 1, "com.orvenic.demo", {}, moravy, true, 0, true},
      {"another engine's download", false, 1, "com.orvenic.demo", {}, other_engine, false, 0, true},
      {"app installed", false, 1, "com.orvenic.demo", {}, Rec("app_install_complete"), false, 0, false},
      {"another app installed",
       false,
       1,
       "com.orvenic.demo",
       {},
       Rec("app_install_complete", "", "com.x"),
       false,
       0,
       true},
      // The SDK window follows only its partner's app: a record naming none is not about it.
      {"record naming no app", false, 1, "com.orvenic.demo", {}, Rec("app_install_complete", "", ""), false, 0, true},
      // On an installed platform the store is launched at once and the window follows the
      // store's records of the app, whatever install_priority says; only without an app to
      // follow does it complete and exit.
      {"already installed", true, 0, "com.orvenic.demo", {}, {}, false, 1, true},
      {"already installed, store to follow", true, 1, "com.orvenic.demo", {}, {}, false, 1, true},
      {"already installed, no app", true, 1, "", {}, {}, true, 1, false},
      {"already installed, SDK's own install id", true, 0, "com.pckwzsdk.install.demo", {}, {}, true, 1, false},
      {"already installed, app installed",
       true,
       0,
       "com.orvenic.demo",
       {},
       Rec("app_install_complete"),
       false,
       1,
       false},
      {"already installed, another app installed",
       true,
       0,
       "com.orvenic.demo",
       {},
       Rec("app_install_complete", "", "com.x"),
       false,
       1,
       true},
      {"already installed, store download failed",
       true,
       0,
       "com.orvenic.demo",
       {},
       Rec("app_download_error"),
       false,
       1,
       true,
       "安装失败，请重新尝试下载"},
      {"already installed, store exited",
       true,
       1,
       "com.orvenic.demo",
       {},
       Rec("tavrins_store_exit"),
       false,
       1,
       true,
       "安装失败，请重新尝试下载"},
      {"already installed, app installing",
       true,
       0,
       "com.orvenic.demo",
       {},
       Rec("app_installing"),
       false,
       1,
       true,
       "正在安装OrvenicKwzora，请稍后..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempPrefix prefix;  // a mark of its own
    // Run again for each row so that the settings belong to the new prefix; a mark left by an
    // earlier row would otherwise be seen by the next.
    settings::SettingsStore::Instance().Init("Tavrins");
    auto& config = GlobalConfig::Mutable();
    config.install_mode = InstallMode::kUserStarts;
    config.install_priority = static_cast<InstallPriority>(c.install_priority);
    config.app_id = c.app_id;
    // The empty detail keeps the default product name, which the last row expects in its progress
    // text.
    auto w = Open(c.installed, AppDetail{});
    if (!c.installed) {
      EXPECT_EQ(w->current_card(), "install_start_card");
    }
    // Statuses and records belong to the installing card, so the start is made first. For the
    // installed rows the window is already there, and the expected single launch shows that this
    // extra start does not launch the store again.
    if (c.status || c.record) {
      ASSERT_TRUE(w->IsAlive());
      w->SdkStartInstall(false);
    }
    if (c.status) w->OnInstallStatus(*c.status);
    if (c.record) w->OnAppInstallState(*c.record);
    Pump(*w);
    EXPECT_EQ(IsMarkSet(kSdkMark), c.mark);
    EXPECT_EQ(w->store_launches, c.launches) << w->Events();
    EXPECT_EQ(w->IsAlive(), c.stays);
    EXPECT_EQ(w->exit_requested(), !c.stays);
    if (c.installed) {
      // Straight to the installing card with the auto flag, no task.
      EXPECT_EQ(w->current_card(), "installing_card");
      EXPECT_EQ(w->events.at(0), "imp install_start_card legacy=1");
      EXPECT_EQ(w->events.at(1), "click install_start_card confirm_btn legacy=1");
      EXPECT_EQ(Task(*w)->runs, 0);
    }
    // The last event must be the end of the installing card, so nothing may be recorded after the
    // window has closed.
    if (!c.stays) {
      EXPECT_EQ(w->events.back(), "end installing_card legacy=0") << w->Events();
    }
    if (c.progress_text) {
      EXPECT_EQ(Text(*w, "installing_precent_label"), c.progress_text);
    }
  }
}

// The app's name and icon from the detail service; the icon served on loopback.
class SdkDetailTest : public SdkWindowTest {
 protected:
  void SetUp() override {
    SdkWindowTest::SetUp();
    auto server = std::make_unique<httplib::Server>();
    // A real picture from the skin, so the successful rows serve an image that can be decoded.
    const auto* png = BuiltSkin()->Find("img/carousel_1.png");
    ASSERT_NE(png, nullptr);
    std::string bytes(png->begin(), png->end());
    // The handler keeps its own copy of the bytes, as the local string is gone by the time a
    // request arrives.
    server->Get("/icon.png", [this, bytes](const httplib::Request&, httplib::Response& res) {
      ++icon_requests_;
      res.set_content(bytes, "image/png");
    });
    // Answers with success but with HTML in place of a picture, so the download itself works and
    // the content is what must be turned down.
    server->Get("/error.png", [this](const httplib::Request&, httplib::Response& res) {
      ++icon_requests_;
      res.set_content("<html>busy</html>", "text/html");
    });
    // Created after the routes are registered. A path without a route, such as /missing.png, gets
    // the library's not-found answer and is not counted, which is why that row expects 0
    // downloads.
    server_ = std::make_unique<testsupport::LoopbackHttpServer>(std::move(server));
  }
  // The icon field points at the good picture in every row, while downloader_icon carries the path
  // under test. If the window fell back to icon, the rows that expect the skin's picture would
  // fail.
  AppDetail Detail(const std::string& app, const std::string& icon_path) const {
    AppDetail d;
    d.pkg_name = app;
    d.app_name = "Detail Name";
    d.icon = server_->Url("/icon.png");
    d.downloader_icon = server_->Url(icon_path);
    d.ok = true;
    return d;
  }
  // Atomic because the handlers run on the server's threads while the test resets and reads it.
  std::atomic<int> icon_requests_{0};
  // Declared after the counter and so destroyed before it: the handlers use the counter for as
  // long as the server lives.
  std::unique_ptr<testsupport::LoopbackHttpServer> server_;
};

TEST_F(SdkDetailTest, NameAndIcon) {
  struct Case {
    const char* name;
    std::string app_id;
    std::string configured_name;
    bool answered;
    std::string icon;  // path on the server
    bool asked;
    int downloads;
    bool shows_icon;
    std::string shown_name;
    std::string display_name;  // GlobalConfig's afterwards
  };
  // A configured name wins on the window, while GlobalConfig takes the service's name either way.
  // Ids with a slash or ".." are still looked up and their name is used, but no icon is fetched,
  // since the id becomes part of the icon's file name. The SDK's own install id is not looked up
  // at all.
  const std::vector<Case> cases = {
      {"icon served", "com.orvenic.demo", "", true, "/icon.png", true, 1, true, "Detail Name", "Detail Name"},
      {"configured name stays the window's", "com.orvenic.demo", "Partner Name", true, "/icon.png", true, 1, true,
       "Partner Name", "Detail Name"},
      {"icon missing", "com.orvenic.demo", "", true, "/missing.png", true, 0, false, "Detail Name", "Detail Name"},
      {"error page for an icon", "com.orvenic.demo", "", true, "/error.png", true, 1, false, "Detail Name",
       "Detail Name"},
      {"unknown to the service", "com.orvenic.demo", "", false, "/icon.png", true, 0, false, "OrvenicKwzora", ""},
      {"SDK's own install id", "com.pckwzsdk.install.demo", "", true, "/icon.png", false, 0, false, "OrvenicKwzora",
       ""},
      {"id that climbs out of the folder", "../../demo", "", true, "/icon.png", true, 0, false, "Detail Name",
       "Detail Name"},
      {"id with a slash", "com/demo", "", true, "/icon.png", true, 0, false, "Detail Name", "Detail Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& config = GlobalConfig::Mutable();
    config.app_id = c.app_id;
    config.display_name = c.configured_name;
    // The counters belong to the fixture and not to the row, so they start over here, before
    // Open() makes the requests.
    icon_requests_ = 0;
    detail_requests_ = 0;
    AppDetail detail = Detail(c.app_id, c.icon);
    detail.ok = c.answered;
    // The expected file is named after the app id. For "../../demo" this path would climb two
    // levels up to demo.png, the place that is checked once the loop is done.
    const fs::path icon = settings::SettingsStore::Instance().TempDir(2) / (c.app_id + ".png");
    auto w = Open(false, detail);
    EXPECT_EQ(detail_requests_, c.asked ? 1 : 0);
    if (c.asked) {
      EXPECT_EQ(asked_, c.app_id);
    }
    // Checked straight after Open(), which relies on the window having waited for its detail and
    // icon before the first card.
    EXPECT_EQ(icon_requests_, c.downloads);
    EXPECT_EQ(Text(*w, "app_name_label"), c.shown_name);
    EXPECT_EQ(Text(*w, "title_label"), fmt::format("是否安装【{}】", c.shown_name));
    // config refers to the live configuration, so this reads what the window wrote into it.
    EXPECT_EQ(config.display_name, c.display_name);
    const std::string picture = w->FindControl("app_label")->bk_image().file;
    // The path must match in both places, the window's own icon_path() and the picture set on the
    // control, and the file must exist, so a path set before a failed download would not pass.
    if (c.shows_icon) {
      EXPECT_EQ(w->icon_path(), icon);
      EXPECT_EQ(fs::path(picture), icon) << picture;
      EXPECT_TRUE(fs::is_regular_file(icon));
    } else {
      EXPECT_TRUE(w->icon_path().empty()) << w->icon_path();
      EXPECT_EQ(picture, "img/sdk_kwz.png");
    }
  }
  // Nothing was written outside the install-resources folder.
  EXPECT_FALSE(fs::exists(settings::SettingsStore::Instance().TempDir(2).parent_path().parent_path() / "demo.png"));
}

TEST_F(SdkDetailTest, LongNamesEndInAnEllipsis) {
  GlobalConfig::Mutable().app_id = "com.orvenic.demo";
  AppDetail detail = Detail("com.orvenic.demo", "/icon.png");
  detail.app_name = "一个名字非常非常长的应用程序，长到一行放不下它的全部文字，标题和说明都放不下";
  auto w = Open(false, detail);
  // All three labels contain the app's name, so each has to shorten what it draws without cutting
  // its stored text.
  for (const char* label : {"title_label", "content_label", "app_name_label"}) {
    SCOPED_TRACE(label);
    auto* c = w->FindControl(label);
    EXPECT_TRUE(c->end_ellipsis());
    EXPECT_NE(c->GetText().find(detail.app_name), std::string::npos);  // the model keeps it whole
  }
}

// Icons from servers that misbehave: the wait for the worker ends within the window's bound,
// the skin's picture stays, and nothing larger than the picture cap is kept.
TEST_F(SdkDetailTest, HostileIconServersLeaveTheSkinsPicture) {
  testsupport::HostileServer hostile;
  WindowTimings timings;
  // Bounds a whole fetch to 600 ms, so an answer that trickles in or never ends is given up
  // quickly and the test stays short.
  timings.fetch_total = std::chrono::milliseconds(600);
  const char* const paths[] = {"/slow", "/endless", "/huge", "/silent", "/giant.png", "/error.png"};
  GlobalConfig::Mutable().app_id = "com.orvenic.demo";
  const fs::path icon = settings::SettingsStore::Instance().TempDir(2) / "com.orvenic.demo.png";
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    AppDetail detail = Detail("com.orvenic.demo", "");
    // Replaces the address that Detail() built for the well-behaved server; the name still comes
    // from the detail, so it must show even though the icon fails.
    detail.downloader_icon = hostile.Url(path);
    const auto start = std::chrono::steady_clock::now();
    auto w = Open(false, detail, timings);
    // Loose: it says "ended", not "fast" (unbounded, these run for a minute or forever).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(w->icon_path().empty()) << w->icon_path();
    EXPECT_EQ(w->FindControl("app_label")->bk_image().file, "img/sdk_kwz.png");
    EXPECT_EQ(Text(*w, "app_name_label"), "Detail Name");
    std::error_code ec;
    // Whether a partial file is left behind is not prescribed; if there is one, its size must stay
    // within the cap.
    if (fs::exists(icon, ec)) {
      EXPECT_LE(fs::file_size(icon), kMaxWindowPictureBytes);
    }
    // Closes the window before the next server is tried, so no two of them share the configuration
    // and the icon file.
    w->Exit();
    Pump(*w);
  }
}

}  // namespace

namespace {

// A stop signal while the window waits for the app detail ends that wait: the run does not sit
// out the detail's bound before it can end.
TEST_F(SdkWindowTest, StopSignalEndsTheWaitForTheDetail) {
  // Without an app id the detail service would not be asked, and there would be no wait to
  // interrupt.
  GlobalConfig::Mutable().app_id = "com.orvenic.demo";
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> fetch_returned{false};
  WindowTimings timings;
  // Much longer than the stopper's 300 ms, so a constructor that returns while the fetch is still
  // held can only have been released by the stop.
  timings.app_info_wait = std::chrono::seconds(20);
  // Needs its own thread because the constructor below blocks this one; the delay gives it time to
  // reach the wait.
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    RunStop().RequestStop();
  });
  // The detail service never answers while the test holds it (at most the wait's bound).
  auto w = std::make_shared<TestSdkWindow>(
      false,
      [&](const std::string&, const http::RequestLimits&) {
        // wait_for gives up the lock while it sleeps, so the test can take it to set released; the
        // predicate also covers a release that came before the wait began.
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
        fetch_returned = true;
        return AppDetail{};
      },
      timings);
  stopper.join();
  // Without the stop, the constructor returns only once the fetch gave up, 20 s on.
  EXPECT_FALSE(fetch_returned);
  // The wait was cut short, so no icon may have been taken over.
  EXPECT_TRUE(w->icon_path().empty());
  {
    // The flag changes under the lock, so the fetch cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  // The fetch uses the mutex, the condition variable and the flags of this function by reference,
  // so the worker has to finish before they go out of scope.
  EXPECT_TRUE(base::JobRunner::Process().Wait("window worker: app detail", base::DeadlineIn(std::chrono::seconds(20))));
  EXPECT_TRUE(fetch_returned);
}

}  // namespace
