#include "http/soup_library.h"

#include <mutex>
#include <string>

#include "base/shared_library.h"
#include "logger/logger.h"

namespace http::soup {

const Functions* Load() {
  static std::once_flag once;
  static Functions functions;
  static const Functions* loaded = nullptr;
  std::call_once(once, [] {
    // Symbols are looked up in the library and what it depends on (GLib, GIO).
    std::string why;
    const bool ok = base::LoadSharedFunctions(
        kSoname,
        [](void* handle, std::string* missing) {
          bool all = true;
#define TAVRINS_SOUP_RESOLVE(name) all = base::ResolveSharedSymbol(handle, #name, &functions.name, missing) && all;
          TAVRINS_SOUP_FUNCTIONS(TAVRINS_SOUP_RESOLVE)
#undef TAVRINS_SOUP_RESOLVE
          return all;
        },
        &why);
    if (ok)
      loaded = &functions;
    else
      TLOG("{}", why);
  });
  return loaded;
}

}  // namespace http::soup
