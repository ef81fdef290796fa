// Pixel facts of rendered layouts and the text machinery behind them.
#include <SDL_ttf.h>
#include <gtest/gtest.h>

#include <thread>

#include "skin/painter.h"
#include <SDL_image.h>

#include "skin_fixture.h"
#include "support/temp_prefix.h"

using skintest::Near;
using skintest::Pixel;

namespace {

// Pixels inside `r` that differ clearly from `bg`.
int InkCount(SDL_Surface* s, const skin::Rect& r, uint32_t bg) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x)
      if (skintest::ColorDistance(Pixel(s, x, y), bg) > 60) ++n;
  return n;
}

TEST(Fonts, ChineseFaceFallsBackToAnInstalledCjkFont) {
  auto f = skin::ResolveFont("微软雅黑", false);
  ASSERT_TRUE(f);
  TTF_Init();
  TTF_Font* font = skin::OpenFont({"微软雅黑", 16, false, false});
  ASSERT_NE(font, nullptr);
  for (char32_t cp : {U'安', U'装', U'协', U'议'}) EXPECT_TRUE(TTF_GlyphIsProvided32(font, cp)) << uint32_t(cp);
  // Bold without a bold face is drawn emboldened, not dropped.
  EXPECT_NE(skin::OpenFont({"微软雅黑", 18, true, false}), nullptr);
}

TEST(Fonts, LinesBreakBetweenChineseCharactersAndAtLatinSpaces) {
  TTF_Init();
  TTF_Font* font = skin::OpenFont({"微软雅黑", 16, false, false});
  ASSERT_NE(font, nullptr);
  struct Case {
    const char* text;
    int width;
    bool wrap;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"安装位置", 1000, true, {"安装位置"}},
      {"安装位置", 40, true, {"安装", "位置"}},
      {"hello world", 60, true, {"hello", "world"}},
      {"a\nb", 1000, false, {"a", "b"}},
      {"安装位置", 40, false, {"安装位置"}},
      {"", 100, true, {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(skin::BreakLines(font, c.text, c.width, c.wrap), c.lines);
  }
  // Every line of a long message fits its box.
  auto lines = skin::BreakLines(font, "该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流畅的体验",
                                400, true);
  EXPECT_GT(lines.size(), 1u);
  for (const auto& l : lines) {
    int w = 0, h = 0;
    TTF_SizeUTF8(font, l.c_str(), &w, &h);
    EXPECT_LE(w, 400) << l;
  }
  // A number among Chinese text moves to the next line whole rather than being cut.
  auto width = [&](const char* s) {
    int w = 0, h = 0;
    TTF_SizeUTF8(font, s, &w, &h);
    return w;
  };
  const int box = width("请加入KC群：1234567");
  ASSERT_LE(width("123456789，工作"), box);
  EXPECT_EQ(skin::BreakLines(font, "请加入KC群：123456789，工作", box, true),
            (std::vector<std::string>{"请加入KC群：", "123456789，工作"}));
  const int narrow = width("请加入K");
  ASSERT_GE(narrow, width("KC群"));
  EXPECT_EQ(skin::BreakLines(font, "请加入KC群", narrow, true), (std::vector<std::string>{"请加入", "KC群"}));
}

TEST(Render, InstallWindowPixelFacts) {
  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  SDL_Surface* s = f->Render();
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->w, 664);
  ASSERT_EQ(s->h, 480);
  // Round corners are transparent, the body is opaque.
  EXPECT_EQ(Pixel(s, 0, 0) >> 24, 0u);
  EXPECT_EQ(Pixel(s, 663, 479) >> 24, 0u);
  EXPECT_EQ(Pixel(s, 332, 470) >> 24, 255u);
  // The disabled install button draws its grey picture.
  auto* btn = f->FindControl("install_btn");
  const skin::Rect b = btn->pos();
  EXPECT_TRUE(Near(Pixel(s, b.left + 30, b.top + 4), 0xFFE6E6E6)) << std::hex << Pixel(s, b.left + 30, b.top + 4);
  // Its text is there, in the disabled colour.
  EXPECT_GT(InkCount(s, b, 0xFFE6E6E6), 40);
  btn->SetEnabled(true);
  s = f->Render();
  // The normal picture: blue, lighter at the top.
  EXPECT_TRUE(Near(Pixel(s, b.left + 30, b.top + 4), 0xFF3399FF)) << std::hex << Pixel(s, b.left + 30, b.top + 4);
  EXPECT_TRUE(Near(Pixel(s, b.left + 74, b.top + 38), 0xFF0080FF, 24)) << std::hex << Pixel(s, b.left + 74, b.top + 38);
  // Chinese text of the agreement link is drawn (blue ink on white).
  const skin::Rect link = f->FindControl("agreement_label")->pos();
  EXPECT_GT(InkCount(s, link, 0xFFFFFFFF), 60);
  // The unchecked option shows its box picture; a missing picture leaves the background.
  const skin::Rect opt = f->FindControl("authorize_option")->pos();
  EXPECT_TRUE(Near(Pixel(s, opt.left + 8, opt.top + 8), 0xFFFFFFFF));
  EXPECT_TRUE(Near(Pixel(s, opt.left + 1, opt.top + 8), 0xFFBFBFBF, 40));
  f->Find<skin::Option>("authorize_option")->Selected(true);
  s = f->Render();
  EXPECT_TRUE(Near(Pixel(s, opt.left + 2, opt.top + 8), 0xFF0080FF, 30));
}

// The first window's canvas may be memory faulted in ahead on another thread; what is drawn
// into it must be what a canvas of its own gets, and memory of another size is left for the
// form it fits.
TEST(Render, PreparedCanvasMemoryDrawsTheSamePixels) {
  auto own = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(own);
  SDL_Surface* expected = own->Render();
  ASSERT_NE(expected, nullptr);

  std::thread([] { skin::Form::PrepareCanvasMemory({664, 480}); }).join();
  auto box = skintest::LoadSkin("tavrin_install_messagebox.xml");
  ASSERT_TRUE(box);
  ASSERT_NE(box->size(), (skin::Size{664, 480}));
  SDL_Surface* other = box->Render();
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->flags & SDL_PREALLOC) << "a form of another size took the memory";

  auto prepared = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(prepared);
  SDL_Surface* s = prepared->Render();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->flags & SDL_PREALLOC) << "the form of that size drew into memory of its own";
  EXPECT_FALSE(expected->flags & SDL_PREALLOC);
  ASSERT_EQ(s->w, expected->w);
  ASSERT_EQ(s->h, expected->h);
  int differing = 0;
  for (int y = 0; y < s->h; ++y)
    for (int x = 0; x < s->w; ++x)
      if (Pixel(s, x, y) != Pixel(expected, x, y)) ++differing;
  EXPECT_EQ(differing, 0);
  // Drawn again after a change, into the same memory.
  prepared->FindControl("install_btn")->SetEnabled(true);
  own->FindControl("install_btn")->SetEnabled(true);
  s = prepared->Render();
  expected = own->Render();
  const skin::Rect b = prepared->FindControl("install_btn")->pos();
  EXPECT_EQ(Pixel(s, b.left + 30, b.top + 4), Pixel(expected, b.left + 30, b.top + 4));
}

TEST(Render, ProgressFillsItsShare) {
  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  f->FindControl("install_start_card")->SetVisible(false);
  f->FindControl("installing_card")->SetVisible(true);
  auto* bar = f->Find<skin::Progress>("installing_progress");
  ASSERT_NE(bar, nullptr);
  struct Case {
    int value;
    int expect_value;
  };
  for (Case c : {Case{-5, 0}, Case{0, 0}, Case{59, 59}, Case{100, 100}, Case{250, 100}}) {
    bar->SetValue(c.value);
    EXPECT_EQ(bar->value(), c.expect_value);
  }
  bar->SetValue(50);
  SDL_Surface* s = f->Render();
  const skin::Rect r = bar->pos();
  const int y = r.top + 3;
  EXPECT_TRUE(Near(Pixel(s, r.left + r.Width() / 4, y), 0xFF0080FF));
  EXPECT_TRUE(Near(Pixel(s, r.left + r.Width() * 3 / 4, y), 0xFFE6E6E6));
}

TEST(Render, CarouselPictureAsDisplayBackground) {
  auto f = skintest::LoadSkin("tavrin_install_ui.xml");
  ASSERT_TRUE(f);
  auto* display = f->FindControl("display_card");
  SDL_Surface* s = f->Render();
  const uint32_t before = Pixel(s, 200, 300);
  display->SetBkImage("img/carousel_2.png");
  s = f->Render();
  EXPECT_GT(skintest::ColorDistance(Pixel(s, 200, 300), before), 60);
  // An absent picture leaves the control as it was (no crash, nothing drawn).
  display->SetBkImage("img/no_such_picture.png");
  s = f->Render();
  EXPECT_EQ(Pixel(s, 200, 300), before);
}

TEST(Render, PictureFromAnAbsolutePathOnDisk) {
  // Downloaded pictures (app icons) are files, not skin entries.
  auto f = skintest::LoadSkin("tavrin_install_sdk_ui.xml");
  ASSERT_TRUE(f);
  testsupport::TempDir dir;
  SDL_Surface* red = SDL_CreateRGBSurfaceWithFormat(0, 8, 8, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_FillRect(red, nullptr, 0xFFFF0000);
  const auto file = dir.path() / "app.png";
  ASSERT_EQ(IMG_SavePNG(red, file.c_str()), 0);
  SDL_FreeSurface(red);
  auto* icon = f->FindControl("app_label");
  icon->SetBkImage(file.string());
  SDL_Surface* s = f->Render();
  EXPECT_TRUE(Near(Pixel(s, icon->pos().left + 52, icon->pos().top + 52), 0xFFFF0000));
}

TEST(Render, SetAttributeByName) {
  auto f = skintest::LoadSkin("tavrin_install_messagebox.xml");
  ASSERT_TRUE(f);
  std::string err;
  EXPECT_TRUE(f->SetControlAttribute("content_label.text=检测到有另一安装进程运行中。", &err)) << err;
  EXPECT_EQ(f->FindControl("content_label")->GetText(), "检测到有另一安装进程运行中。");
  EXPECT_TRUE(f->SetControlAttribute("cancel_btn.visible=false", &err)) << err;
  EXPECT_FALSE(f->FindControl("cancel_btn")->IsVisible());
  for (const char* bad : {"nodot=1", "content_label.text", "ghost.text=x", "confirm_btn.width=wide"})
    EXPECT_FALSE(f->SetControlAttribute(bad, &err)) << bad;
}

}  // namespace
