// Toolkit services beyond layouts, on SDL's off-screen driver: owned payloads, tasks, the
// keyboard's Esc and Enter, the hand cursor over links, the folder picker and end ellipsis.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_ttf.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "skin/painter.h"
#include "skin/window.h"
#include "skin_fixture.h"

namespace {

// Creates windows, posts payloads, tasks or SDL events to them, pumps the toolkit loop until its
// queue is drained, and then compares what the window recorded. BoxWindow's overrides append click
// names and string payloads to public vectors, so a test reads them only after the loop has
// dispatched the posts. The suite set-up installs the skin and starts the toolkit once, ahead of
// the first window. The ellipsis and look tests share that set-up but work on a font or a bare
// form.
class BoxWindow : public skin::Window {
 public:
  explicit BoxWindow(std::string skin = "tavrin_install_messagebox.xml", std::string def = "confirm_btn")
      : skin_(std::move(skin)), default_(std::move(def)) {}
  std::string GetWindowClassName() const override { return "tavrins_additions_test"; }
  std::string GetSkinFile() const override { return skin_; }
  std::string GetDefaultButton() const override { return default_; }
  void OnNotify(const skin::Notify& n) override {
    if (n.type == "click") clicks.push_back(n.name);
    if (on_notify) on_notify(n);
  }
  bool OnPayloadMessage(uint32_t msg, skin::MessagePayload& p) override {
    // Only string payloads are recorded, as the id in decimal, a colon and the text; a payload of
    // another type, such as Counted, leaves the list alone.
    if (auto* v = skin::PayloadAs<std::string>(p)) payloads.push_back(std::to_string(msg) + ":" + *v);
    return true;
  }
  // Tries the ids 1 to 999 and returns the one whose SDL window carries this object in its "skin"
  // data. 0 means that no window matched, for instance before Create.
  uint32_t SdlId() const {
    for (uint32_t id = 1; id < 1000; ++id)
      if (SDL_Window* w = SDL_GetWindowFromID(id); w && SDL_GetWindowData(w, "skin") == this) return id;
    return 0;
  }
  std::vector<std::string> clicks, payloads;
  std::function<void(const skin::Notify&)> on_notify;

 private:
  std::string skin_, default_;
};

// Counts its live instances, to see that every payload is freed exactly once.
struct Counted : skin::MessagePayload {
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  ~Counted() override { --alive; }
};

class AdditionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // SDL reads this variable when its video part starts, so it must be set before InitToolkit.
    // The final 1 replaces a value already in the environment.
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    skin::SetResourceZip(skintest::BuiltSkin());
    std::string err;
    ASSERT_TRUE(skin::InitToolkit(&err)) << err;
  }
  // Runs the loop until its queue has stayed empty for `rounds` checks.
  static void PumpFor(int rounds) {
    int idle = 0;
    skin::RunLoopUntil([&] {
      // With a null buffer SDL_PeepEvents only counts the waiting events and leaves them queued,
      // so the check takes nothing from the loop.
      if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0) idle = 0;
      else ++idle;
      // One waiting event resets the count, so the empty checks must be consecutive: PumpFor(3)
      // ends on the fourth in a row. This leaves time for events that handlers post themselves.
      return idle > rounds;
    });
  }
  // Queues a key press without a real keyboard. SDL copies the event, so the local may go out of
  // scope; the window reacts only when the loop is pumped.
  static void Key(uint32_t window_id, SDL_Keycode key) {
    SDL_Event e{};
    e.type = SDL_KEYDOWN;
    e.key.windowID = window_id;
    e.key.keysym.sym = key;
    SDL_PushEvent(&e);
  }
};

TEST_F(AdditionsTest, PayloadsReachTheWindowOrAreFreedWithItsPosts) {
  ASSERT_EQ(Counted::alive, 0);
  auto w = std::make_unique<BoxWindow>();
  ASSERT_TRUE(w->Create(nullptr, "Tavrins"));
  ASSERT_TRUE(w->PostMessage(0x500, skin::MakePayload(std::string("first"))));
  // The worker gets the handle by value, not the window. Joining it before the pump fixes the
  // order: "first" is queued before "second".
  std::thread([h = w->handle()] {
    ASSERT_TRUE(skin::Window::PostTo(h, 0x501, skin::MakePayload(std::string("second"))));
  }).join();
  PumpFor(3);
  // 0x500 is 1280 and 0x501 is 1281 in decimal. The fixed order also checks that posts from two
  // threads arrive in the order they were queued.
  EXPECT_EQ(w->payloads, (std::vector<std::string>{"1280:first", "1281:second"}));

  // Still queued when the window goes: freed with it, tasks not run.
  const auto handle = w->handle();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(w->PostMessage(0x502, std::make_unique<Counted>()));
  bool ran = false;
  ASSERT_TRUE(w->PostTask([&ran] { ran = true; }));
  EXPECT_EQ(Counted::alive, 5);
  // The count is checked straight after this, with no pumping in between, so the window's
  // destruction itself must free the five payloads.
  w.reset();
  EXPECT_EQ(Counted::alive, 0);
  // Posted to a window that is gone: freed when dispatched.
  ASSERT_TRUE(skin::Window::PostTo(handle, 0x504, std::make_unique<Counted>()));
  // The post to the old handle is accepted and keeps its payload alive; the pump below is what
  // releases it.
  EXPECT_EQ(Counted::alive, 1);
  PumpFor(3);
  EXPECT_EQ(Counted::alive, 0);
  // Checked after the last pump, so a task that ran late, after its window had gone, would be
  // caught too.
  EXPECT_FALSE(ran);
}

TEST_F(AdditionsTest, TasksRunOnTheWindowThreadWhileItLives) {
  BoxWindow w;
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  const auto me = std::this_thread::get_id();
  std::thread::id ran_on;
  // The worker is joined before ShowModal starts, so the task waits in the queue until the modal
  // loop runs it. Close(3) inside the task then ends that loop and supplies its result.
  std::thread([&] { w.PostTask([&] { ran_on = std::this_thread::get_id(); w.Close(3); }); }).join();
  EXPECT_EQ(w.ShowModal(), 3);
  EXPECT_EQ(ran_on, me);
}

// Esc gives what the close button gives (its click, so the window's close rules run); Enter
// presses the default button, and neither acts on a hidden or disabled one.
TEST_F(AdditionsTest, EscapeAndEnterPressTheirButtons) {
  struct Case {
    const char* what;
    SDL_Keycode key;
    std::function<void(BoxWindow&)> prepare;
    // The click names expected, in order; an empty list means that the key must do nothing.
    std::vector<std::string> clicks;
  };
  const std::vector<Case> cases = {
      {"esc", SDLK_ESCAPE, nullptr, {"close_btn"}},
      {"enter", SDLK_RETURN, nullptr, {"confirm_btn"}},
      {"keypad enter", SDLK_KP_ENTER, nullptr, {"confirm_btn"}},
      {"enter, confirm hidden", SDLK_RETURN, [](BoxWindow& w) { w.FindControl("confirm_btn")->SetVisible(false); }, {}},
      {"enter, confirm disabled", SDLK_RETURN, [](BoxWindow& w) { w.FindControl("confirm_btn")->SetEnabled(false); }, {}},
      {"esc, close disabled", SDLK_ESCAPE, [](BoxWindow& w) { w.FindControl("close_btn")->SetEnabled(false); }, {}},
      {"other key", SDLK_a, nullptr, {}},
  };
  for (const auto& c : cases) {
    // Each case gets a new window, so recorded clicks and hidden or disabled buttons do not carry
    // over to the next.
    BoxWindow w;
    ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
    // Cases that need no preparation hold an empty function, and calling one would throw.
    if (c.prepare) c.prepare(w);
    Key(w.SdlId(), c.key);
    PumpFor(3);
    EXPECT_EQ(w.clicks, c.clicks) << c.what;
  }
  // A window without a default button ignores Enter.
  BoxWindow plain("tavrin_install_messagebox.xml", "");
  ASSERT_TRUE(plain.Create(nullptr, "Tavrins"));
  Key(plain.SdlId(), SDLK_RETURN);
  PumpFor(3);
  EXPECT_TRUE(plain.clicks.empty());
}

TEST_F(AdditionsTest, HandCursorOverLinksOnly) {
  BoxWindow w;
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  // The positions are read below before the loop has run, so the layout is forced here.
  w.form()->DoLayout();
  auto centre = [&](const char* name) {
    const auto& r = w.FindControl(name)->pos();
    return std::pair{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  };
  struct Case {
    const char* over;
    bool hand;
  };
  for (const Case& c : {Case{"feedback_label", true}, Case{"confirm_btn", false}, Case{"feedback_icon", true},
                        Case{"content_label", false}}) {
    auto [x, y] = centre(c.over);
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = w.SdlId();
    e.motion.x = x;
    e.motion.y = y;
    SDL_PushEvent(&e);
    PumpFor(2);
    EXPECT_EQ(w.ShowsHandCursor(), c.hand) << c.over;
  }
  // A disabled link shows no hand.
  w.FindControl("feedback_label")->SetEnabled(false);
  // Asks the form directly instead of sending a motion event, at the same point that gave a hand
  // while the link was enabled.
  auto [x, y] = centre("feedback_label");
  EXPECT_FALSE(w.form()->IsLinkAt(x, y));
}

TEST_F(AdditionsTest, SingleLineTextEndsInEllipsisWhenItDoesNotFit) {
  TTF_Font* font = skin::OpenFont({"微软雅黑", 14, false, false});
  ASSERT_NE(font, nullptr);
  // Measures the whole string in the font, so the limits below follow from the font in use rather
  // than from fixed pixel numbers.
  auto width = [&](const std::string& t) {
    int w = 0, h = 0;
    TTF_SizeUTF8(font, t.c_str(), &w, &h);
    return w;
  };
  const std::string text = "加群反馈：123456789";
  const int full = width(text);
  struct Case {
    int width;
    bool whole;
  };
  // The limits sit on the edges: the exact width still fits, one pixel less does not, and the
  // width of "…" leaves room for the ellipsis alone.
  for (const Case& c : {Case{full, true}, Case{full + 20, true}, Case{full - 1, false}, Case{full / 2, false},
                        Case{width("…"), false}}) {
    std::string out = skin::EllipsizeEnd(font, text, c.width);
    if (c.whole) {
      EXPECT_EQ(out, text) << c.width;
    } else {
      // The ellipsis is three bytes in UTF-8. The check guards the subtraction below, which would
      // wrap round on a shorter string.
      ASSERT_GE(out.size(), 3u) << c.width;
      EXPECT_EQ(out.substr(out.size() - 3), "…") << c.width;
      EXPECT_LE(width(out), c.width);
      EXPECT_EQ(text.rfind(out.substr(0, out.size() - 3), 0), 0u) << "a start of the text, cut between characters";
    }
  }
  // One pixel cannot hold even the ellipsis, so the result is empty rather than too wide.
  EXPECT_EQ(skin::EllipsizeEnd(font, text, 1), "");

  // Painted: a label too narrow for its text differs from one with the end cut off blindly.
  auto f = skintest::ParseXml(R"(<Window size="120,30"><Font id="0" name="微软雅黑" size="14"/>
    <HorizontalLayout><Label name="a" width="100" text="加群反馈：1234567890123" font="0" textcolor="#ff000000"/>
    <Label name="b" width="20"/></HorizontalLayout></Window>)");
  ASSERT_TRUE(f);
  SDL_Surface* s = f->Render();
  ASSERT_NE(s, nullptr);
  // The ellipsis' dots sit at the right end of the label's box, on the text's middle line.
  bool dark_near_end = false;
  // Scans the last 15 pixels of the 100 pixel label, on rows 12 to 21; one dark pixel is enough.
  for (int x = 85; x < 100; ++x)
    for (int y = 12; y < 22; ++y)
      if (skintest::Near(skintest::Pixel(s, x, y), 0xFF000000, 140)) dark_near_end = true;
  EXPECT_TRUE(dark_near_end);
  f->FindControl("a")->SetEndEllipsis(false);
  f->FindControl("a")->SetText("");
  s = f->Render();
  bool any = false;
  // Row 16 lies inside the band scanned above. With the text emptied it must hold no dark pixel,
  // which ties the earlier dots to the text.
  for (int x = 0; x < 100; ++x)
    if (skintest::Near(skintest::Pixel(s, x, 16), 0xFF000000, 140)) any = true;
  EXPECT_FALSE(any);
}

TEST_F(AdditionsTest, RunTimeLookChanges) {
  auto f = skintest::LoadSkin("tavrin_install_messagebox.xml");
  ASSERT_TRUE(f);
  auto* confirm = f->FindControl("confirm_btn");
  const int before = confirm->pos().left;
  confirm->SetPadding({130, 0, 0, 0});
  f->DoLayout();
  // The new left padding is 130 and the move is 110, which fits a padding of 20 in the skin. The
  // position changes only with DoLayout.
  EXPECT_EQ(confirm->pos().left, before + 110);
  auto* title = f->FindControl("title_label");
  title->SetBkColor(0xFFFF0000);
  title->SetFont(2);
  EXPECT_EQ(title->bk_color(), 0xFFFF0000u);
  EXPECT_EQ(title->font(), 2);
  SDL_Surface* s = f->Render();
  EXPECT_TRUE(skintest::Near(skintest::Pixel(s, title->pos().left + 1, title->pos().top + 1), 0xFFFF0000));
}

}  // namespace
