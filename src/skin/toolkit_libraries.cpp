#include "skin/toolkit_libraries.h"

#include <mutex>

#include "base/shared_library.h"

namespace skin::toolkit_libraries {

namespace {

// One library's table: filled at the first call, with the reason it could not be kept.
template <typename Table>
struct Loaded {
  std::once_flag once;
  Table functions;
  const Table* table = nullptr;
  std::string why;

  template <typename Resolve>
  const Table* Get(const char* soname, Resolve resolve, std::string* why_out) {
    std::call_once(once, [&] {
      if (base::LoadSharedFunctions(
              soname, [&](void* handle, std::string* missing) { return resolve(handle, &functions, missing); }, &why))
        table = &functions;
    });
    if (!table && why_out) *why_out = why;
    return table;
  }
};

#define TAVRINS_TOOLKIT_RESOLVE(name) all = base::ResolveSharedSymbol(handle, #name, &f->name, missing) && all;

}  // namespace

const Ttf* LoadTtf(std::string* why) {
  static Loaded<Ttf> loaded;
  return loaded.Get(
      kTtfSoname,
      [](void* handle, Ttf* f, std::string* missing) {
        bool all = true;
        TAVRINS_TTF_FUNCTIONS(TAVRINS_TOOLKIT_RESOLVE)
        return all;
      },
      why);
}

const Image* LoadImage(std::string* why) {
  static Loaded<Image> loaded;
  return loaded.Get(
      kImageSoname,
      [](void* handle, Image* f, std::string* missing) {
        bool all = true;
        TAVRINS_IMAGE_FUNCTIONS(TAVRINS_TOOLKIT_RESOLVE)
        return all;
      },
      why);
}

const Fontconfig* LoadFontconfig(std::string* why) {
  static Loaded<Fontconfig> loaded;
  return loaded.Get(
      kFontconfigSoname,
      [](void* handle, Fontconfig* f, std::string* missing) {
        bool all = true;
        TAVRINS_FONTCONFIG_FUNCTIONS(TAVRINS_TOOLKIT_RESOLVE)
        return all;
      },
      why);
}

#undef TAVRINS_TOOLKIT_RESOLVE

}  // namespace skin::toolkit_libraries
