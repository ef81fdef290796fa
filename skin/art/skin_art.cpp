// Draws the installer skin's pictures (and the window icon) at build time.
//   tavrins_skin_art OUT_IMG_DIR ICON_PNG
#include <SDL.h>
#include <SDL_image.h>
#include <SDL_ttf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "skin/painter.h"

namespace {

// Components run from 0 to 1, and the colour is not multiplied by its alpha.
struct RGBA {
  float r, g, b, a;
};

// Takes 0xAARRGGBB: 0x260080FF gives alpha 38/255, about 0.15, with red 0, green about 0.5 and
// blue 1.
RGBA Hex(uint32_t argb) {
  return {((argb >> 16) & 255) / 255.f, ((argb >> 8) & 255) / 255.f, (argb & 255) / 255.f, (argb >> 24) / 255.f};
}

RGBA Mix(RGBA x, RGBA y, float t) {
  // The clamp keeps a gradient at its end colours for points beyond its range.
  t = std::clamp(t, 0.f, 1.f);
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

// A picture in memory, row by row from the top left, that starts fully transparent. Each drawing
// call blends over the earlier ones, so the order of calls decides what lies on top.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), px_(size_t(w) * h, RGBA{0, 0, 0, 0}) {}
  int w() const { return w_; }
  int h() const { return h_; }

  // Paints where `inside` holds (4x4 samples per pixel for smooth edges) with the colour at the point.
  void Shape(const std::function<bool(float, float)>& inside, const std::function<RGBA(float, float)>& color,
             int x0 = 0, int y0 = 0, int x1 = -1, int y1 = -1) {
    // A negative right or lower bound means the canvas edge. The clipping that follows is what
    // lets Blend index the pixels without a check of its own.
    if (x1 < 0) x1 = w_;
    if (y1 < 0) y1 = h_;
    x0 = std::max(0, x0), y0 = std::max(0, y0), x1 = std::min(w_, x1), y1 = std::min(h_, y1);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        // Samples lie at 0.125, 0.375, 0.625 and 0.875 of the pixel in both directions; 8 hits out
        // of 16 give half cover. The colour is taken once, at the pixel's centre, even if the
        // centre itself is outside the shape.
        int hits = 0;
        for (int sy = 0; sy < 4; ++sy)
          for (int sx = 0; sx < 4; ++sx)
            if (inside(x + (sx + 0.5f) / 4, y + (sy + 0.5f) / 4)) ++hits;
        if (hits) Blend(x, y, color(x + 0.5f, y + 0.5f), hits / 16.f);
      }
  }
  void Fill(const std::function<RGBA(float, float)>& color) {
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) Blend(x, y, color(x + .5f, y + .5f), 1);
  }
  // Lays c over the pixel, with its alpha scaled by cover. Half-transparent white over opaque
  // black gives a = 0.5, out = 1 and a grey of 0.5; over an empty pixel the colour stays c. The
  // caller must keep x and y inside the canvas.
  void Blend(int x, int y, RGBA c, float cover) {
    RGBA& d = px_[size_t(y) * w_ + x];
    float a = c.a * cover;
    float out = a + d.a * (1 - a);
    // Both alphas are zero here, and the divisions below would be 0/0.
    if (out <= 0) return;
    d.r = (c.r * a + d.r * d.a * (1 - a)) / out;
    d.g = (c.g * a + d.g * d.a * (1 - a)) / out;
    d.b = (c.b * a + d.b * d.a * (1 - a)) / out;
    d.a = out;
  }
  // cx is the middle of the text, or its left edge when centered is false; cy is the vertical
  // middle either way. TTF_Init must have run. If the font or a surface cannot be had, the picture
  // is left without the text and no error is reported.
  void Text(const std::string& text, int size, bool bold, uint32_t argb, float cx, float cy, bool centered = true) {
    TTF_Font* f = skin::OpenFont({"微软雅黑", size, bold, false});
    if (!f) return;
    // Rendered in white because only the alpha of the glyphs is used; the colour comes from argb
    // in Blend.
    SDL_Surface* s = TTF_RenderUTF8_Blended(f, text.c_str(), SDL_Color{255, 255, 255, 255});
    if (!s) return;
    // Fixes the pixel layout so that the alpha is in the top byte, where the loop reads it.
    SDL_Surface* c = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(s);
    if (!c) return;
    RGBA col = Hex(argb);
    int ox = int(centered ? cx - c->w / 2.f : cx), oy = int(cy - c->h / 2.f);
    SDL_LockSurface(c);
    for (int y = 0; y < c->h; ++y)
      for (int x = 0; x < c->w; ++x) {
        // pitch counts bytes and rows may be padded, so the row step is pitch / 4 pixels and not
        // the width.
        uint32_t p = static_cast<uint32_t*>(c->pixels)[y * (c->pitch / 4) + x];
        float a = (p >> 24) / 255.f;
        int tx = ox + x, ty = oy + y;
        // Text that runs over the canvas edge is cut off there.
        if (a > 0 && tx >= 0 && ty >= 0 && tx < w_ && ty < h_) Blend(tx, ty, col, a);
      }
    SDL_UnlockSurface(c);
    SDL_FreeSurface(c);
  }
  bool Save(const std::filesystem::path& file) const {
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormat(0, w_, h_, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!s) return false;
    auto* out = static_cast<uint32_t*>(s->pixels);
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) {
        const RGBA& p = px_[size_t(y) * w_ + x];
        // Rounds to the nearest step, so 0.5 becomes 128. The shifts below match the surface's
        // ARGB8888 layout.
        auto q = [](float v) { return uint32_t(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
        out[y * (s->pitch / 4) + x] = q(p.a) << 24 | q(p.r) << 16 | q(p.g) << 8 | q(p.b);
      }
    bool ok = IMG_SavePNG(s, file.c_str()) == 0;
    SDL_FreeSurface(s);
    if (!ok) std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return ok;
  }

 private:
  int w_, h_;
  std::vector<RGBA> px_;
};

// Shape predicates.
auto RoundRect(float x0, float y0, float x1, float y1, float r) {
  return [=](float x, float y) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    // Finds the nearest point of the rectangle shrunk by r; only in the corners can it be farther
    // away than r. For a 10 by 10 square with r = 4, the point (1, 1) is measured from (4, 4): 18
    // > 16, so it is outside. r may be at most half the shorter side, or the clamp bounds would
    // cross.
    float cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
  };
}
auto Circle(float cx, float cy, float r) {
  return [=](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; };
}
// The width counts inwards from r: radius 40 and width 3 cover distances 37 to 40.
auto Ring(float cx, float cy, float r, float width) {
  return [=](float x, float y) {
    float d = std::sqrt((x - cx) * (x - cx) + (y - cy) * (y - cy));
    return d <= r && d >= r - width;
  };
}
// A thick polyline.
auto Stroke(std::vector<std::pair<float, float>> pts, float width) {
  // The lambda holds its own copy of the points, so it stays valid after Stroke returns.
  return [=](float x, float y) {
    for (size_t i = 0; i + 1 < pts.size(); ++i) {
      float ax = pts[i].first, ay = pts[i].second, bx = pts[i + 1].first, by = pts[i + 1].second;
      float dx = bx - ax, dy = by - ay;
      // t is the place of the nearest point along the segment. Clamping it to the ends gives round
      // caps and round joints. Neighbouring points must differ, as the squared length is the
      // divisor.
      float t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.f, 1.f);
      float px = ax + t * dx - x, py = ay + t * dy - y;
      // Compares squares to avoid a root: half the width, squared, is width * width / 4.
      if (px * px + py * py <= width * width / 4) return true;
    }
    return false;
  };
}
auto Solid(uint32_t argb) {
  RGBA c = Hex(argb);
  return [c](float, float) { return c; };
}
auto Vertical(uint32_t top, uint32_t bottom, float y0, float y1) {
  RGBA a = Hex(top), b = Hex(bottom);
  // y0 and y1 must differ; above and below them Mix holds the end colours.
  return [=](float, float y) { return Mix(a, b, (y - y0) / (y1 - y0)); };
}
// Averages the progress across and down, counted from the canvas origin. For a shape placed
// elsewhere, w and h are therefore its right and lower edges, as Mark passes them.
auto Diagonal(uint32_t from, uint32_t to, float w, float h) {
  RGBA a = Hex(from), b = Hex(to);
  return [=](float x, float y) { return Mix(a, b, (x / w + y / h) / 2); };
}

const uint32_t kBlue = 0xFF0080FF, kBlueHot = 0xFF3399FF, kBlueDeep = 0xFF0066D6, kGrey = 0xFFD9D9D9;

// Must be set before the first call of the free Save, which main does.
std::filesystem::path g_dir;
bool g_ok = true;
// c.Save stands first so that it runs even after an earlier failure: the other pictures are still
// written, and g_ok stays false.
void Save(const Canvas& c, const std::string& name) { g_ok = c.Save(g_dir / name) && g_ok; }

// The product mark: a rounded tile with a stylised "T" and an orbit.
void Mark(Canvas& c, float x0, float y0, float size, uint32_t from, uint32_t to) {
  float r = size * 0.24f;
  c.Shape(RoundRect(x0, y0, x0 + size, y0 + size, r), Diagonal(from, to, x0 + size, y0 + size));
  // The coordinates below are laid out for a tile of 104 units. At size 104 the factor is 1; at 17
  // it is about 0.16, so the 12-unit strokes become about 2 pixels wide.
  float s = size / 104.f;
  c.Shape(Stroke({{x0 + 30 * s, y0 + 34 * s}, {x0 + 74 * s, y0 + 34 * s}}, 12 * s), Solid(0xFFFFFFFF));
  c.Shape(Stroke({{x0 + 52 * s, y0 + 34 * s}, {x0 + 52 * s, y0 + 76 * s}}, 12 * s), Solid(0xFFFFFFFF));
  c.Shape(Ring(x0 + 52 * s, y0 + 56 * s, 40 * s, 3 * s), Solid(0x66FFFFFF));
  c.Shape(Circle(x0 + 80 * s, y0 + 80 * s, 6 * s), Solid(0xFFFFD24D));
}

void Background(int w, int h, int header, const std::string& name) {
  Canvas c(w, h);
  c.Shape(RoundRect(0, 0, float(w), float(h), 4), Solid(0xFFFFFFFF));
  // The gradient ends in the card's own white, so neither the header's lower edge nor its rounded
  // lower corners show.
  c.Shape(RoundRect(0, 0, float(w), float(header), 4), Vertical(0xFFE3F0FF, 0xFFFFFFFF, 0, float(header)));
  // Soft shapes in the header, fading out towards its lower edge.
  auto fade = [header](uint32_t argb) {
    RGBA col = Hex(argb);
    return [col, header](float, float y) {
      RGBA o = col;
      // Alpha falls in a straight line with y: with a header of 200 it is halved at y = 100 and
      // gone at 200.
      o.a *= std::clamp(1.f - y / float(header), 0.f, 1.f);
      return o;
    };
  };
  // The bounds cut the discs off at the header's edge. Centres near or above the border leave only
  // part of a disc visible: the last one reaches from y = -30 down to 40.
  c.Shape(Circle(w - 70.f, 40.f, 120), fade(0x260080FF), 0, 0, w, header);
  c.Shape(Circle(70.f, header * 0.75f, 90), fade(0x2000B4FF), 0, 0, w, header);
  c.Shape(Circle(w * 0.55f, -30.f, 70), fade(0x186A5CFF), 0, 0, w, header);
  Save(c, name);
}

// Draws the same symbol once per state, each on a fresh transparent canvas, and saves it as the
// base name plus the state. The callback should use the colour it is given, as that is the only
// difference between the files.
void IconButton(const std::string& base, const std::function<void(Canvas&, uint32_t)>& draw) {
  const std::pair<const char*, uint32_t> states[] = {{"normal", 0xFF8C8C8C}, {"hover", 0xFF262626}, {"pushed", 0xFF0080FF}};
  for (auto& [state, color] : states) {
    Canvas c(16, 16);
    draw(c, color);
    Save(c, base + "_" + state + ".png");
  }
}

// A border of 0 means none.
void PillButton(const std::string& name, int w, int h, uint32_t top, uint32_t bottom, uint32_t border = 0,
                bool play = false) {
  Canvas c(w, h);
  // Half the height as radius turns both ends into half circles.
  float r = h / 2.f;
  // The border is a full pill underneath; the filling is inset by one pixel, with a radius smaller
  // by one, and leaves just a rim of it visible.
  if (border) c.Shape(RoundRect(0, 0, float(w), float(h), r), Solid(border));
  float b = border ? 1 : 0;
  c.Shape(RoundRect(b, b, w - b, h - b, r - b), Vertical(top, bottom, 0, float(h)));
  if (play) {
    // A play mark left of the text (the text is padded for it).
    float cx = 30, cy = h / 2.f;
    c.Shape(Circle(cx, cy, 9), Solid(0x40FFFFFF));
    // A triangle pointing right: at x = 27 it reaches 4.8 above and below the middle, and at x =
    // 35 it closes to a point.
    c.Shape([=](float x, float y) { return x >= cx - 3 && x <= cx + 5 && std::abs(y - cy) <= (cx + 5 - x) * 0.6f; },
            Solid(0xFFFFFFFF));
  }
  Save(c, name);
}

void Carousel(int i, uint32_t from, uint32_t to, const std::string& title, const std::string& sub) {
  const int w = 664, h = 355;
  Canvas c(w, h);
  c.Fill(Diagonal(from, to, w, h));
  // Large soft discs and a stylised screen with app tiles.
  c.Shape(Circle(560, 60, 150), Solid(0x1FFFFFFF));
  c.Shape(Circle(90, 330, 120), Solid(0x14FFFFFF));
  c.Shape(RoundRect(380, 80, 600, 230, 10), Solid(0xF2FFFFFF));
  c.Shape(RoundRect(384, 84, 596, 104, 6), Solid(0x22000000));
  for (int k = 0; k < 8; ++k) {
    // Four tiles a row: k = 5 is column 1 of row 1, at x = 448 and y = 170.
    float x = 398.f + (k % 4) * 50, y = 118.f + (k / 4) * 52;
    uint32_t tile[] = {0xFF4DA3FF, 0xFFFF8A4D, 0xFF37C88A, 0xFFB36BFF, 0xFFFFC53D, 0xFF2EC4D6, 0xFFFF5C8A, 0xFF6F7CFF};
    // Shifts the palette by three for each slide, so slide 1 starts with the fourth colour and the
    // slides do not look alike.
    c.Shape(RoundRect(x, y, x + 36, y + 36, 9), Solid(tile[(k + i * 3) % 8]));
  }
  c.Shape(RoundRect(470, 230, 510, 246, 2), Solid(0xCCFFFFFF));
  c.Shape(RoundRect(440, 246, 540, 252, 3), Solid(0xCCFFFFFF));
  c.Text(title, 30, true, 0xFFFFFFFF, 60, 150, false);
  c.Text(sub, 16, false, 0xE6FFFFFF, 60, 196, false);
  Save(c, "carousel_" + std::to_string(i) + ".png");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tavrins_skin_art OUT_IMG_DIR ICON_PNG\n");
    return 2;
  }
  g_dir = argv[1];
  std::error_code ec;
  // The error code is not read; if the folder is missing, the saves fail and g_ok records it.
  std::filesystem::create_directories(g_dir, ec);
  // Needed before any picture with text is drawn.
  if (TTF_Init() != 0) return 1;

  // The first two headers are 355 high on a width of 664, the same size as the carousel pictures.
  Background(664, 480, 355, "bkg_main.png");
  Background(664, 580, 355, "bkg_custom_install.png");
  Background(606, 412, 200, "bkg_sdk_main.png");
  Background(464, 220, 70, "bkg_message.png");
  Background(474, 220, 70, "bkg_feedback.png");

  IconButton("minimum_btn", [](Canvas& c, uint32_t col) { c.Shape(Stroke({{2.5f, 8}, {13.5f, 8}}, 1.6f), Solid(col)); });
  IconButton("close_btn", [](Canvas& c, uint32_t col) {
    c.Shape(Stroke({{3, 3}, {13, 13}}, 1.6f), Solid(col));
    c.Shape(Stroke({{13, 3}, {3, 13}}, 1.6f), Solid(col));
  });
  // The braced list needs one common tuple type, so the grey literals are unsigned like kBlue.
  for (auto [name, down, col] : {std::tuple{"expand_down_btn_normal.png", true, 0xFF8C8C8Cu},
                                 std::tuple{"expand_down_btn_hover.png", true, kBlue},
                                 std::tuple{"expand_up_btn_normal.png", false, 0xFF8C8C8Cu},
                                 std::tuple{"expand_up_btn_hover.png", false, kBlue}}) {
    Canvas c(16, 16);
    // The two arrows mirror each other about y = 8: 6 becomes 10 and 10.5 becomes 5.5.
    if (down) c.Shape(Stroke({{3.5f, 6}, {8, 10.5f}, {12.5f, 6}}, 1.6f), Solid(col));
    else c.Shape(Stroke({{3.5f, 10}, {8, 5.5f}, {12.5f, 10}}, 1.6f), Solid(col));
    Save(c, name);
  }

  {
    Canvas c(104, 104);
    Mark(c, 0, 0, 104, 0xFF35A0FF, 0xFF0062E0);
    Save(c, "app_logo.png");
  }
  {
    Canvas c(104, 104);
    Mark(c, 0, 0, 104, 0xFF4FC3F7, 0xFF3F51FF);
    Save(c, "sdk_kwz.png");
  }
  {
    // The start card's logo: the mark above the product name the label writes at its foot.
    Canvas c(120, 160);
    // Shares its centre (60, 54) with the 96-pixel mark drawn over it, so it shows as a faint
    // halo.
    c.Shape(Circle(60, 54, 58), Solid(0x140080FF));
    Mark(c, 12, 6, 96, 0xFF35A0FF, 0xFF0062E0);
    Save(c, "kwz.png");
  }
  {
    // The partner tag beside the logo (shown for partner builds only).
    Canvas c(34, 16);
    c.Shape(RoundRect(0, 0, 34, 16, 4), Diagonal(0xFFFF8A3D, 0xFFFF5C2E, 34, 16));
    c.Text("定制", 10, true, 0xFFFFFFFF, 17, 8);
    Save(c, "kwz_logo_tag_xiaomi.png");
  }
  {
    Canvas c(88, 17);
    Mark(c, 0, 0, 17, 0xFF35A0FF, 0xFF0062E0);
    // Left-aligned at x = 22, five pixels after the mark, and centred on half the height of 17.
    c.Text("Tavrins", 14, true, 0xFF1F1F1F, 22, 8.5f, false);
    Save(c, "kwz_title.png");
  }

  // Hover pictures are one step lighter: their gradient ends in kBlueHot, where the normal one
  // begins.
  PillButton("main_app_btn_normal.png", 148, 42, kBlueHot, kBlue, 0, true);
  PillButton("main_app_btn_hover.png", 148, 42, 0xFF59ADFF, kBlueHot, 0, true);
  PillButton("main_app_btn_disable.png", 148, 42, 0xFFE6E6E6, 0xFFDCDCDC, 0, true);
  PillButton("main_btn_normal.png", 148, 42, kBlueHot, kBlue);
  PillButton("main_btn_hover.png", 148, 42, 0xFF59ADFF, kBlueHot);
  PillButton("main_btn_disable.png", 148, 42, 0xFFE6E6E6, 0xFFDCDCDC);
  PillButton("sdk_confirm_btn_normal.png", 136, 48, kBlueHot, kBlue);
  PillButton("sdk_confirm_btn_hover.png", 136, 48, 0xFF59ADFF, kBlueHot);
  PillButton("sdk_confirm_btn_disable.png", 136, 48, 0xFFE6E6E6, 0xFFDCDCDC);
  // Equal top and bottom colours give a flat filling, so the border carries the shape.
  PillButton("sdk_cancel_btn_normal.png", 136, 48, 0xFFFFFFFF, 0xFFFFFFFF, kGrey);
  PillButton("sdk_cancel_btn_hover.png", 136, 48, 0xFFF5F9FF, 0xFFF5F9FF, kBlueHot);
  PillButton("confirm_btn_normal.png", 112, 40, kBlueHot, kBlue);
  PillButton("confirm_btn_hover.png", 112, 40, 0xFF59ADFF, kBlueHot);
  PillButton("cancel_btn_normal.png", 112, 40, 0xFFFFFFFF, 0xFFFFFFFF, kGrey);
  PillButton("cancel_btn_hover.png", 112, 40, 0xFFF5F9FF, 0xFFF5F9FF, kBlueHot);

  for (auto [name, col] : {std::pair{"carousel_enable_btn.png", kBlue}, std::pair{"carousel_disable_btn.png", 0xFFC8C8C8u}}) {
    Canvas c(12, 12);
    c.Shape(Circle(6, 6, 4), Solid(col));
    Save(c, name);
  }
  {
    Canvas c(16, 16);
    // A one-pixel frame made of two nested shapes: the inner one is inset by 1 and its radius is
    // smaller by 1, which keeps the rim even in the corners.
    c.Shape(RoundRect(1, 1, 15, 15, 3), Solid(0xFFBFBFBF));
    c.Shape(RoundRect(2, 2, 14, 14, 2), Solid(0xFFFFFFFF));
    Save(c, "normal_opt.png");
  }
  {
    Canvas c(16, 16);
    c.Shape(RoundRect(1, 1, 15, 15, 3), Solid(kBlue));
    c.Shape(Stroke({{4.2f, 8.2f}, {7, 11}, {12, 5.2f}}, 1.8f), Solid(0xFFFFFFFF));
    Save(c, "select_opt.png");
  }
  {
    Canvas c(600, 32);
    c.Shape(RoundRect(0, 0, 600, 32, 4), Solid(0xFFDCDCDC));
    c.Shape(RoundRect(1, 1, 599, 31, 3), Solid(0xFFF7F7F7));
    Save(c, "custom_install_edit.png");
  }
  {
    // Nothing is drawn on it, so the file is fully transparent.
    Canvas c(72, 28);
    Save(c, "browse_btn_normal.png");  // the text alone, on the field
    Canvas h(72, 28);
    h.Shape(RoundRect(0, 0, 72, 28, 4), Solid(0xFFE6F2FF));
    Save(h, "browse_btn_hover.png");
  }
  {
    Canvas c(16, 16);
    c.Shape(RoundRect(1, 2, 15, 12, 3), Solid(kBlue));
    // The bubble's tail: 4 wide at y = 11 and narrowing to x = 8 at y = 15. It begins above the
    // bubble's lower edge at 12, so no gap shows.
    c.Shape([](float x, float y) { return y >= 11 && y <= 15 && x >= 4 && x <= 8 && (x - 4) >= (y - 11); }, Solid(kBlue));
    for (float x : {5.f, 8.f, 11.f}) c.Shape(Circle(x, 7, 1.1f), Solid(0xFFFFFFFF));
    Save(c, "feedback_icon.png");
  }

  Carousel(0, 0xFF2F8BFF, 0xFF6A5CFF, "海量安卓应用", "在电脑上畅玩手机游戏与应用");
  Carousel(1, 0xFF00B4A0, 0xFF2F8BFF, "大屏畅玩 键鼠操控", "精准流畅，告别触屏的局限");
  Carousel(2, 0xFFFF8A4D, 0xFFFF4D7E, "多开同步 效率翻倍", "多个应用同时运行，互不打扰");
  Carousel(3, 0xFF6A5CFF, 0xFFB36BFF, "轻量引擎 极速启动", "更少占用，更快打开");

  {
    Canvas c(64, 64);
    Mark(c, 0, 0, 64, 0xFF35A0FF, 0xFF0062E0);
    // Saved directly because this path is not below g_dir by rule; its folder is not created here.
    // The order of the two operands matters as in the free Save.
    g_ok = c.Save(argv[2]) && g_ok;
  }
  // One picture that could not be written is enough for exit status 1.
  return g_ok ? 0 : 1;
}
