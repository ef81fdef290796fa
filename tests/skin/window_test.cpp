// Real toolkit windows on SDL's off-screen video driver: posted messages, timers, close
// hooks, modal boxes, resizing and centring.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "skin/window.h"
#include "skin_fixture.h"
#include "support/temp_prefix.h"

namespace {

// Drives real windows through a subclass whose virtual hooks forward to std::function members, so
// each test scripts its reactions as lambdas. The suite picks the video driver, installs the skin
// and starts the toolkit once. A test then creates a window, queues messages or timers and usually
// enters ShowModal, which runs the hooks until a close is accepted and returns that close's
// result. A hook left unset ignores notifications, reports messages as unhandled and lets the
// window close.
class TestWindow : public skin::Window {
 public:
  explicit TestWindow(std::string skin = "tavrin_install_ui.xml") : skin_(std::move(skin)) {}
  std::string GetWindowClassName() const override { return "tavrins_install_test"; }
  std::string GetSkinFile() const override { return skin_; }
  void InitWindow() override {
    if (on_init) on_init();
  }
  void OnNotify(const skin::Notify& n) override {
    if (on_notify) on_notify(n);
  }
  bool OnCustomMessage(uint32_t msg, uintptr_t w, intptr_t l) override { return on_message ? on_message(msg, w, l) : false; }
  bool OnClose(int result) override { return on_close ? on_close(result) : true; }
  // Counted rather than flagged, so a test can tell one final call from a repeated one.
  void OnFinalMessage() override { ++finals; }

  std::function<void()> on_init;
  std::function<void(const skin::Notify&)> on_notify;
  std::function<bool(uint32_t, uintptr_t, intptr_t)> on_message;
  std::function<bool(int)> on_close;
  int finals = 0;

 private:
  std::string skin_;
};

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Must come before InitToolkit, because SDL reads the variable when its video starts; the last
    // argument replaces a value already in the environment.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    skin::SetResourceZip(skintest::BuiltSkin());
    std::string err;
    ASSERT_TRUE(skin::InitToolkit(&err)) << err;
  }
};

// Order is checked per posting thread only, since how the four threads interleave is up to the
// scheduler.
TEST_F(WindowTest, PostedMessagesArriveOnTheWindowThreadInOrder) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  const auto window_thread = std::this_thread::get_id();
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::vector<int>> got(kThreads);
  bool off_thread = false;
  w.on_message = [&](uint32_t msg, uintptr_t wp, intptr_t lp) {
    if (std::this_thread::get_id() != window_thread) off_thread = true;
    // wp carries the poster's index and lp its running number, so got[2] must end as 0 to 299. The
    // vectors have no lock because the handler is expected to stay on one thread, which off_thread
    // verifies.
    if (msg == 0x410) got[wp].push_back(int(lp));
    else if (msg == 0x412) w.Close(1);
    return msg == 0x410 || msg == 0x412;
  };
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&w, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(w.PostMessage(0x410, uintptr_t(t), i));
    });
  for (auto& p : posters) p.join();
  // Posted after every join, so the closing message is queued behind all 1200 numbered ones and
  // cannot end the loop ahead of them.
  ASSERT_TRUE(w.PostMessage(0x412));
  EXPECT_EQ(w.ShowModal(), 1);
  EXPECT_FALSE(off_thread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), size_t(kEach)) << "thread " << t;
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(got[t][i], i);
  }
  EXPECT_FALSE(w.IsAlive());
  EXPECT_EQ(w.finals, 1);
  // Posting to a closed window is dropped quietly.
  EXPECT_TRUE(w.PostMessage(0x410, 0, 0));
  // The predicate turns true on its fourth call, which gives the loop a few rounds in which a
  // message delivered by mistake would become entry 301 of got[0].
  skin::RunLoopUntil([n = 0]() mutable { return ++n > 3; });
  EXPECT_EQ(got[0].size(), size_t(kEach));
}

TEST_F(WindowTest, TimersTickOnTheirControlUntilKilled) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  auto* close = w.FindControl("close_btn");
  auto* card = w.FindControl("installing_card");
  int ticks_101010 = 0, ticks_1 = 0;
  bool wrong_sender = false;
  w.on_notify = [&](const skin::Notify& n) {
    if (n.type != "timer") return;
    // The timer's id arrives in wparam, and the control it was set on is the sender.
    if (n.wparam == 101010) {
      if (n.sender != close || n.name != "close_btn") wrong_sender = true;
      if (++ticks_101010 == 3) {
        // Killed from inside its own third tick; the second kill returns false because the timer
        // is already gone.
        EXPECT_TRUE(w.KillTimer(close, 101010));
        EXPECT_FALSE(w.KillTimer(close, 101010));
        // A second timer keeps the loop going long enough for a stray tick to show.
        EXPECT_TRUE(w.SetTimer(card, 1, 3));
      }
    } else if (n.wparam == 1) {
      if (n.sender != card) wrong_sender = true;
      // Five ticks at interval 3 outlast several periods of the killed timer's 2, so a survivor
      // would push its count past 3.
      if (++ticks_1 == 5) w.Close(1);
    }
  };
  ASSERT_TRUE(w.SetTimer(close, 101010, 2));
  EXPECT_FALSE(w.SetTimer(nullptr, 3, 10));
  EXPECT_EQ(w.ShowModal(), 1);
  EXPECT_EQ(ticks_101010, 3);
  EXPECT_GE(ticks_1, 5);
  EXPECT_FALSE(wrong_sender);
}

TEST_F(WindowTest, CloseHookCanKeepTheWindowOpen) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  std::vector<int> asked;
  w.on_close = [&](int result) {
    asked.push_back(result);
    return result != 1;  // "locked": the first request is swallowed
  };
  w.on_message = [&](uint32_t msg, uintptr_t, intptr_t) {
    if (msg == 0x500) {
      EXPECT_TRUE(w.IsAlive());
      w.Close(8);
    }
    return true;
  };
  // Refused by the hook with result 1, so the window is still alive when 0x500 arrives and closes
  // it with 8, the value ShowModal returns.
  w.Close(1);
  w.PostMessage(0x500);
  EXPECT_EQ(w.ShowModal(), 8);
  EXPECT_EQ(asked, (std::vector<int>{1, 8}));
  EXPECT_EQ(w.finals, 1);
}

TEST_F(WindowTest, ModalBoxDisablesItsOwnerAndReturnsItsResult) {
  TestWindow owner;
  ASSERT_TRUE(owner.Create(nullptr, "Tavrins"));
  owner.ShowWindow(true);
  TestWindow box("tavrin_install_messagebox.xml");
  bool owner_enabled_during = true;
  // Posting instead of clicking here delays the click until the loop runs, when the owner's
  // disabled state can be sampled.
  box.on_init = [&] { box.PostMessage(0x600); };
  box.on_message = [&](uint32_t msg, uintptr_t, intptr_t) {
    if (msg != 0x600) return false;
    owner_enabled_during = owner.IsInputEnabled();
    EXPECT_TRUE(box.form()->Click("confirm_btn"));
    return true;
  };
  int clicks = 0;
  box.on_notify = [&](const skin::Notify& n) {
    if (n.type == "click" && n.name == "confirm_btn") {
      ++clicks;
      // Disabled before the nested click below, which would otherwise re-enter this handler and
      // raise the count to 2.
      box.FindControl("confirm_btn")->SetEnabled(false);
      box.Close(1);
      EXPECT_FALSE(box.form()->Click("confirm_btn"));  // a second click does nothing
    }
  };
  ASSERT_TRUE(box.Create(&owner, "Tavrins"));
  box.CenterWindow();
  const skin::Rect o = owner.WindowRect(), b = box.WindowRect();
  // Halving an odd sum drops half a pixel, hence the tolerance of 1.
  EXPECT_NEAR((o.left + o.right) / 2, (b.left + b.right) / 2, 1);
  EXPECT_NEAR((o.top + o.bottom) / 2, (b.top + b.bottom) / 2, 1);
  EXPECT_EQ(box.ShowModal(), 1);
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(owner_enabled_during);
  EXPECT_TRUE(owner.IsInputEnabled());
  EXPECT_TRUE(owner.IsAlive());
}

TEST_F(WindowTest, ResizeFollowsTheCardAndStaysWithinMaxInfo) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  EXPECT_EQ(w.ClientSize(), (skin::Size{664, 480}));
  w.FindControl("custom_install_card")->SetVisible(true);
  w.ResizeClient(664, 580);
  EXPECT_EQ(w.ClientSize(), (skin::Size{664, 580}));
  EXPECT_EQ(w.WindowRect().Height(), 580);
  // No loop runs in this test, so layout is requested directly before the edit's position is read.
  w.form()->DoLayout();
  EXPECT_FALSE(w.FindControl("install_path_edit")->pos().Empty());
  w.ResizeClient(664, 700);
  // The requested height of 700 is clamped to 588 while the width is kept.
  EXPECT_EQ(w.ClientSize(), (skin::Size{664, 588}));
  w.ResizeClient(664, 480);
  EXPECT_EQ(w.WindowRect().Height(), 480);
}

TEST_F(WindowTest, CentresOnTheWorkAreaWithoutOwner) {
  TestWindow w("tavrin_install_messagebox.xml");
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  w.CenterWindow();
  SDL_Rect area;
  ASSERT_EQ(SDL_GetDisplayUsableBounds(0, &area), 0);
  const skin::Rect r = w.WindowRect();
  // The box is 464 by 220: in an area 1280 wide starting at 0, left is (1280 - 464) / 2 = 408. The
  // area's own origin is added because it need not be 0.
  EXPECT_NEAR(r.left, area.x + (area.w - 464) / 2, 1);
  EXPECT_NEAR(r.top, area.y + (area.h - 220) / 2, 1);
}

TEST_F(WindowTest, IconScreenshotAndMissingLayout) {
  TestWindow w;
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  std::ifstream in(TAVRINS_ICON_PATH, std::ios::binary);
  std::vector<uint8_t> icon((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(w.SetIcon(icon));
  const uint8_t junk[] = {1, 2, 3, 4};
  EXPECT_FALSE(w.SetIcon(junk));
  testsupport::TempDir dir;
  const auto shot = dir.path() / "shot.png";
  ASSERT_TRUE(w.SaveScreenshot(shot));
  // Decoding the file again proves it is a readable image of the client size, not merely that
  // something was written.
  SDL_Surface* s = IMG_Load(shot.c_str());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->w, 664);
  EXPECT_EQ(s->h, 480);
  SDL_FreeSurface(s);

  TestWindow missing("no_such_layout.xml");
  std::string err;
  EXPECT_FALSE(missing.Create(nullptr, "Tavrins", &err));
  // The error text has to name the layout that could not be loaded.
  EXPECT_NE(err.find("no_such_layout.xml"), std::string::npos);
  EXPECT_FALSE(missing.IsAlive());
}

}  // namespace
