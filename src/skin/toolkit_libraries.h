// The toolkit's font and picture libraries (SDL2_ttf, SDL2_image, fontconfig), opened at their
// first use (the first window's fonts and pictures, prepared on a job) rather than with the
// window module: the module's load, which the window thread waits for before its video can
// start, then maps only SDL2 and what it needs.
//
// Each table is filled once per process by whichever thread asks first (std::call_once) and is
// read-only afterwards, so any thread may use it. The libraries stay loaded until exit.
#pragma once

#include <SDL_image.h>
#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <string>

namespace skin::toolkit_libraries {

#define TAVRINS_TTF_FUNCTIONS(X)                                                                              \
  X(TTF_Init)                                                                                                 \
  X(TTF_WasInit) X(TTF_Quit) X(TTF_OpenFontIndex) X(TTF_OpenFontIndexRW) X(TTF_CloseFont) X(TTF_SetFontStyle) \
      X(TTF_SizeUTF8) X(TTF_RenderUTF8_Blended) X(TTF_FontLineSkip)

#define TAVRINS_IMAGE_FUNCTIONS(X) X(IMG_Init) X(IMG_Load) X(IMG_Load_RW) X(IMG_SavePNG)

#define TAVRINS_FONTCONFIG_FUNCTIONS(X)                                                                               \
  X(FcInit)                                                                                                           \
  X(FcFini) X(FcPatternCreate) X(FcPatternDestroy) X(FcPatternAddString) X(FcPatternAddInteger) X(FcPatternGetString) \
      X(FcPatternGetInteger) X(FcPatternGetCharSet) X(FcCharSetHasChar) X(FcConfigSubstitute) X(FcDefaultSubstitute)  \
          X(FcFontMatch)

#define TAVRINS_TOOLKIT_MEMBER(name) decltype(&::name) name = nullptr;
struct Ttf {
  TAVRINS_TTF_FUNCTIONS(TAVRINS_TOOLKIT_MEMBER)
};
struct Image {
  TAVRINS_IMAGE_FUNCTIONS(TAVRINS_TOOLKIT_MEMBER)
};
struct Fontconfig {
  TAVRINS_FONTCONFIG_FUNCTIONS(TAVRINS_TOOLKIT_MEMBER)
};
#undef TAVRINS_TOOLKIT_MEMBER

inline constexpr const char* kTtfSoname = "libSDL2_ttf-2.0.so.0";
inline constexpr const char* kImageSoname = "libSDL2_image-2.0.so.0";
inline constexpr const char* kFontconfigSoname = "libfontconfig.so.1";

// The functions, loaded on the first call; null when the library or one of its functions is
// missing, the reason ("cannot load ..." or "... lacks name") in `why` if given. A window that
// cannot open for it says why where it fails.
const Ttf* LoadTtf(std::string* why = nullptr);
const Image* LoadImage(std::string* why = nullptr);
const Fontconfig* LoadFontconfig(std::string* why = nullptr);

}  // namespace skin::toolkit_libraries
