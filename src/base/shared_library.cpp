#include "base/shared_library.h"

#include <dlfcn.h>

namespace base {

void* OpenSharedLibrary(const char* soname, std::string* why) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && why != nullptr) {
    const char* error = ::dlerror();
    *why = error != nullptr ? error : "";
  }
  return handle;
}

void* FindSharedSymbol(void* handle, const char* name) { return ::dlsym(handle, name); }

}  // namespace base
