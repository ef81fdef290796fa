#include "installer/toast/notify_library.h"

#include <string>

#include "base/shared_library.h"
#include "logger/logger.h"

namespace installer::notify_library {

const Functions* Load() {
  // Symbols are looked up in the library and what it depends on (GLib, GObject).
  return base::ProcessSharedFunctions<Functions>().Load(
      kSoname,
      [](void* handle, Functions* table, std::string* missing) {
        bool all = true;
#define TAVRINS_NOTIFY_RESOLVE(name) all = base::ResolveSharedSymbol(handle, #name, &table->name, missing) && all;
        TAVRINS_NOTIFY_FUNCTIONS(TAVRINS_NOTIFY_RESOLVE)
#undef TAVRINS_NOTIFY_RESOLVE
        return all;
      },
      nullptr, [](const std::string& why) { TLOG("{}", why); });
}

}  // namespace installer::notify_library
