#include "http/soup_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "logger/logger.h"

namespace http::soup {

namespace {

template <typename F>
bool Resolve(void* handle, const char* name, F* out, std::string* missing) {
  void* p = ::dlsym(handle, name);
  if (p == nullptr) {
    if (missing->empty()) *missing = name;
    return false;
  }
  *out = reinterpret_cast<F>(p);
  return true;
}

}  // namespace

const Functions* Load() {
  static std::once_flag once;
  static Functions functions;
  static const Functions* loaded = nullptr;
  std::call_once(once, [] {
    // Symbols are looked up in the library and what it depends on (GLib, GIO).
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      TLOG("cannot load {}: {}", kSoname, why != nullptr ? why : "");
      return;
    }
    std::string missing;
    bool ok = true;
#define TAVRINS_SOUP_RESOLVE(name) ok = Resolve(handle, #name, &functions.name, &missing) && ok;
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
