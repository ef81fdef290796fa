#include "installer/toast/notify_library.h"

#include <mutex>
#include <string>

#include "base/shared_library.h"
#include "logger/logger.h"

namespace installer::notify_library {

const Functions* Load() {
  static std::once_flag once;
  static Functions functions;
  static const Functions* loaded = nullptr;
  std::call_once(once, [] {
    // Symbols are looked up in the library and what it depends on (GLib, GObject).
    std::string why;
    void* handle = base::OpenSharedLibrary(kSoname, &why);
    if (handle == nullptr) {
      TLOG("cannot load {}: {}", kSoname, why);
      return;
    }
    std::string missing;
    bool ok = true;
#define TAVRINS_NOTIFY_RESOLVE(name) ok = base::ResolveSharedSymbol(handle, #name, &functions.name, &missing) && ok;
    TAVRINS_NOTIFY_FUNCTIONS(TAVRINS_NOTIFY_RESOLVE)
#undef TAVRINS_NOTIFY_RESOLVE
    if (!ok) {
      TLOG("{} lacks {}", kSoname, missing);
      return;
    }
    loaded = &functions;
  });
  return loaded;
}

}  // namespace installer::notify_library
