// The message box and the feedback box as real toolkit windows on SDL's off-screen driver,
// with the real reporting client and report server: results, buttons, reports, links.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <SDL.h>
#include <SDL_ttf.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/jobs.h"
#include "env_detect/system_probe.h"
#include "installer/config/global_config.h"
#include "installer/diagnosis/feedback.h"
#include "installer/frontend/feedback_tip_box.h"
#include "installer/frontend/tiny_message_box.h"
#include "installer/report/report.h"
#include "report_server.h"
#include "settings/settings_store.h"
#include "skelda/device_id.h"
#include "skelda/skelda_client.h"
#include "skin/archive.h"
#include "skin/painter.h"
#include "skin/window.h"
#include "support/built_skin.h"
#include "support/temp_prefix.h"
#include "test_keys.h"

// Reporting starts the graphics probe; Mesa's drivers keep one-time allocations of their own.
extern "C" const char* __lsan_default_suppressions() { return "leak:libEGL_mesa.so\nleak:swrast_dri.so\n"; }

using namespace installer;
using nlohmann::json;

namespace {

// The diagnosis packages asked for: the packager runs on the diagnosis job's thread, so the
// count is read once that job has ended.
class Uploads {
 public:
  // The packager hook captures this object by address, so an instance has to outlive every
  // diagnosis job that could call it; the destructor takes care of that by waiting before it
  // removes the hook.
  Uploads() {
    installer::SetDiagnosisPackager([this](const std::string& remote, const std::filesystem::path&) {
      std::lock_guard lock(mutex_);
      remotes_.push_back(remote);
    });
  }
  // Waiting comes before clearing the hook: a job still running would otherwise lock the mutex and
  // append to the vector while both are being destroyed. The wait is bounded at 30 seconds.
  ~Uploads() {
    base::JobRunner::Process().Wait(installer::kDiagnosisJob, base::DeadlineIn(std::chrono::seconds(30)));
    installer::SetDiagnosisPackager(nullptr);
  }
  // Waits for the diagnosis job before counting, because a count taken right after a click could
  // miss a package still being made. A wait that times out is recorded as a test failure, yet the
  // count so far is still returned.
  size_t CountOnceDone() {
    EXPECT_TRUE(base::JobRunner::Process().Wait(installer::kDiagnosisJob, base::DeadlineIn(std::chrono::seconds(30))));
    std::lock_guard lock(mutex_);
    return remotes_.size();
  }

 private:
  // Guards remotes_, which the job's thread appends to and the test's thread reads.
  std::mutex mutex_;
  std::vector<std::string> remotes_;
};

// Carries the test's steps into the box's modal loop (posted tasks run there).
class Carrier : public skin::Window {
 public:
  std::string GetWindowClassName() const override { return "tavrins_box_test_carrier"; }
  std::string GetSkinFile() const override { return "tavrin_install_messagebox.xml"; }
};

// The report server, its event file and the list of opened links are shared by the whole suite and
// keep growing from test to test. Tests therefore note a count before they act and look only at
// what was added after it.
class BoxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SDL reads this variable when its video part starts, so it is set before InitToolkit below.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    state_ = new testsupport::TempDir();
    prefix_ = new testsupport::TempPrefix();
    // The suite keeps the server as a raw pointer after release(), and TearDownTestSuite deletes
    // it.
    server_ = services::StartReportServer({state_->path(), "127.0.0.1", 0, false, skeldatest::Keys().private_pem,
                                           skeldatest::Keys().public_pem})
                  .release();
    ASSERT_TRUE(server_);
    // The server's address and settings reach the client through the environment, so these lines
    // are applied before InitReporting runs. The split is at the first '=', which leaves any later
    // '=' inside the value.
    for (const auto& line : server_->EnvLines()) {
      auto eq = line.find('=');
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str(), 1);
    }
    // Links open through a stand-in that records them.
    bin_ = state_->path() / "bin";
    std::filesystem::create_directories(bin_);
    opened_ = state_->path() / "opened.txt";
    {
      // The inner scope closes the stream, so the script is fully written and no longer open for
      // writing when something tries to run it.
      std::ofstream s(bin_ / "xdg-open");
      // Appends its first argument as one line, so Opened() gets one entry per link in the order
      // they were opened.
      s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
    }
    // A PATH search needs the execute bit to pick the script. Its directory then goes first in
    // PATH, ahead of a system xdg-open.
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("TAVRINS_FEEDBACK_GROUP_LINK", "https://kc.example.test/join", 1);
    ::setenv("TAVRINS_SUPPORT_URL", "https://support.example.test", 1);
    settings::SettingsStore::Instance().Init("Tavrins");
    InitReporting();
    ASSERT_TRUE(testsupport::BuiltSkin());
    skin::SetResourceZip(testsupport::BuiltSkin());
    std::string err;
    ASSERT_TRUE(skin::InitToolkit(&err)) << err;
  }
  static void TearDownTestSuite() {
    // The order matters: reports are flushed while the server still exists, background probes are
    // stopped before the client is shut down, and the server is deleted before the directory that
    // holds its files.
    WaitForPendingReports(std::chrono::seconds(5));
    // Reporting started the slow system probes; exiting under one inside the graphics driver
    // crashes or hangs the exit.
    env_detect::StopBackgroundJobs(std::chrono::seconds(60));
    skelda::SkeldaClient::UninitSDK();
    ::shm_unlink(KVMacID::SharedBlockName().c_str());
    delete server_;
    delete prefix_;
    delete state_;
  }

  // Every event stored so far once at least `count` are there.
  static std::vector<json> Events(size_t count) {
    // Flushes the client first, then polls the server's counter for up to 600 x 50 ms, about 30
    // seconds. A timeout is not reported here: the shorter list is returned, so callers have to
    // check the size themselves.
    WaitForPendingReports(std::chrono::seconds(5));
    for (int i = 0; i < 600 && server_->events_stored() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<json> v;
    // The file is read from its start on each call, so an index noted from an earlier call still
    // marks where the newer events begin.
    std::ifstream in(server_->events_path());
    std::string line;
    while (std::getline(in, line)) v.push_back(json::parse(line));
    return v;
  }
  // The events of one card, once at least `count` are there.
  static std::vector<json> CardEvents(const std::string& card, size_t count) {
    // Events(0) does not wait for a number of stored events, so the waiting for this card's share
    // happens in this loop. A count of 0 returns after one pass with whatever is there, which
    // serves as a baseline.
    std::vector<json> v;
    for (int i = 0; i < 600; ++i) {
      // Each pass reads the whole file again, so keeping the previous matches would count them
      // twice.
      v.clear();
      for (auto& e : Events(0))
        if (e["card_id"] == card) v.push_back(std::move(e));
      if (v.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return v;
  }
  // Before the first link is opened the file does not exist; the stream then fails to open, the
  // loop body never runs and the result is empty.
  static std::vector<std::string> Opened() {
    std::vector<std::string> v;
    std::ifstream in(opened_);
    for (std::string line; std::getline(in, line);) v.push_back(line);
    return v;
  }
  // Runs `steps` on the box once its modal loop runs, and `show` (which opens the box).
  static int WithBox(const char* box_class, std::function<void(skin::Window&)> steps, std::function<int()> show) {
    // The task is posted before show() because show() blocks in the box's modal loop until the box
    // closes. The carrier lives on this stack frame, so it is still there when that loop runs the
    // task.
    Carrier carrier;
    EXPECT_TRUE(carrier.Create(nullptr, "carrier"));
    carrier.PostTask([box_class, steps = std::move(steps)] {
      // Looked up when the task runs, not when it is posted: the box does not exist until show()
      // has created it.
      skin::Window* box = skin::Window::FindByClass(box_class);
      ASSERT_NE(box, nullptr);
      steps(*box);
    });
    // Returns the box's result, so the steps have to close the box or this call keeps waiting.
    return show();
  }

  // Plain pointers filled in SetUpTestSuite, so that creation and deletion happen at chosen points
  // and not during static initialisation and exit.
  static inline testsupport::TempDir* state_ = nullptr;
  static inline testsupport::TempPrefix* prefix_ = nullptr;
  static inline services::ReportServer* server_ = nullptr;
  static inline std::filesystem::path bin_, opened_;
};

const FeedbackGroup kGroup{"123456789", "https://kc.example.test/join?g=123456789"};

// Both button texts are given, so both buttons are shown. The two card names are the ones the
// reports must carry as card_id and source_card_id.
int ShowQuitBox() {
  return TinyMessageBox::Show(nullptr, "quit_install_card", "installing_card", "退出安装",
                              "确定要退出安装Tavrins程序吗？", kGroup, "退出", "取消");
}

// Runs one box per case and compares three things: the value Show returns, the clicks reported,
// and the number of impressions and impression ends. The double click and confirm-then-cancel
// cases check that the first click settles the result and later ones are not reported.
TEST_F(BoxTest, MessageBoxResultsAndClickReports) {
  struct Case {
    const char* what;
    std::function<void(skin::Window&)> act;
    int result;
    std::vector<std::string> clicks;  // dt_clck elements reported
  };
  // Repeated clicks are made inside one posted task, so the second arrives before the modal loop
  // gets another turn.
  auto click = [](const char* name, int times = 1) {
    return [name, times](skin::Window& b) {
      for (int i = 0; i < times; ++i) b.form()->Click(name);
    };
  };
  const std::vector<Case> cases = {
      {"confirm", click("confirm_btn"), kBoxConfirm, {"confirm_btn"}},
      {"cancel", click("cancel_btn"), kBoxCancel, {"cancel_btn"}},
      {"close button", click("close_btn"), kBoxClosed, {"close_btn"}},
      {"double click", click("confirm_btn", 2), kBoxConfirm, {"confirm_btn"}},
      {"confirm then cancel",
       [](skin::Window& b) {
         b.form()->Click("confirm_btn");
         b.form()->Click("cancel_btn");
       },
       kBoxConfirm,
       {"confirm_btn"}},
      {"window manager close", [](skin::Window& b) { b.Close(skin::Window::kSystemClose); }, kBoxClosed, {}},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    // Waits for the previous case's full total first, so its late events cannot be taken for this
    // case's. For the first case expected is 0 and nothing is waited for.
    const size_t before = Events(expected).size();
    EXPECT_EQ(WithBox("tavrins_install_messagebox", c.act, ShowQuitBox), c.result) << c.what;
    // Three impressions, three impression ends, the clicks.
    expected = before + 6 + c.clicks.size();
    // Worked example: with 10 events before, the confirm case expects 10 + 6 + 1 = 17, while the
    // window manager close, which reports no click, expects 16.
    auto all = Events(expected);
    ASSERT_EQ(all.size(), expected) << c.what;
    std::vector<std::string> clicks;
    int imp = 0, imp_end = 0;
    for (size_t i = before; i < all.size(); ++i) {
      const auto& e = all[i];
      EXPECT_EQ(e["card_id"], "quit_install_card") << c.what;
      EXPECT_EQ(e["source_card_id"], "installing_card") << c.what;
      if (e["event_code"] == "dt_clck") {
        clicks.push_back(e["element_id"]);
        if (e["element_id"] == "confirm_btn") {
          EXPECT_TRUE(e.contains("duration_time"));
        }
      }
      imp += e["event_code"] == "dt_imp";
      imp_end += e["event_code"] == "dt_imp_end";
    }
    EXPECT_EQ(clicks, c.clicks) << c.what;
    EXPECT_EQ(imp, 3) << c.what;
    EXPECT_EQ(imp_end, 3) << c.what;
  }
}

TEST_F(BoxTest, ButtonsForEmptyTextsAndTheFeedbackLabel) {
  struct Case {
    const char* confirm;
    const char* cancel;
    bool confirm_shown, cancel_shown;
    int confirm_shift;  // against the two-button layout
  };
  // Negative means not measured yet. The two-button case has to stay first in the list, since its
  // confirm position is the reference for the others.
  int two_button_left = -1;
  for (const Case& c :
       {Case{"退出", "取消", true, true, 0}, Case{"确定", "", true, false, 110}, Case{"", "取消", false, true, 0}}) {
    int confirm_left = 0;
    bool confirm_shown = false, cancel_shown = false;
    std::string confirm_text, label;
    int label_width = 0, label_font = -1;
    WithBox(
        "tavrins_install_messagebox",
        [&](skin::Window& b) {
          // Positions are read below, so the layout is brought up to date first.
          b.form()->DoLayout();
          auto* confirm = b.FindControl("confirm_btn");
          confirm_left = confirm->pos().left;
          confirm_shown = confirm->IsShown();
          confirm_text = confirm->GetText();
          cancel_shown = b.FindControl("cancel_btn")->IsShown();
          label = b.FindControl("feedback_label")->GetText();
          label_width = b.FindControl("feedback_label")->pos().Width();
          label_font = b.FindControl("feedback_label")->font();
          // Ends the modal loop once the values are copied out; the controls are not touched after
          // the box has gone.
          b.Close(kBoxClosed);
        },
        [&] {
          return TinyMessageBox::Show(nullptr, "removeable_tip_card", "custom_install_card", "安装建议", "内容", kGroup,
                                      c.confirm, c.cancel);
        });
    EXPECT_EQ(confirm_shown, c.confirm_shown) << c.confirm << "/" << c.cancel;
    EXPECT_EQ(cancel_shown, c.cancel_shown) << c.confirm << "/" << c.cancel;
    if (two_button_left < 0) two_button_left = confirm_left;
    // A hidden confirm button has no meaningful text or position to compare, so the third case
    // skips this. In the second case confirm must sit 110 to the right of where the first case
    // found it.
    if (c.confirm_shown) {
      EXPECT_EQ(confirm_text, c.confirm);
      EXPECT_EQ(confirm_left, two_button_left + c.confirm_shift) << c.confirm << "/" << c.cancel;
    }
    EXPECT_EQ(label, "加群反馈：123456789");
    // The nine-digit number fits: no ellipsis.
    TTF_Font* font = skin::OpenFont({"微软雅黑", 14, false, false});
    ASSERT_NE(font, nullptr);
    // Starts as -1, so this also fails if the steps never ran on a box.
    EXPECT_EQ(label_font, 2);
    EXPECT_EQ(skin::EllipsizeEnd(font, label, label_width), label);
  }
}

// The label and the icon each open the link without ending the modal loop, so the cancel click is
// what closes the box and gives the result.
TEST_F(BoxTest, FeedbackLabelOpensTheJoinLinkAndTheBoxStays) {
  Uploads uploads;
  const size_t opened_before = Opened().size();
  int result = WithBox(
      "tavrins_install_messagebox",
      [](skin::Window& b) {
        EXPECT_TRUE(b.form()->Click("feedback_label"));
        EXPECT_TRUE(b.form()->Click("feedback_icon"));
        EXPECT_TRUE(b.IsAlive());
        b.form()->Click("cancel_btn");
      },
      ShowQuitBox);
  EXPECT_EQ(result, kBoxCancel);
  // The script writes its line in a process of its own, so the list can lag behind the clicks;
  // this allows about 5 seconds for both lines to appear.
  for (int i = 0; i < 100 && Opened().size() < opened_before + 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto opened = Opened();
  ASSERT_EQ(opened.size(), opened_before + 2);
  EXPECT_EQ(opened[opened_before], kGroup.link);
  // Two clicks within the minute: one package.
  EXPECT_EQ(uploads.CountOnceDone(), 1u);
}

// Each button is tried with the diagnosis option left on and switched off, except close, which is
// tried once. The option decides both the reported setup value and whether a package is made; the
// button decides the result and the page opened.
TEST_F(BoxTest, FeedbackBoxJoinAndForumWithAndWithoutDiagnosis) {
  struct Case {
    const char* button;
    bool keep_option;
    int result;
    const char* setup;
    const char* opened_prefix;
    size_t uploads;
  };
  for (const Case& c : {Case{"joinkc_btn", true, kBoxConfirm, "enable", "https://kc.example.test/join?g=", 1},
                        Case{"joinkc_btn", false, kBoxConfirm, "disable", "https://kc.example.test/join?g=", 0},
                        Case{"forum_btn", true, kBoxCancel, "enable", "https://support.example.test/product/", 1},
                        Case{"forum_btn", false, kBoxCancel, "disable", "https://support.example.test/product/", 0},
                        Case{"close_btn", true, kBoxClosed, nullptr, nullptr, 0}}) {
    // Created anew for each case, so the count starts at zero and the previous case's hook is
    // already gone.
    Uploads uploads;
    const size_t opened_before = Opened().size();
    const size_t events_before = CardEvents("install_feedback_tip_card", 0).size();
    std::string content;
    int result = WithBox(
        "tavrins_install_feedback_box",
        [&](skin::Window& b) {
          content = b.FindControl("content_label")->GetText();
          // The option starts switched on, so one click turns it off; this has to come before the
          // button that closes the box.
          if (!c.keep_option) b.form()->Click("diagnosis_option");
          b.form()->Click(c.button);
          b.form()->Click(c.button);  // the double click reports once
        },
        [] { return FeedbackTipBox::Show(nullptr, "installing_card", kGroup); });
    EXPECT_EQ(result, c.result) << c.button;
    EXPECT_EQ(content, "若您在使用过程中遇到问题，请加入官方KC群：123456789，工作人员将会为您解决问题。");
    EXPECT_EQ(uploads.CountOnceDone(), c.uploads) << c.button << " " << c.keep_option;
    if (c.opened_prefix) {
      for (int i = 0; i < 100 && Opened().size() <= opened_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      auto opened = Opened();
      ASSERT_EQ(opened.size(), opened_before + 1) << c.button;
      // Searching backwards from position 0 can match only at the start, which makes this a
      // starts-with test.
      EXPECT_EQ(opened.back().rfind(c.opened_prefix, 0), 0u) << opened.back();
      if (std::string(c.button) == "forum_btn") {
        // The support page carries the package path (or the summary) percent-encoded.
        const std::string expect = c.keep_option ? "tavrins%2Fdiagnosis%2F" : "code-";
        // %7C is an encoded '|' and %2F an encoded '/'. With the option kept, the text looked for
        // is customInfo=tavrins-install%7Ctavrins%2Fdiagnosis%2F; without it,
        // customInfo=tavrins-install%7Ccode-.
        EXPECT_NE(opened.back().find("customInfo=tavrins-install%7C" + expect), std::string::npos) << opened.back();
      }
    }
    // Six events besides the one click. The total is the same when the option was switched off, so
    // that click must not add an event of its own.
    auto all = CardEvents("install_feedback_tip_card", events_before + 6 + 1);
    ASSERT_EQ(all.size(), events_before + 6 + 1) << c.button;
    std::vector<json> clicks;
    for (size_t i = events_before; i < all.size(); ++i) {
      EXPECT_EQ(all[i]["source_card_id"], "installing_card");
      if (all[i]["event_code"] == "dt_clck") clicks.push_back(all[i]);
    }
    ASSERT_EQ(clicks.size(), 1u) << c.button;
    EXPECT_EQ(clicks[0]["element_id"], c.button);
    // The close case has no setup value to compare.
    if (c.setup) {
      EXPECT_EQ(clicks[0]["setup"], c.setup);
    }
  }
}

}  // namespace
