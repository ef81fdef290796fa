// Drawing of controls on an SDL renderer: colours, pictures from the skin, text through
// SDL_ttf with fonts found by fontconfig.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skin/control.h"
#include "skin/geometry.h"

struct SDL_Renderer;
struct SDL_Surface;
struct SDL_Texture;
typedef struct _TTF_Font TTF_Font;

namespace skin {

class SkinArchive;

// The font file for a face. A face that is not installed, or one that cannot show Chinese,
// falls back to an installed CJK font so that the layouts' texts stay readable.
struct ResolvedFont {
  std::string file;
  int index = 0;
  bool synthetic_bold = false;  // no bold face found: embolden the regular one
};
std::optional<ResolvedFont> ResolveFont(std::string_view face, bool bold);

// An opened font, shared by every painter of the process. Opening may run on any thread (a
// job opening a window's fonts ahead); drawing with it stays on the window thread.
TTF_Font* OpenFont(const FontSpec& spec);
// Starts SDL_ttf once (under the lock OpenFont opens fonts with); false, with the reason in
// `error`, when it cannot.
bool StartFontEngine(std::string* error);

// A picture of `archive`, decoded once per process and shared by every painter drawing from
// that archive (windows, boxes, a canvas made again at a new size); null when the archive
// holds no such file or it does not decode. Any thread: a second caller asking for a picture
// being decoded waits for it. Textures are made from it on the window thread only.
std::shared_ptr<SDL_Surface> SkinPicture(const std::shared_ptr<const SkinArchive>& archive, const std::string& file);

// Splits text into the lines that fit `width` (wrapping at spaces when it can, else between
// characters; "\n" always breaks). Without wrap the text stays one line per "\n".
std::vector<std::string> BreakLines(TTF_Font* font, std::string_view text, int width, bool wrap);

// The longest start of `line` that fits `width` with "…" after it; the line itself when it
// fits, "…" alone (or nothing) when even that is too wide.
std::string EllipsizeEnd(TTF_Font* font, std::string_view line, int width);

class Painter {
 public:
  Painter(SDL_Renderer* renderer, std::shared_ptr<const SkinArchive> archive,
          const std::map<int, FontSpec>* fonts, int default_font);
  ~Painter();
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;

  void FillRect(const Rect& r, Color c, int round = 0);
  void DrawBorder(const Rect& r, int size, Color c);
  // False when the picture is missing (the control then draws without it).
  bool DrawImage(const ImageRef& img, const Rect& control_rect);
  // With `ellipsis`, each line wider than the rectangle ends in "…".
  void DrawText(const Rect& r, std::string_view text, int font, Color c, HAlign h, VAlign v, bool wrap,
                bool ellipsis = false);

  void PushClip(const Rect& r);
  void PopClip();

 private:
  const FontSpec* Font(int id) const;
  SDL_Texture* Texture(const std::string& file);
  SDL_Renderer* renderer_;
  std::shared_ptr<const SkinArchive> archive_;
  const std::map<int, FontSpec>* fonts_;
  int default_font_;
  std::map<std::string, SDL_Texture*> textures_;
  std::vector<Rect> clips_;
};

}  // namespace skin
