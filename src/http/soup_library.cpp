#include "http/soup_library.h"

#include <string>

#include "base/shared_library.h"
#include "logger/logger.h"

namespace http::soup {

const Functions* Load() {
  // Symbols are looked up in the library and what it depends on (GLib, GIO).
  return base::ProcessSharedFunctions<Functions>().Load(
      kSoname,
      [](void* handle, Functions* table, std::string* missing) {
        bool all = true;
#define TAVRINS_SOUP_RESOLVE(name) all = base::ResolveSharedSymbol(handle, #name, &table->name, missing) && all;
        TAVRINS_SOUP_FUNCTIONS(TAVRINS_SOUP_RESOLVE)
#undef TAVRINS_SOUP_RESOLVE
        return all;
      },
      nullptr, [](const std::string& why) { TLOG("{}", why); });
}

}  // namespace http::soup
