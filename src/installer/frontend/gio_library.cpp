#include "installer/frontend/gio_library.h"

#include "base/shared_library.h"

namespace installer::gio_library {

const Functions* Load(std::string* why) {
  // Symbols are looked up in the library and what it depends on (GObject, GLib).
  return base::ProcessSharedFunctions<Functions>().Load(
      kSoname,
      [](void* handle, Functions* table, std::string* missing) {
        bool all = true;
#define TAVRINS_GIO_RESOLVE(name) all = base::ResolveSharedSymbol(handle, #name, &table->name, missing) && all;
        TAVRINS_GIO_FUNCTIONS(TAVRINS_GIO_RESOLVE)
#undef TAVRINS_GIO_RESOLVE
        return all;
      },
      why);
}

}  // namespace installer::gio_library
