// Toolkit windows on a real X server of their own (Xvfb): class and prefix tag as other
// programs see them, raising by class and tag, shaped corners, the first frame shown at the
// map, and the clipboard.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "skin/first_frame.h"
#include "skin/window.h"
#include "skin/xvfb.h"
#include "skin_fixture.h"

namespace {

class TaggedWindow : public skin::Window {
 public:
  explicit TaggedWindow(std::string cls, std::string skin = "tavrin_install_messagebox.xml")
      : cls_(std::move(cls)), skin_(std::move(skin)) {}
  std::string GetWindowClassName() const override { return cls_; }
  std::string GetSkinFile() const override { return skin_; }
  ::Window XId() const {
    for (uint32_t id = 1; id < 1000; ++id)
      if (SDL_Window* w = SDL_GetWindowFromID(id); w && SDL_GetWindowData(w, "skin") == this) {
        SDL_SysWMinfo wm;
        SDL_VERSION(&wm.version);
        if (SDL_GetWindowWMInfo(w, &wm)) return wm.info.x11.window;
      }
    return 0;
  }

 private:
  std::string cls_, skin_;
};

class X11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new skintest::Xvfb();
    ASSERT_TRUE(xvfb_->ok());
    setenv("DISPLAY", xvfb_->display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    skin::SetResourceZip(skintest::BuiltSkin());
    std::string err;
    ASSERT_TRUE(skin::InitToolkit(&err)) << err;
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  static void TearDownTestSuite() {
    if (display_) XCloseDisplay(display_);
    SDL_Quit();
    delete xvfb_;
  }
  static void Pump() {
    int n = 0;
    skin::RunLoopUntil([&] { return ++n > 5; });
  }
  static bool Viewable(::Window w) {
    XWindowAttributes a{};
    XSync(display_, False);
    return XGetWindowAttributes(display_, w, &a) && a.map_state == IsViewable;
  }
  static inline skintest::Xvfb* xvfb_ = nullptr;
  static inline Display* display_ = nullptr;
};

TEST_F(X11Test, ClassAndTagAreSetBeforeTheWindowIsShown) {
  skin::SetWindowTag("/prefixes/one");
  TaggedWindow w("tavrins_tag_test");
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  ::Window x = w.XId();
  ASSERT_NE(x, 0u);
  EXPECT_FALSE(Viewable(x));
  XClassHint hint{};
  ASSERT_TRUE(XGetClassHint(display_, x, &hint));
  EXPECT_STREQ(hint.res_class, "tavrins_tag_test");
  XFree(hint.res_name);
  XFree(hint.res_class);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display_, x, XInternAtom(display_, "_TAVRINS_PREFIX", False), 0, 1024, False,
                               AnyPropertyType, &type, &format, &n, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), n), "/prefixes/one");
  XFree(data);
}

// Only the window of the asked class AND tag comes up; the others stay as they are.
TEST_F(X11Test, RaiseFindsTheWindowOfClassAndTag) {
  skin::SetWindowTag("/prefixes/a");
  TaggedWindow a("tavrins_raise_test");
  ASSERT_TRUE(a.Create(nullptr, "A"));
  skin::SetWindowTag("/prefixes/b");
  TaggedWindow b("tavrins_raise_test");
  ASSERT_TRUE(b.Create(nullptr, "B"));
  TaggedWindow other_class("tavrins_other_class");
  ASSERT_TRUE(other_class.Create(nullptr, "C"));
  Pump();
  struct Case {
    const char* cls;
    const char* tag;
    bool found;
    bool a_up, b_up, c_up;
  };
  const Case cases[] = {
      {"tavrins_raise_test", "/prefixes/none", false, false, false, false},
      {"tavrins_no_such_class", "/prefixes/b", false, false, false, false},
      {"tavrins_raise_test", "/prefixes/b", true, false, true, false},
      {"tavrins_raise_test", "/prefixes/a", true, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(skin::RaiseWindowByClassAndTag(c.cls, c.tag), c.found) << c.cls << " " << c.tag;
    Pump();
    EXPECT_EQ(Viewable(a.XId()), c.a_up) << c.tag;
    EXPECT_EQ(Viewable(b.XId()), c.b_up) << c.tag;
    EXPECT_EQ(Viewable(other_class.XId()), c.c_up) << c.tag;
  }
}

TEST_F(X11Test, RoundCornersAreCutOutOfTheWindowShape) {
  TaggedWindow w("tavrins_shape_test");
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  w.ShowWindow(true);
  Pump();
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display_, w.XId(), ShapeBounding, &count, &ordering);
  ASSERT_NE(rects, nullptr);
  auto inside = [&](int x, int y) {
    for (int i = 0; i < count; ++i)
      if (x >= rects[i].x && x < rects[i].x + rects[i].width && y >= rects[i].y && y < rects[i].y + rects[i].height)
        return true;
    return false;
  };
  const int W = 464, H = 220;  // the message box, corners of radius 4
  struct Case {
    int x, y;
    bool in;
  };
  for (const Case& c :
       {Case{0, 0, false}, Case{W - 1, 0, false}, Case{0, H - 1, false}, Case{W - 1, H - 1, false}, Case{0, 1, false},
        Case{1, 1, true}, Case{4, 0, true}, Case{0, 4, true}, Case{W / 2, H / 2, true}, Case{W - 1, H / 2, true},
        Case{W / 2, H - 1, true}, Case{W, H / 2, false}})
    EXPECT_EQ(inside(c.x, c.y), c.in) << c.x << "," << c.y;
  XFree(rects);
}

// Pixels of `frame` that differ from the form's own picture, among those the form paints
// opaque (the cut corners are undefined on the server).
size_t DiffersFromForm(const skintest::Frame& frame, skin::Form& form, size_t* compared) {
  SDL_Surface* picture = form.Render();
  *compared = 0;
  if (!picture || picture->w != frame.width || picture->h != frame.height) return size_t(-1);
  size_t differ = 0;
  SDL_LockSurface(picture);
  for (int y = 0; y < frame.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(picture->pixels) +
                                                        size_t(y) * size_t(picture->pitch));
    for (int x = 0; x < frame.width; ++x) {
      if ((row[x] >> 24) != 0xff) continue;
      ++*compared;
      differ += (row[x] & 0xffffff) != frame.At(x, y);
    }
  }
  SDL_UnlockSurface(picture);
  return differ;
}

// The server shows a window's picture the moment it maps it: a window painted only after its
// map shows black first, for as long as its first paint takes.
TEST_F(X11Test, TheFirstFrameAtTheMapIsTheDrawnSkin) {
  struct Case {
    const char* cls;
    const char* layout;
  };
  const Case cases[] = {
      {"tavrins_frame_install", "tavrin_install_ui.xml"},
      {"tavrins_frame_sdk", "tavrin_install_sdk_ui.xml"},
      {"tavrins_frame_box", "tavrin_install_messagebox.xml"},
      {"tavrins_frame_feedback", "tavrin_install_feedback_box.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    skintest::FirstFrameWatch watch(xvfb_->display(), c.cls);
    ASSERT_TRUE(watch.ok());
    TaggedWindow w(c.cls, c.layout);
    ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
    w.ShowWindow(true);
    std::optional<skintest::Frame> frame = watch.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(frame.has_value()) << "the window was not mapped through the watch";
    ASSERT_FALSE(frame->pixels.empty());
    EXPECT_GE(frame->Colours(), 16u);
    size_t compared = 0;
    EXPECT_EQ(DiffersFromForm(*frame, *w.form(), &compared), 0u);
    EXPECT_GT(compared, size_t(frame->width) * size_t(frame->height) * 9 / 10);
  }
}

// Shown again after a change while hidden: the map shows the new picture, not the old one.
TEST_F(X11Test, AWindowShownAgainMapsWithItsNewPicture) {
  skintest::FirstFrameWatch watch(xvfb_->display(), "tavrins_frame_again");
  ASSERT_TRUE(watch.ok());
  TaggedWindow w("tavrins_frame_again", "tavrin_install_ui.xml");
  ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
  w.ShowWindow(true);
  std::optional<skintest::Frame> first = watch.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(first.has_value());
  w.ShowWindow(false);
  Pump();
  skin::Control* card = w.FindControl("install_start_card");
  ASSERT_NE(card, nullptr);
  card->SetVisible(false);
  w.form()->DoLayout();
  w.BringToFront();
  std::optional<skintest::Frame> second = watch.Wait(std::chrono::seconds(20), 2);
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->pixels.empty());
  size_t compared = 0;
  EXPECT_EQ(DiffersFromForm(*second, *w.form(), &compared), 0u);
  EXPECT_GT(compared, 0u);
  EXPECT_NE(first->pixels, second->pixels) << "hiding the card changed nothing on the screen";
}

// A message sent to a window just as it goes: the toolkit's wake-up of its loop travels on a
// connection of its own and can reach the server after the window was destroyed on the
// main one. The server's BadWindow answer must not end the process.
TEST_F(X11Test, MessageToAWindowJustGoneDoesNotEndTheProcess) {
  ::Window gone = 0;
  {
    TaggedWindow w("tavrins_gone_test");
    ASSERT_TRUE(w.Create(nullptr, "Tavrins"));
    w.ShowWindow(true);
    Pump();
    gone = w.XId();
    ASSERT_NE(gone, 0u);
  }
  Pump();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = gone;
  ev.xclient.message_type = XInternAtom(display_, "_SDL_WAKEUP", False);
  ev.xclient.format = 8;
  XSendEvent(display_, gone, False, NoEventMask, &ev);
  XSync(display_, False);
  // Still here, and the toolkit still works.
  TaggedWindow after("tavrins_gone_test");
  ASSERT_TRUE(after.Create(nullptr, "Tavrins"));
  after.ShowWindow(true);
  Pump();
  EXPECT_TRUE(Viewable(after.XId()));
}

TEST_F(X11Test, ClipboardRoundTrip) {
  const std::string text =
      "Diagnosis Path: tavrins/diagnosis/2024/01/02/abcd/1.7z\nChannel Id: 7\ncode-0-d0-0-d1-0-d2-0-d3-0";
  ASSERT_TRUE(skin::SetClipboardText(text));
  EXPECT_EQ(skin::GetClipboardText(), text);
  // Another client of the display sees it too. This process owns the selection and answers
  // the request from its event loop, so the loop runs while xclip asks.
  std::string out;
  std::atomic<int> rc{-1};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    rc = skintest::RunCapture({"xclip", "-o", "-selection", "clipboard"}, &out);
    done = true;
  });
  while (!done) {
    SDL_PumpEvents();
    SDL_Delay(5);
  }
  reader.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_EQ(out, text);
}

}  // namespace
