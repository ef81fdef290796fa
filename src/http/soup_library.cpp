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
    void* handle = base::OpenSharedLibrary(kSoname, &why);
    if (handle == nullptr) {
      TLOG("cannot load {}: {}", kSoname, why);
      return;
    }
    std::string missing;
    bool ok = true;
#define TAVRINS_SOUP_RESOLVE(name) ok = base::ResolveSharedSymbol(handle, #name, &functions.name, &missing) && ok;
    TAVRINS_SOUP_FUNCTIONS(TAVRINS_SOUP_RESOLVE)
#undef TAVRINS_SOUP_RESOLVE
    if (!ok) {
      TLOG("{} lacks {}", kSoname, missing);
      return;
    }
    loaded = &functions;
  });
  return loaded;
}

}  // namespace http::soup
