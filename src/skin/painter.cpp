#include "skin/painter.h"

#include <SDL.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <tuple>

#include "skin/archive.h"
#include "skin/picture.h"
#include "skin/toolkit_libraries.h"

namespace skin {

using toolkit_libraries::Fontconfig;
using toolkit_libraries::Ttf;

namespace {

bool HasChinese(const Fontconfig& fc, FcPattern* font) {
  FcCharSet* cs = nullptr;
  if (fc.FcPatternGetCharSet(font, FC_CHARSET, 0, &cs) != FcResultMatch || !cs) return false;
  return fc.FcCharSetHasChar(cs, 0x4E2D) && fc.FcCharSetHasChar(cs, 0x88C5);  // 中 装
}

std::optional<ResolvedFont> Match(const Fontconfig& fc, FcPattern* pat, bool bold, bool need_cjk) {
  fc.FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  fc.FcDefaultSubstitute(pat);
  FcResult res;
  FcPattern* m = fc.FcFontMatch(nullptr, pat, &res);
  std::optional<ResolvedFont> out;
  if (m) {
    FcChar8* file = nullptr;
    int index = 0, weight = FC_WEIGHT_REGULAR;
    fc.FcPatternGetInteger(m, FC_INDEX, 0, &index);
    fc.FcPatternGetInteger(m, FC_WEIGHT, 0, &weight);
    if (fc.FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch && (!need_cjk || HasChinese(fc, m))) {
      out = ResolvedFont{reinterpret_cast<const char*>(file), index, bold && weight < FC_WEIGHT_DEMIBOLD};
    }
    fc.FcPatternDestroy(m);
  }
  return out;
}

}  // namespace

std::optional<ResolvedFont> ResolveFont(std::string_view face, bool bold) {
  static std::mutex mu;
  std::lock_guard lk(mu);
  const Fontconfig* fc = toolkit_libraries::LoadFontconfig();
  if (!fc || !fc->FcInit()) return std::nullopt;
  std::string f(face.empty() ? "sans-serif" : face);
  // The face itself, when it is installed and covers Chinese.
  FcPattern* pat = fc->FcPatternCreate();
  fc->FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(f.c_str()));
  fc->FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  auto r = Match(*fc, pat, bold, true);
  fc->FcPatternDestroy(pat);
  if (r) return r;
  // Any CJK sans face.
  pat = fc->FcPatternCreate();
  fc->FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  fc->FcPatternAddString(pat, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
  fc->FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  r = Match(*fc, pat, bold, true);
  fc->FcPatternDestroy(pat);
  if (r) return r;
  // Latin only, still better than no text.
  pat = fc->FcPatternCreate();
  fc->FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
  r = Match(*fc, pat, bold, false);
  fc->FcPatternDestroy(pat);
  return r;
}

namespace {

// A font file mapped read-only for the process: glyphs are read from memory while a window
// paints rather than by a seek and a read on the file each.
struct MappedFont {
  const void* data = MAP_FAILED;
  size_t size = 0;
};

MappedFont MapFontFile(const std::string& file) {
  MappedFont m;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return m;
  struct stat st {};
  // The toolkit reads fonts through a stream of int size.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size < INT_MAX) {
    m.data = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (m.data != MAP_FAILED) m.size = size_t(st.st_size);
  }
  ::close(fd);
  return m;
}

// Opened fonts live for the process; they are closed at exit so that nothing is left behind.
struct FontCache {
  std::mutex mu;
  std::map<std::tuple<std::string, int, bool, bool>, TTF_Font*> fonts;
  // A layout asks for one face in several sizes: fontconfig is asked once per face and weight.
  std::map<std::pair<std::string, bool>, std::optional<ResolvedFont>> resolved;
  // Each file mapped once, for all the sizes opened from it; unmapped after its fonts close.
  std::map<std::string, MappedFont> files;
  // The libraries once a font was asked for; nothing is loaded at exit for this.
  const Ttf* ttf = nullptr;
  bool fontconfig_used = false;
  ~FontCache() {
    if (ttf) {
      for (auto& [k, f] : fonts)
        if (f) ttf->TTF_CloseFont(f);
      while (ttf->TTF_WasInit()) ttf->TTF_Quit();
    }
    fonts.clear();
    for (auto& [file, m] : files)
      if (m.data != MAP_FAILED) ::munmap(const_cast<void*>(m.data), m.size);
    files.clear();
    if (const Fontconfig* fc = fontconfig_used ? toolkit_libraries::LoadFontconfig() : nullptr) fc->FcFini();
  }
};

FontCache& Fonts() {
  static FontCache cache;
  return cache;
}

}  // namespace

bool StartFontEngine(std::string* error) {
  FontCache& fc = Fonts();
  std::lock_guard lk(fc.mu);
  if (!fc.ttf) fc.ttf = toolkit_libraries::LoadTtf(error);
  if (!fc.ttf) return false;
  if (fc.ttf->TTF_WasInit() || fc.ttf->TTF_Init() == 0) return true;
  if (error) *error = SDL_GetError();
  return false;
}

TTF_Font* OpenFont(const FontSpec& spec) {
  FontCache& fc = Fonts();
  std::lock_guard lk(fc.mu);
  auto& cache = fc.fonts;
  auto key = std::make_tuple(spec.face, spec.size, spec.bold, spec.underline);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (!fc.ttf) fc.ttf = toolkit_libraries::LoadTtf();
  const Ttf* ttf = fc.ttf;
  if (!ttf || (!ttf->TTF_WasInit() && ttf->TTF_Init() != 0)) return nullptr;
  TTF_Font* font = nullptr;
  auto [at, added] = fc.resolved.try_emplace({spec.face, spec.bold});
  if (added) {
    at->second = ResolveFont(spec.face, spec.bold);
    fc.fontconfig_used = true;
  }
  if (const auto& r = at->second) {
    auto [mapped, first] = fc.files.try_emplace(r->file);
    if (first) mapped->second = MapFontFile(r->file);
    const MappedFont& m = mapped->second;
    if (m.data != MAP_FAILED) {
      SDL_RWops* rw = SDL_RWFromConstMem(m.data, int(m.size));
      font = rw ? ttf->TTF_OpenFontIndexRW(rw, 1, std::max(1, spec.size), r->index) : nullptr;
    } else {
      font = ttf->TTF_OpenFontIndex(r->file.c_str(), std::max(1, spec.size), r->index);
    }
    if (font) {
      int style = TTF_STYLE_NORMAL;
      if (r->synthetic_bold) style |= TTF_STYLE_BOLD;
      if (spec.underline) style |= TTF_STYLE_UNDERLINE;
      ttf->TTF_SetFontStyle(font, style);
    }
  }
  cache[key] = font;
  return font;
}

// A font exists only once SDL_ttf was loaded: its table is there for what measures and draws with it.
static const Ttf& FontFunctions() { return *toolkit_libraries::LoadTtf(); }

static int TextWidth(TTF_Font* font, const std::string& s) {
  int w = 0, h = 0;
  if (s.empty() || FontFunctions().TTF_SizeUTF8(font, s.c_str(), &w, &h) != 0) return 0;
  return w;
}

std::vector<std::string> BreakLines(TTF_Font* font, std::string_view text, int width, bool wrap) {
  std::vector<std::string> lines;
  std::string cur;
  size_t last_space = std::string::npos;  // byte offset in cur after which a break may go
  // Byte offset in cur where a line may end keeping both sides: beside a wide character.
  // Runs of Latin letters and digits (a group number) are not cut when they fit a line.
  size_t last_split = std::string::npos;
  char32_t prev = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t cp = NextCodePoint(text, pos);
    if (cp == '\r') continue;
    if (cp == '\n') {
      lines.push_back(cur);
      cur.clear();
      last_space = last_split = std::string::npos;
      prev = 0;
      continue;
    }
    const bool split_before = !cur.empty() && prev != ' ' && cp != ' ' && (prev > 0x7F || cp > 0x7F);
    std::string next = cur;
    next.append(text.substr(start, pos - start));
    if (wrap && font && width > 0 && !cur.empty() && TextWidth(font, next) > width) {
      if (cp == ' ') {  // a space at the break just ends the line
        lines.push_back(cur);
        cur.clear();
        last_space = last_split = std::string::npos;
        prev = cp;
        continue;
      }
      const bool at_space = last_space != std::string::npos && last_space > 0 &&
                            (last_split == std::string::npos || last_space >= last_split);
      if (split_before) {
        lines.push_back(cur);
        cur.clear();
      } else if (at_space) {
        lines.push_back(cur.substr(0, last_space));
        cur = cur.substr(last_space + 1);
      } else if (last_split != std::string::npos && last_split > 0) {
        lines.push_back(cur.substr(0, last_split));
        cur = cur.substr(last_split);
      } else {
        lines.push_back(cur);
        cur.clear();
      }
      last_space = last_split = std::string::npos;
      cur.append(text.substr(start, pos - start));
    } else {
      if (split_before) last_split = cur.size();
      cur = std::move(next);
    }
    if (cp == ' ') last_space = cur.size() - 1;
    prev = cp;
  }
  if (!cur.empty() || lines.empty()) lines.push_back(cur);
  return lines;
}

namespace {

// Decodes a picture from the skin or, for an absolute path, from disk. Caller frees.
SDL_Surface* LoadPicture(const SkinArchive* archive, const std::string& file) {
  if (file.empty()) return nullptr;
  const toolkit_libraries::Image* image = toolkit_libraries::LoadImage();
  if (!image) return nullptr;
  if (archive) {
    if (const auto* data = archive->Find(file)) {
      SDL_RWops* rw = SDL_RWFromConstMem(data->data(), int(data->size()));
      return rw ? image->IMG_Load_RW(rw, 1) : nullptr;
    }
  }
  // Pictures the program fetched itself (app icons, carousel pictures) are absolute paths;
  // they are decoded only when their header states a size the window can hold.
  std::filesystem::path p(file);
  if (p.is_absolute() && CheckPictureFile(p)) return image->IMG_Load(file.c_str());
  return nullptr;
}

// A decoded PNG with alpha comes as ABGR8888 and the canvas draws ARGB8888: the two differ
// only in where red and blue sit, so the pixels are swapped where they are and shown through
// an ARGB8888 view of the same memory; a converted copy would be one more buffer of the
// picture's size to fault in (the background is the window's size). Null, leaving `s`
// untouched, for any other format or when the view cannot be made. The view must be freed
// before `s`.
SDL_Surface* SwapRedAndBlueInPlace(SDL_Surface* s) {
  if (!s || s->format->format != SDL_PIXELFORMAT_ABGR8888 || SDL_MUSTLOCK(s)) return nullptr;
  SDL_Surface* view = SDL_CreateRGBSurfaceWithFormatFrom(s->pixels, s->w, s->h, 32, s->pitch, SDL_PIXELFORMAT_ARGB8888);
  if (!view) return nullptr;
  for (int y = 0; y < s->h; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(s->pixels) + size_t(y) * size_t(s->pitch));
    for (int x = 0; x < s->w; ++x) {
      const uint32_t p = row[x];
      row[x] = (p & 0xFF00FF00u) | ((p & 0x000000FFu) << 16) | ((p & 0x00FF0000u) >> 16);
    }
  }
  return view;
}

}  // namespace

namespace {

struct PictureEntry {
  std::once_flag once;
  std::shared_ptr<SDL_Surface> surface;
};
// The decoded pictures of one archive, for as long as that archive lives.
struct ArchivePictures {
  std::weak_ptr<const SkinArchive> archive;
  std::map<std::string, std::shared_ptr<PictureEntry>> entries;
};
struct PictureCache {
  std::mutex mu;
  std::map<const SkinArchive*, ArchivePictures> archives;
};

PictureCache& Pictures() {
  static PictureCache cache;
  return cache;
}

}  // namespace

std::shared_ptr<SDL_Surface> SkinPicture(const std::shared_ptr<const SkinArchive>& archive, const std::string& file) {
  if (!archive || file.empty() || !archive->Find(file)) return nullptr;
  std::shared_ptr<PictureEntry> entry;
  {
    PictureCache& cache = Pictures();
    std::lock_guard lk(cache.mu);
    // Archives gone since are dropped, so an address used again never finds their pictures.
    std::erase_if(cache.archives, [](const auto& a) { return a.second.archive.expired(); });
    ArchivePictures& pictures = cache.archives[archive.get()];
    pictures.archive = archive;
    auto& slot = pictures.entries[file];
    if (!slot) slot = std::make_shared<PictureEntry>();
    entry = slot;
  }
  std::call_once(entry->once, [&] {
    SDL_Surface* s = LoadPicture(archive.get(), file);
    // In the canvas's format, so a texture is a plain copy of it.
    if (SDL_Surface* argb = SwapRedAndBlueInPlace(s)) {
      entry->surface.reset(argb, [s](SDL_Surface* view) {
        SDL_FreeSurface(view);
        SDL_FreeSurface(s);
      });
      return;
    }
    if (s && s->format->format != SDL_PIXELFORMAT_ARGB8888) {
      SDL_Surface* converted = SDL_ConvertSurfaceFormat(s, SDL_PIXELFORMAT_ARGB8888, 0);
      if (converted) {
        SDL_FreeSurface(s);
        s = converted;
      }
    }
    if (s) entry->surface.reset(s, SDL_FreeSurface);
  });
  return entry->surface;
}

Painter::Painter(SDL_Renderer* renderer, std::shared_ptr<const SkinArchive> archive,
                 const std::map<int, FontSpec>* fonts, int default_font)
    : renderer_(renderer), archive_(std::move(archive)), fonts_(fonts), default_font_(default_font) {
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
}

Painter::~Painter() {
  for (auto& [k, t] : textures_)
    if (t) SDL_DestroyTexture(t);
}

SDL_Texture* Painter::Texture(const std::string& file) {
  auto it = textures_.find(file);
  if (it != textures_.end()) return it->second;
  SDL_Texture* tex = nullptr;
  if (auto picture = SkinPicture(archive_, file)) {
    tex = SDL_CreateTextureFromSurface(renderer_, picture.get());
    if (tex) SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_BLEND);
  } else if (SDL_Surface* s = LoadPicture(nullptr, file)) {
    // A file of the program's own (a fetched picture) may change: decoded for this painter.
    tex = SDL_CreateTextureFromSurface(renderer_, s);
    if (tex) SDL_SetTextureBlendMode(tex, SDL_BLENDMODE_BLEND);
    SDL_FreeSurface(s);
  }
  textures_[file] = tex;
  return tex;
}

void Painter::FillRect(const Rect& r, Color c, int round) {
  if (Alpha(c) == 0 || r.Empty()) return;
  SDL_SetRenderDrawColor(renderer_, Red(c), Green(c), Blue(c), Alpha(c));
  round = std::min({round, r.Width() / 2, r.Height() / 2});
  if (round <= 0) {
    SDL_Rect sr{r.left, r.top, r.Width(), r.Height()};
    SDL_RenderFillRect(renderer_, &sr);
    return;
  }
  for (int y = 0; y < r.Height(); ++y) {
    int inset = 0;
    int dy = y < round ? round - y : (y >= r.Height() - round ? y - (r.Height() - round) + 1 : 0);
    if (dy > 0) {
      double fy = dy - 0.5;
      inset = round - int(std::lround(std::sqrt(std::max(0.0, double(round) * round - fy * fy))));
    }
    SDL_RenderDrawLine(renderer_, r.left + inset, r.top + y, r.right - 1 - inset, r.top + y);
  }
}

void Painter::DrawBorder(const Rect& r, int size, Color c) {
  if (size <= 0 || Alpha(c) == 0) return;
  SDL_SetRenderDrawColor(renderer_, Red(c), Green(c), Blue(c), Alpha(c));
  for (int i = 0; i < size; ++i) {
    SDL_Rect sr{r.left + i, r.top + i, r.Width() - 2 * i, r.Height() - 2 * i};
    SDL_RenderDrawRect(renderer_, &sr);
  }
}

bool Painter::DrawImage(const ImageRef& img, const Rect& rc) {
  if (img.Empty()) return false;
  SDL_Texture* tex = Texture(img.file);
  if (!tex) return false;
  Rect d = img.dest ? img.dest->Offset(rc.left, rc.top) : rc;
  SDL_Rect dst{d.left, d.top, d.Width(), d.Height()};
  if (img.source) {
    SDL_Rect src{img.source->left, img.source->top, img.source->Width(), img.source->Height()};
    SDL_RenderCopy(renderer_, tex, &src, &dst);
  } else {
    SDL_RenderCopy(renderer_, tex, nullptr, &dst);
  }
  return true;
}

const FontSpec* Painter::Font(int id) const {
  if (!fonts_) return nullptr;
  auto it = fonts_->find(id < 0 ? default_font_ : id);
  if (it == fonts_->end()) it = fonts_->find(default_font_);
  return it == fonts_->end() ? nullptr : &it->second;
}

std::string EllipsizeEnd(TTF_Font* font, std::string_view line, int width) {
  auto width_of = [font](const std::string& t) {
    int w = 0, h = 0;
    if (t.empty() || FontFunctions().TTF_SizeUTF8(font, t.c_str(), &w, &h) != 0) return 0;
    return w;
  };
  std::string whole(line);
  if (!font || width_of(whole) <= width) return whole;
  static const std::string kEllipsis = "\xE2\x80\xA6";
  if (width_of(kEllipsis) > width) return {};
  // Code point boundaries; the widest prefix that still fits with the ellipsis.
  std::vector<size_t> ends;
  for (size_t pos = 0; pos < line.size();) {
    NextCodePoint(line, pos);
    ends.push_back(pos);
  }
  size_t lo = 0, hi = ends.size();  // prefix of `lo` code points fits
  while (lo < hi) {
    size_t mid = (lo + hi + 1) / 2;
    if (width_of(std::string(line.substr(0, ends[mid - 1])) + kEllipsis) <= width)
      lo = mid;
    else
      hi = mid - 1;
  }
  return std::string(line.substr(0, lo ? ends[lo - 1] : 0)) + kEllipsis;
}

void Painter::DrawText(const Rect& r, std::string_view text, int font_id, Color c, HAlign h, VAlign v, bool wrap,
                       bool ellipsis) {
  if (text.empty() || r.Empty() || Alpha(c) == 0) return;
  FontSpec fallback{"微软雅黑", 12, false, false};
  const FontSpec* spec = Font(font_id);
  TTF_Font* font = OpenFont(spec ? *spec : fallback);
  if (!font) return;
  auto lines = BreakLines(font, text, r.Width(), wrap);
  int line_h = FontFunctions().TTF_FontLineSkip(font);
  int total = line_h * int(lines.size());
  int y = v == VAlign::Top ? r.top : v == VAlign::Bottom ? r.bottom - total : r.top + (r.Height() - total) / 2;
  PushClip(r);
  SDL_Color col{Red(c), Green(c), Blue(c), Alpha(c)};
  for (auto line : lines) {
    if (ellipsis) line = EllipsizeEnd(font, line, r.Width());
    if (!line.empty()) {
      if (SDL_Surface* s = FontFunctions().TTF_RenderUTF8_Blended(font, line.c_str(), col)) {
        if (SDL_Texture* t = SDL_CreateTextureFromSurface(renderer_, s)) {
          SDL_SetTextureBlendMode(t, SDL_BLENDMODE_BLEND);
          int x = h == HAlign::Left ? r.left : h == HAlign::Right ? r.right - s->w : r.left + (r.Width() - s->w) / 2;
          SDL_Rect dst{x, y, s->w, s->h};
          SDL_RenderCopy(renderer_, t, nullptr, &dst);
          SDL_DestroyTexture(t);
        }
        SDL_FreeSurface(s);
      }
    }
    y += line_h;
  }
  PopClip();
}

void Painter::PushClip(const Rect& r) {
  Rect c = clips_.empty() ? r : clips_.back().Intersect(r);
  clips_.push_back(c);
  SDL_Rect sr{c.left, c.top, std::max(0, c.Width()), std::max(0, c.Height())};
  SDL_RenderSetClipRect(renderer_, &sr);
}

void Painter::PopClip() {
  if (!clips_.empty()) clips_.pop_back();
  if (clips_.empty()) {
    SDL_RenderSetClipRect(renderer_, nullptr);
  } else {
    const Rect& c = clips_.back();
    SDL_Rect sr{c.left, c.top, std::max(0, c.Width()), std::max(0, c.Height())};
    SDL_RenderSetClipRect(renderer_, &sr);
  }
}

}  // namespace skin
