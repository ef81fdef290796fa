#include "installer/frontend/gio_library.h"

#include <mutex>

#include "base/shared_library.h"

namespace installer::gio_library {

const Functions* Load(std::string* why) {
  static std::once_flag once;
  static Functions functions;
  static const Functions* loaded = nullptr;
  static std::string reason;
  std::call_once(once, [] {
    // Symbols are looked up in the library and what it depends on (GObject, GLib).
    if (base::LoadSharedFunctions(
            kSoname,
            [](void* handle, std::string* missing) {
              bool all = true;
#define TAVRINS_GIO_RESOLVE(name) all = base::ResolveSharedSymbol(handle, #name, &functions.name, missing) && all;
              TAVRINS_GIO_FUNCTIONS(TAVRINS_GIO_RESOLVE)
#undef TAVRINS_GIO_RESOLVE
              return all;
            },
            &reason))
      loaded = &functions;
  });
  if (!loaded && why) *why = reason;
  return loaded;
}

}  // namespace installer::gio_library
