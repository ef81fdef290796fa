/*
 * Fills the three function tables, each from its own library by soname. The loaders share one
 * shape: a callback looks up every name in the library's list and reports whether all were found.
 */
#include "skin/toolkit_libraries.h"

#include "base/shared_library.h"

namespace skin::toolkit_libraries {

// The lookup stands left of && so that it still runs after an earlier name has failed; the other
// way round, the first failure would skip the rest.
#define TAVRINS_TOOLKIT_RESOLVE(name) all = base::ResolveSharedSymbol(handle, #name, &table->name, missing) && all;

const Ttf* LoadTtf(std::string* why) {
  return base::ProcessSharedFunctions<Ttf>().Load(
      kTtfSoname,
      [](void* handle, Ttf* table, std::string* missing) {
        bool all = true;
        TAVRINS_TTF_FUNCTIONS(TAVRINS_TOOLKIT_RESOLVE)
        return all;
      },
      why);
}

const Image* LoadImage(std::string* why) {
  return base::ProcessSharedFunctions<Image>().Load(
      kImageSoname,
      [](void* handle, Image* table, std::string* missing) {
        bool all = true;
        TAVRINS_IMAGE_FUNCTIONS(TAVRINS_TOOLKIT_RESOLVE)
        return all;
      },
      why);
}

const Fontconfig* LoadFontconfig(std::string* why) {
  return base::ProcessSharedFunctions<Fontconfig>().Load(
      kFontconfigSoname,
      [](void* handle, Fontconfig* table, std::string* missing) {
        bool all = true;
        // The same list declares the members of Fontconfig, so a name added there is both declared
        // and looked up.
        TAVRINS_FONTCONFIG_FUNCTIONS(TAVRINS_TOOLKIT_RESOLVE)
        return all;
      },
      why);
}

#undef TAVRINS_TOOLKIT_RESOLVE

}  // namespace skin::toolkit_libraries
